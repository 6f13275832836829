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

#include "base/js_escape.h"
#include "base/json.h"
#include "base/logger.h"
#include "platform/script_messages.h"

namespace quibex {

/// A parsed envelope; answers go to `webView`.
struct BridgeRequest {
  std::string callId;
  std::string action;
  Json args = Json::array();  ///< always an array
  std::shared_ptr<BridgeWebView> webView;
};

namespace BridgeHelper {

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

/// What the page receives, read back from the calls `resolve` and `reject` make: the
/// (callId, result) of a resolve's script call, the (callId, message) of a reject's script.
/// For stand-in pages; nullopt for any other call.
std::optional<std::pair<std::string, Json>> readResolve(const std::string& body,
                                                        const Json& arguments);
std::optional<std::pair<std::string, std::string>> readReject(std::string_view script);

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

}  // namespace quibex
