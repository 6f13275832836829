// AuthChannel: serves the page's `auth` channel. It reads the bridge's envelope, refuses
// what the channel does not declare and hands each action to its part: Google and
// Microsoft sign-in (the whole authorisation-code flow with PKCE in the user's own
// browser), a remote MCP server's sign-in (the browser leg only), Sign in with Apple (not
// on Linux) and the three keychain actions over the desktop's secret store. A redirect
// that reaches the program's URL handler goes to the browser sign-in waiting for it.
// Built once by the composition root (held by shared_ptr so the bridge gate can hold it
// weakly) and used on the main loop only. Token requests and keychain calls run off the
// loop and answer through it; late answers to a gone web view or channel are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "auth/apple_sign_in.h"
#include "auth/auth_http.h"
#include "auth/google_sign_in.h"
#include "auth/keychain_actions.h"
#include "auth/keychain_helper.h"
#include "auth/mcp_sign_in.h"
#include "auth/microsoft_sign_in.h"
#include "auth/sign_in_support.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "panel/bridge.h"
#include "platform/web_auth.h"

namespace quibex {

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
  bool hasSignInInProgress() const { return browserSignIn_.inProgress(); }

 private:
  Logger& logger_;
  // The flows hold the browser sign-in by reference: it is declared first so that it
  // outlives them.
  BrowserSignIn browserSignIn_;
  GoogleSignIn google_;
  MicrosoftSignIn microsoft_;
  McpSignIn mcp_;
  AppleSignIn apple_;
  KeychainActions keychain_;
};

}  // namespace quibex
