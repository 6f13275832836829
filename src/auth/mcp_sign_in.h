// McpSignIn: the page's startMcpOAuth, a remote MCP server's sign-in. Only the browser
// leg runs here: the page built the authorisation address and gets the callback URL back
// to finish the exchange itself. Owned by AuthChannel; main loop only.
#pragma once

#include "auth/sign_in_support.h"

namespace quibex {

class McpSignIn {
 public:
  explicit McpSignIn(SignInServices services) : services_(services) {}

  /// Refused while any browser sign-in is running, rather than ending it.
  void start(const BridgeRequest& request);

 private:
  SignInServices services_;
};

}  // namespace quibex
