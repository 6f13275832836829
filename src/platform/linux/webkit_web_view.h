// The side panel's web view on WebKitGTK 4.1: user scripts at document start in the main
// frame, one script-message handler per channel, async function calls whose arguments
// reach the page as native values, loads that bypass the caches with a time-out, and the
// navigation, new-window, file-input, permission and crash events turned into
// WebViewEvents. The web process runs in WebKit's sandbox. Main loop only; needs an open
// desktop session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/logger.h"
#include "panel/panel_web_view.h"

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
  void load(const std::string& url, std::chrono::seconds timeout) override;
  void removeCachedData(std::function<void()> done) override;
  std::optional<std::string> url() const override;
  void close() override;

  /// The WebKitWebView (a GtkWidget*), for tests that drive it directly.
  void* nativeView() const;

 private:
  friend class WebKitPanelWebViewFactory;
  std::unique_ptr<Impl> impl_;
};

/// Makes the web views of one web context: website data under `dataDirectory`, caches
/// under `cacheDirectory`, the web process sandboxed.
class WebKitPanelWebViewFactory final : public PanelWebViewFactory {
 public:
  WebKitPanelWebViewFactory(Logger& logger, const std::filesystem::path& dataDirectory,
                            const std::filesystem::path& cacheDirectory);
  ~WebKitPanelWebViewFactory() override;
  /// `window` must be a GtkPanelWindow.
  std::shared_ptr<PanelWebView> createWebView(PanelWindow& window, const WebViewSettings& settings,
                                              WebViewEvents& events) override;

 private:
  Logger& logger_;
  void* context_;  // WebKitWebContext*
};

/// The JavaScript function body WebKitPanelWebView runs for callAsyncJavaScript: the
/// arguments arrive as one JSON text and are parsed into native values, so nothing from
/// them is ever part of the script's source. Nullopt when an argument name is not a plain
/// identifier.
std::optional<std::string> asyncCallBody(const std::string& body, const Json& arguments);

}  // namespace quibex
