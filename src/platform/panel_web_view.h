// The web view inside the side panel, as the panel's logic sees it: user scripts, named
// script-message channels, loads, cache clearing, and the navigation and UI events it
// reports back (WebViewEvents). The WebKitGTK view lives in platform/linux, the
// recording one in panel/sim/sim_web_view.h. Main loop only; events arrive on the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/panel_window.h"
#include "platform/script_messages.h"

namespace quibex {

enum class NavigationType {
  linkActivated,
  formSubmitted,
  backForward,
  reload,
  formResubmitted,
  other
};

struct NavigationAction {
  std::optional<std::string> url;
  NavigationType type = NavigationType::other;
  /// False for a request to open a new window (no frame to load into).
  bool hasTargetFrame = true;
  /// The load the host itself started (not a script's or a link's).
  bool hostInitiated = false;
  bool isRedirect = false;
  /// The HTTP method, upper case ("GET" when unknown).
  std::string method = "GET";
};

/// A failed load. `failure` says which of the retryable network conditions it is, if any;
/// the other fields are what the web view said, for the log.
struct NavigationError {
  enum class Failure { none, timedOut, cannotFindHost, cannotConnectToHost, networkConnectionLost };
  Failure failure = Failure::none;
  std::string domain;
  long long code = 0;
  std::string description;
  std::string userInfo;
};

/// A page's file input.
struct FileInputRequest {
  bool allowsMultipleSelection = false;
  bool allowsDirectories = false;
};

class WebViewEvents {
 public:
  virtual ~WebViewEvents() = default;
  /// `url` is the address being loaded, if known.
  virtual void didStartProvisionalNavigation(const std::optional<std::string>& url) = 0;
  virtual void didFinishNavigation(const std::optional<std::string>& url) = 0;
  /// The load failed before the page started (the server did not answer).
  virtual void didFailProvisionalNavigation(const NavigationError& error) = 0;
  /// The load failed after the page had started.
  virtual void didFailNavigation(const NavigationError& error) = 0;
  virtual void webContentProcessDidTerminate() = 0;
  /// Whether the navigation may go ahead in the panel (any frame).
  virtual bool allowNavigation(const NavigationAction& action) = 0;
  /// Whether the main frame may show the document that `url` answered with (after any
  /// redirect). `hostInitiated` when it is the address of the host's own load.
  virtual bool allowMainFrameDocument(const std::string& url, bool hostInitiated) = 0;
  /// The main frame now shows `url`, which is neither of the trusted origin nor the
  /// host's own load (for example a blank page a script opened).
  virtual void didCommitUntrustedDocument(const std::string& url) = 0;
  /// The page asked for a new window; the panel never opens one.
  virtual void createWebView(const NavigationAction& action) = 0;
  /// The page's file input; `done` gets the chosen paths or nullopt.
  virtual void runOpenPanel(const FileInputRequest& request,
                            std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  /// Camera or microphone for the document at `origin` (its origin or address).
  virtual bool allowMediaCapture(const std::string& origin) = 0;
};

class PanelWebView : public BridgeWebView {
 public:
  /// The one origin ("http://127.0.0.1:PORT") whose documents, in the main frame only, get
  /// the user scripts and the channels, and receive the host's scripts and answers.
  /// Applies from the next document on.
  virtual void setTrustedOrigin(const std::string& origin) = 0;
  /// Adds a script run at document start in the main frame of every later document of the
  /// trusted origin. Scripts run in the order they were added.
  virtual void addUserScript(const std::string& source) = 0;
  /// Serves window.webkit.messageHandlers[name] of the trusted document. The view keeps
  /// `handler`; each message's `webView` answers into the document that posted it only.
  virtual void addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                                       const std::string& name) = 0;
  virtual void removeScriptMessageHandler(const std::string& name) = 0;
  /// Shows `html`, a page of the host's own (no channels, no scripts, no network).
  virtual void loadLocalPage(const std::string& html) = 0;
  /// Whether the main frame shows a document of the trusted origin now.
  virtual bool showsTrustedDocument() const = 0;
  /// Loads `url` bypassing every cache; a load that has not started within `timeout`
  /// fails as timed out.
  virtual void load(const std::string& url, std::chrono::seconds timeout) = 0;
  /// Evaluates `script` in the trusted document shown now (and fails when there is none);
  /// `done` gets its completion value (as JSON) or the error's description.
  virtual void evaluateJavaScriptWithResult(
      const std::string& script, std::function<void(tl::expected<Json, std::string>)> done) = 0;
  /// Removes the disk and memory caches of the view's data store; `done` runs after.
  virtual void removeCachedData(std::function<void()> done) = 0;
  /// The address of the page the main frame shows (committed), if any.
  virtual std::optional<std::string> url() const = 0;
  /// Removes the view from its window and stops its page. Afterwards it reports nothing
  /// and every call is ignored (answers for a page that is gone fail).
  virtual void close() = 0;
};

struct WebViewSettings {
  bool javaScriptCanOpenWindowsAutomatically = true;
  bool mediaPlaybackRequiresUserAction = false;
  bool drawsBackground = false;
};

class PanelWebViewFactory {
 public:
  virtual ~PanelWebViewFactory() = default;
  /// A web view filling `window` below its title bar. `events` is told about the view
  /// until the view is closed.
  virtual std::shared_ptr<PanelWebView> createWebView(PanelWindow& window,
                                                      const WebViewSettings& settings,
                                                      WebViewEvents& events) = 0;
};

}  // namespace quibex
