// AuthChannel: serves the page's `auth` channel. Google and Microsoft sign-in run the whole
// authorisation-code flow with PKCE in the user's own browser and hand the page the tokens
// and who signed in; a remote MCP server's sign-in only runs the browser leg and hands back
// the callback URL; three keychain actions keep small texts in the desktop's secret store.
// Built once by the composition root (held by shared_ptr so the bridge gate can hold it
// weakly) and used on the main loop only. Token requests and keychain calls run off the
// loop and answer through it; late answers to a gone web view or channel are dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/auth_http.h"
#include "auth/browser_auth_session.h"
#include "auth/keychain_helper.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"
#include "platform/web_auth.h"

namespace quibex {

/// Where the identity providers live: scheme, host and optional port, no trailing slash.
struct AuthEndpoints {
  /// Google's authorisation endpoint is this + "/o/oauth2/v2/auth".
  std::string googleAccounts = "https://accounts.google.com";
  /// Google's OpenID Connect user info is this + "/oauth2/v3/userinfo".
  std::string googleUserInfo = "https://openidconnect.googleapis.com";
  /// The Microsoft identity platform ("/common/oauth2/v2.0/authorize" and ".../token").
  std::string microsoftLogin = "https://login.microsoftonline.com";
};

struct AuthChannelSettings {
  AuthEndpoints endpoints;
  /// A sign-in whose browser has not come back by then ends as cancelled.
  Duration signInTimeout = std::chrono::minutes(10);

  /// QUIBEX_GOOGLE_ACCOUNTS_URL, QUIBEX_GOOGLE_USERINFO_URL, QUIBEX_MICROSOFT_LOGIN_URL
  /// (empty or unset: the real providers) and QUIBEX_SIGNIN_TIMEOUT (seconds).
  static AuthChannelSettings fromEnvironment(const EnvLookup& env);
};

struct AuthChannelServices {
  MainLoop& loop;
  Logger& logger;
  AuthHttpClient& http;
  SystemBrowser& browser;
  LoopbackRedirectServer& loopback;
  KeychainHelper& keychain;
  /// Runs keychain calls off the main loop, in the order given (a serial worker in the
  /// product). Must outlive the channel or drop its tasks when destroyed.
  std::function<void(Task)> keychainExecutor;
};

class AuthChannel final : public BridgeMessageHandler {
 public:
  /// The `auth` channel's declared actions.
  static const std::set<std::string>& acceptedActions();

  explicit AuthChannel(AuthChannelServices services, AuthChannelSettings settings = {});
  AuthChannel(const AuthChannel&) = delete;
  AuthChannel& operator=(const AuthChannel&) = delete;

  void didReceiveScriptMessage(const BridgeMessage& message) override;

  /// A URL that reached the program's URL handler (quibex://...). True when a sign-in was
  /// waiting for a redirect with its scheme and took it; the URL is then not logged.
  bool handleCallbackUrl(const std::string& url);

  /// True while a browser sign-in is running.
  bool hasSignInInProgress() const { return currentAuthSession_ != nullptr; }

 private:
  struct Call {
    std::string callId;
    std::weak_ptr<BridgeWebView> webView;
  };
  using SessionDone = std::function<void(AuthChannel&, const Call&, BrowserAuthResult)>;

  void handleGoogleOAuth(const BridgeRequest& request);
  void handleMicrosoftOAuth(const BridgeRequest& request);
  void handleMcpOAuth(const BridgeRequest& request);
  void handleAppleOAuth(const BridgeRequest& request);
  void handleKeychain(const BridgeRequest& request);

  void startBrowserSession(const BridgeRequest& request, const std::string& url,
                           const std::string& callbackScheme, const std::string& redirectUri,
                           std::optional<std::string> expectedState, SessionDone done);
  /// The authorisation code of a finished browser leg whose state matches `state`; on any
  /// failure the call is rejected (or, with its page gone, logged under `flow`) and the
  /// result is nullopt.
  std::optional<std::string> authorizationCode(const Call& call, const BrowserAuthResult& result,
                                               const std::string& state, std::string_view flow);
  void exchangeGoogleCode(const Call& call, const std::string& tokenEndpoint,
                          const std::string& clientId, const std::string& redirectUri,
                          const std::string& code, const std::string& verifier);
  void fetchGoogleUserInfo(const Call& call, const std::string& accessToken,
                           std::optional<std::string> refreshToken,
                           std::optional<std::int64_t> expiresIn);
  void exchangeMicrosoftCodeForTokens(const Call& call, const std::string& clientId,
                                      const std::string& redirectUri, const std::string& scope,
                                      const std::string& code, const std::string& verifier);

  AuthChannelServices services_;
  AuthChannelSettings settings_;
  std::shared_ptr<BrowserAuthSession> currentAuthSession_;
  WeakFactory<AuthChannel> weakFactory_{this};  // last member
};

}  // namespace quibex
