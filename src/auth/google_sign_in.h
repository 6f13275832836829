// GoogleSignIn: the page's startGoogleOAuth. Runs the authorisation-code flow with PKCE in
// the user's browser, exchanges the code through the page's relay (its token endpoint)
// and reads who signed in from Google's user info. Owned by AuthChannel; main loop only.
// Once it is gone, a browser leg that ends is not answered and a token answer that comes
// back is refused to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/sign_in_support.h"

namespace quibex {

class GoogleSignIn {
 public:
  /// `accountsUrl` and `userInfoUrl` are AuthEndpoints::googleAccounts and googleUserInfo.
  GoogleSignIn(SignInServices services, std::string accountsUrl, std::string userInfoUrl);

  void start(const BridgeRequest& request);

 private:
  void exchangeCode(const SignInCall& call, const std::string& tokenEndpoint,
                    const std::string& clientId, const std::string& redirectUri,
                    const std::string& code, const std::string& verifier);
  void fetchUserInfo(const SignInCall& call, const std::string& accessToken,
                     std::optional<std::string> refreshToken,
                     std::optional<std::int64_t> expiresIn);

  SignInServices services_;
  std::string accountsUrl_;
  std::string userInfoUrl_;
  WeakFactory<GoogleSignIn> weakFactory_{this};  // last member
};

}  // namespace quibex
