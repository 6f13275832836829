// The bridge between the side panel's page and the host: the page posts envelopes
// {"callId", "action", "args"} on named channels; each gated channel refuses actions it
// does not declare; answers go back through the page's __QuibexBridgeResolve and
// __QuibexBridgeReject. Everything here is main loop only and knows nothing of the web
// view's toolkit: the web view host implements BridgeWebView over WebKitGTK, tests over
// a recording fake. Channel objects are held by their owners; the gate holds them weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logger.h"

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

/// A parsed envelope; answers go to `webView`.
struct BridgeRequest {
  std::string callId;
  std::string action;
  Json args = Json::array();  ///< always an array
  std::shared_ptr<BridgeWebView> webView;
};

/// The object that serves one or more channels (the script-message delegate).
class BridgeMessageHandler {
 public:
  virtual ~BridgeMessageHandler() = default;
  virtual void didReceiveScriptMessage(const BridgeMessage& message) = 0;
};

namespace BridgeHelper {

/// Makes `text` safe between single quotes in a script: backslash, single quote, line
/// feed, carriage return, U+2028 and U+2029 escaped, in that order; every other control
/// character as \u00XX and each byte sequence that is not UTF-8 as \uFFFD.
std::string escapeForJS(std::string_view text);

/// The request in `message`, or nullopt after logging (and, where a call id is known,
/// rejecting) why not. `label` names the channel in log lines.
std::optional<BridgeRequest> parseBridgeMessage(const BridgeMessage& message,
                                                std::string_view label, Logger& logger);

/// Answers `callId` with `result` (absent reaches the page as null), passing both as
/// script values, never as script text. A failed call is turned into a reject.
void resolve(const std::string& callId, const std::optional<Json>& result,
             const std::shared_ptr<BridgeWebView>& webView, Logger& logger);

/// Answers `callId` with the error text `message`.
void reject(const std::string& callId, const std::string& message,
            const std::shared_ptr<BridgeWebView>& webView, Logger& logger);

}  // namespace BridgeHelper

/// One gated channel: refuses actions outside `acceptedActions` (byte equality) and hands
/// everything else to its delegate while the delegate is alive.
class ActionGatedScriptMessageHandler final : public BridgeMessageHandler {
 public:
  ActionGatedScriptMessageHandler(std::string channel, std::set<std::string> acceptedActions,
                                  std::weak_ptr<BridgeMessageHandler> delegate, Logger& logger);
  void didReceiveScriptMessage(const BridgeMessage& message) override;

  const std::string& channel() const { return channel_; }
  const std::set<std::string>& acceptedActions() const { return acceptedActions_; }

 private:
  std::string channel_;
  std::set<std::string> acceptedActions_;
  std::weak_ptr<BridgeMessageHandler> delegate_;
  Logger& logger_;
};

/// A bare channel: hands every message to its delegate while the delegate is alive.
class WeakScriptMessageHandler final : public BridgeMessageHandler {
 public:
  explicit WeakScriptMessageHandler(std::weak_ptr<BridgeMessageHandler> delegate)
      : delegate_(std::move(delegate)) {}
  void didReceiveScriptMessage(const BridgeMessage& message) override {
    if (auto d = delegate_.lock()) d->didReceiveScriptMessage(message);
  }

 private:
  std::weak_ptr<BridgeMessageHandler> delegate_;
};

/// Records every script call and answers each with `nextError` (none by default); for
/// tests of channels. `resolved` and `rejected` hold what the page would have received.
class RecordingBridgeWebView final : public BridgeWebView {
 public:
  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           Completion done) override;
  void evaluateJavaScript(const std::string& script, Completion done) override;

  struct Call {
    std::string body;
    Json arguments;
  };
  std::vector<Call> asyncCalls;
  std::vector<std::string> scripts;
  /// (callId, result) of each successful resolve, in order.
  std::vector<std::pair<std::string, Json>> resolved;
  /// (callId, message) of each reject, in order, read back from the script text.
  std::vector<std::pair<std::string, std::string>> rejected;
  std::optional<std::string> nextError;
};

}  // namespace quibex
