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
  MicrosoftSignIn(SignInServices services, AuthEndpoints endpoints);
  MicrosoftSignIn(const MicrosoftSignIn&) = delete;
  MicrosoftSignIn& operator=(const MicrosoftSignIn&) = delete;

  void start(const BridgeRequest& request);

 private:
  void exchangeCodeForTokens(const SignInCall& call, const std::string& clientId,
                             const std::string& redirectUri, const std::string& scope,
                             const std::string& code, const std::string& verifier);

  SignInServices services_;
  AuthEndpoints endpoints_;
  WeakFactory<MicrosoftSignIn> weakFactory_{this};  // last member
};

}  // namespace quibex
