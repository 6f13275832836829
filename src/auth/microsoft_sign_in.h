// MicrosoftSignIn: the page's startMicrosoftOAuth. Runs the authorisation-code flow with
// PKCE in the user's browser against the Microsoft identity platform, exchanges the code
// there and reads who signed in from the ID token's claims. Owned by AuthChannel; main
// loop only.
#pragma once

#include <string>

#include "auth/sign_in_support.h"

namespace quibex {

class MicrosoftSignIn {
 public:
  /// `loginUrl` is AuthEndpoints::microsoftLogin.
  MicrosoftSignIn(SignInServices services, std::string loginUrl);

  void start(const BridgeRequest& request);

 private:
  void exchangeCodeForTokens(const SignInCall& call, const std::string& clientId,
                             const std::string& redirectUri, const std::string& scope,
                             const std::string& code, const std::string& verifier);

  SignInServices services_;
  std::string loginUrl_;
  WeakFactory<MicrosoftSignIn> weakFactory_{this};  // last member
};

}  // namespace quibex
