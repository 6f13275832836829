// Messages between a web view's page and the host: the page posts a JSON body on a named
// channel (window.webkit.messageHandlers[name]); the host answers by running script in the
// page that posted it. The web view implements BridgeWebView for each document; the
// channels' owners implement BridgeMessageHandler. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace quibex {

/// The page side of one web view, as the bridge sees it.
class BridgeWebView {
 public:
  virtual ~BridgeWebView() = default;
  /// Called once with no error on success, or with the failure's description.
  using Completion = std::function<void(std::optional<std::string> error)>;
  /// Runs `body` as an async function in the page's content world, main frame, with each
  /// member of the object `arguments` bound to a local of that name as a native script value.
  virtual void callAsyncJavaScript(const std::string& body, const Json& arguments,
                                   Completion done) = 0;
  /// Evaluates `script` in the main frame.
  virtual void evaluateJavaScript(const std::string& script, Completion done) = 0;
};

/// One message the page posted on a named channel. `webView` is null when the message
/// did not come with one.
struct BridgeMessage {
  std::string channel;
  Json body;
  std::shared_ptr<BridgeWebView> webView;
};

/// The object that serves one or more channels (the script-message delegate).
class BridgeMessageHandler {
 public:
  virtual ~BridgeMessageHandler() = default;
  virtual void didReceiveScriptMessage(const BridgeMessage& message) = 0;
};

}  // namespace quibex
