#include "auth/apple_sign_in.h"

namespace quibex {

void AppleSignIn::start(const BridgeRequest& request) {
  logger_.system(
      "[AuthChannel] Sign in with Apple is not available on Linux (callId=" + request.callId + ")");
  BridgeHelper::reject(request.callId, "Sign in with Apple is not available on Linux",
                       request.webView, logger_);
}

}  // namespace quibex
