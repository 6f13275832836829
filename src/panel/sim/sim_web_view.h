// A web view for tests: records scripts, handlers, loads and script calls, and lets the
// test play the page (post messages, finish or fail loads, kill the content process).
// Script calls are answered through `page`, a RecordingBridgeWebView, so a test reads
// what the page received from `page.resolved`, `page.rejected` and `page.scripts`.
#pragma once

#include <map>
#include <memory>

#include "panel/sim/recording_bridge_web_view.h"
#include "platform/panel_web_view.h"

namespace quibex {

class SimPanelWebView final : public PanelWebView,
                              public std::enable_shared_from_this<SimPanelWebView> {
 public:
  explicit SimPanelWebView(WebViewEvents& events) : events_(&events) {}

  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           Completion done) override;
  void evaluateJavaScript(const std::string& script, Completion done) override;
  void addUserScript(const std::string& source) override { userScripts.push_back(source); }
  void addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandler(const std::string& name) override { handlers.erase(name); }
  void setTrustedOrigin(const std::string& origin) override { trustedOrigin = origin; }
  void load(const std::string& url, std::chrono::seconds timeout) override;
  void loadLocalPage(const std::string& html) override;
  bool showsTrustedDocument() const override;
  void evaluateJavaScriptWithResult(
      const std::string& script,
      std::function<void(tl::expected<Json, std::string>)> done) override;
  void removeCachedData(std::function<void()> done) override;
  std::optional<std::string> url() const override { return shownUrl; }
  void close() override;

  // ---- the test plays the page ----
  /// Posts `body` on channel `name` as the page shown now would; false when no handler.
  bool post(const std::string& name, const Json& body);
  /// The last load finishes and shows its address.
  void finishLoad();
  void failProvisional(NavigationError::Failure failure, long long code = 0);
  void terminateContentProcess();
  WebViewEvents* events() const { return events_; }

  RecordingBridgeWebView page;
  std::vector<std::string> userScripts;
  std::map<std::string, std::shared_ptr<BridgeMessageHandler>> handlers;
  /// Handler names in registration order (removals leave them here).
  std::vector<std::string> registrationOrder;
  std::vector<std::pair<std::string, std::chrono::seconds>> loads;
  /// Cache clears waiting for the test to complete them.
  std::vector<std::function<void()>> pendingCacheClears;
  std::optional<std::string> shownUrl;
  std::string trustedOrigin;
  /// Every local page shown, in order.
  std::vector<std::string> localPages;
  bool closed = false;
  /// What evaluateJavaScriptWithResult answers (the script is recorded in page.scripts).
  tl::expected<Json, std::string> nextResult = Json(nullptr);

 private:
  WebViewEvents* events_;
};

class SimPanelWebViewFactory final : public PanelWebViewFactory {
 public:
  std::shared_ptr<PanelWebView> createWebView(PanelWindow& window, const WebViewSettings& settings,
                                              WebViewEvents& events) override {
    auto view = std::make_shared<SimPanelWebView>(events);
    created.push_back(view);
    lastSettings = settings;
    hostWindows.push_back(&window);
    return view;
  }
  std::vector<std::shared_ptr<SimPanelWebView>> created;
  std::vector<PanelWindow*> hostWindows;
  WebViewSettings lastSettings;
};

}  // namespace quibex
