// A stand-in page for tests of the bridge's channels: records every script call and
// answers each with `nextError` (none by default). `resolved` and `rejected` hold what the
// page would have received.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/script_messages.h"

namespace quibex {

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
