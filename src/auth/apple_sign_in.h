// AppleSignIn: the page's startAppleOAuth. Sign in with Apple needs the system's own
// account service, which Linux does not have, so every call is refused with that reason.
// Owned by AuthChannel; main loop only.
#pragma once

#include "base/logger.h"
#include "panel/bridge.h"

namespace quibex {

class AppleSignIn {
 public:
  explicit AppleSignIn(Logger& logger) : logger_(logger) {}

  void start(const BridgeRequest& request);

 private:
  Logger& logger_;
};

}  // namespace quibex
