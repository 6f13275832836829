#include "panel/sim/recording_bridge_web_view.h"

#include "panel/bridge.h"

namespace quibex {

void RecordingBridgeWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                                 Completion done) {
  asyncCalls.push_back({body, arguments});
  auto error = nextError;
  if (!error)
    if (auto answer = BridgeHelper::readResolve(body, arguments)) resolved.push_back(*answer);
  if (done) done(error);
}

void RecordingBridgeWebView::evaluateJavaScript(const std::string& script, Completion done) {
  scripts.push_back(script);
  if (auto answer = BridgeHelper::readReject(script)) rejected.push_back(*answer);
  if (done) done(nextError);
}

}  // namespace quibex
