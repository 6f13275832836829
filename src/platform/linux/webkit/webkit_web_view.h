// The side panel's web view on WebKitGTK 4.1. The bridge lives in a web process
// extension (webkit_bridge_extension.cpp): only the main frame of a document of the
// trusted origin gets the channels and the document-start scripts, each such document is
// marked with a random token, messages arrive tagged with it, and every script the host
// runs in the page (answers, notifications) runs only in the document it is meant for.
// Also: loads that bypass the caches with a time-out, the local page, and the navigation,
// new-window, file-input, permission and crash events turned into WebViewEvents. The web
// process runs in WebKit's sandbox. Main loop only; needs an open desktop session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/logger.h"
#include "platform/panel_web_view.h"

namespace quibex {

class WebKitPanelWebView final : public PanelWebView,
                                 public std::enable_shared_from_this<WebKitPanelWebView> {
 public:
  struct Impl;
  explicit WebKitPanelWebView(std::unique_ptr<Impl> impl);
  ~WebKitPanelWebView() override;

  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           Completion done) override;
  void evaluateJavaScript(const std::string& script, Completion done) override;
  void evaluateJavaScriptWithResult(
      const std::string& script,
      std::function<void(tl::expected<Json, std::string>)> done) override;
  void addUserScript(const std::string& source) override;
  void addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandler(const std::string& name) override;
  void setTrustedOrigin(const std::string& origin) override;
  void load(const std::string& url, std::chrono::seconds timeout) override;
  void loadLocalPage(const std::string& html) override;
  bool showsTrustedDocument() const override;
  void removeCachedData(std::function<void()> done) override;
  std::optional<std::string> url() const override;
  void close() override;

  /// The WebKitWebView (a GtkWidget*), for tests that drive it directly.
  void* nativeView() const;

  /// Runs in the document marked `token` only; elsewhere the call fails and is logged.
  void callInDocument(const std::string& token, const std::string& body, const Json& arguments,
                      Completion done);
  void evaluateInDocument(const std::string& token, const std::string& script,
                          std::function<void(tl::expected<Json, std::string>)> done);

 private:
  friend class WebKitPanelWebViewFactory;
  std::unique_ptr<Impl> impl_;
};

struct WebKitBridgeConfig;

/// Makes the web views of one web context: website data under `dataDirectory`, caches
/// under `cacheDirectory`, the web process sandboxed, the bridge's web process module
/// loaded from `extensionDirectory`. The context serves one panel at a time.
class WebKitPanelWebViewFactory final : public PanelWebViewFactory {
 public:
  WebKitPanelWebViewFactory(Logger& logger, const std::filesystem::path& dataDirectory,
                            const std::filesystem::path& cacheDirectory,
                            const std::filesystem::path& extensionDirectory);
  ~WebKitPanelWebViewFactory() override;
  /// `window` must be a GtkPanelWindow.
  std::shared_ptr<PanelWebView> createWebView(PanelWindow& window, const WebViewSettings& settings,
                                              WebViewEvents& events) override;

 private:
  Logger& logger_;
  std::shared_ptr<WebKitBridgeConfig> config_;
  void* context_;  // WebKitWebContext*
};

/// The JavaScript function body WebKitPanelWebView runs for callAsyncJavaScript: it does
/// nothing in a document whose token is not `__quibexDocument`; the arguments arrive as
/// one JSON text and are parsed into native values, so nothing from them is ever part of
/// the script's source. Nullopt when an argument name is not a plain identifier.
std::optional<std::string> asyncCallBody(const std::string& body, const Json& arguments);
/// `script` wrapped so that it runs only in the document marked `token`.
std::string documentGuardedScript(const std::string& token, const std::string& script);

}  // namespace quibex
