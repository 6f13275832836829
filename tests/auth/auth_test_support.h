// Shared pieces of the auth tests: an HTTP client that records requests and lets the test
// answer them, and a way to send one bridge call to a channel.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_http.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "panel/bridge.h"

namespace quibex::test {

/// Records every request; the test answers the oldest one with `answer`, which posts the
/// result to the loop like the real client.
class RecordingAuthHttpClient final : public AuthHttpClient {
 public:
  explicit RecordingAuthHttpClient(MainLoop& loop) : loop_(loop) {}
  void send(AuthHttpRequest request, std::function<void(AuthHttpResult)> done) override {
    requests.push_back(request);
    waiting_.push_back(std::move(done));
  }
  /// False when nothing waits.
  bool answer(AuthHttpResult result) {
    if (waiting_.empty()) return false;
    auto done = std::move(waiting_.front());
    waiting_.pop_front();
    loop_.post([done = std::move(done), result = std::move(result)] { done(result); });
    return true;
  }
  std::vector<AuthHttpRequest> requests;

 private:
  MainLoop& loop_;
  std::deque<std::function<void(AuthHttpResult)>> waiting_;
};

inline BridgeMessage envelope(const std::string& channel, const std::string& action, Json args,
                              const std::shared_ptr<BridgeWebView>& view,
                              const std::string& callId = "c1") {
  return BridgeMessage{
      channel, Json{{"callId", callId}, {"action", action}, {"args", std::move(args)}}, view};
}

}  // namespace quibex::test
