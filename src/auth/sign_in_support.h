// What the sign-in flows share: the one browser leg that may wait for a redirect at a
// time (BrowserSignIn), the services every flow talks through, and the small readers of
// the page's arguments and the providers' answers. Owned by AuthChannel, which hands a
// reference to each flow; main loop only. Every log line keeps the "[AuthChannel]" label
// the page's logs have always carried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_http.h"
#include "auth/browser_auth_session.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"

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

/// The page's call a flow answers: its id and the web view it came from (gone once the
/// page is).
struct SignInCall {
  std::string callId;
  std::weak_ptr<BridgeWebView> webView;
};

/// Holds the browser sign-in that waits for a redirect. Only one can wait (and hold its
/// port) at a time: starting another ends the earlier one, whose caller hears why.
class BrowserSignIn {
 public:
  using Done = std::function<void(const SignInCall&, BrowserAuthResult)>;

  BrowserSignIn(BrowserAuthServices services, Logger& logger, Duration timeout);
  BrowserSignIn(const BrowserSignIn&) = delete;
  BrowserSignIn& operator=(const BrowserSignIn&) = delete;

  /// Opens `url` for the page's `request`; `done` runs once on the main loop with the
  /// callback URL or the failure, and never after this object is destroyed.
  void start(const BridgeRequest& request, const std::string& url,
             const std::string& callbackScheme, const std::string& redirectUri,
             std::optional<std::string> expectedState, Done done);
  /// True when the waiting sign-in took `url` as its redirect (the URL is then not logged).
  bool offerCallbackUrl(const std::string& url);
  /// True while a browser sign-in is running.
  bool inProgress() const { return current_ != nullptr; }

  /// The authorisation code of a finished browser leg whose state matches `state`; on any
  /// failure the call is rejected (or, with its page gone, logged under `flow`) and the
  /// result is nullopt.
  std::optional<std::string> authorizationCode(const SignInCall& call,
                                               const BrowserAuthResult& result,
                                               const std::string& state, std::string_view flow);

 private:
  BrowserAuthServices services_;
  Logger& logger_;
  Duration timeout_;
  std::shared_ptr<BrowserAuthSession> current_;
  WeakFactory<BrowserSignIn> weakFactory_{this};  // last member
};

/// The services every flow talks through.
struct SignInServices {
  MainLoop& loop;
  Logger& logger;
  AuthHttpClient& http;
  BrowserSignIn& browser;
};

namespace signin {

/// How long a request to a provider may take.
inline constexpr std::chrono::seconds kRequestTimeout{60};

/// The page's argument `index` when it is a string.
std::optional<std::string> argString(const Json& args, std::size_t index);

/// The first two arguments every browser sign-in starts from: the one the page knows as
/// `firstName` (clientId, authUrl) and the redirect URI.
struct LeadingArgs {
  std::string first;
  std::string redirectUri;
};
/// The leading arguments of `request`; when either is missing the call is rejected with
/// "<action> requires <firstName> and redirectUri" and the result is nullopt.
std::optional<LeadingArgs> leadingArgs(const BridgeRequest& request, std::string_view firstName,
                                       Logger& log);

/// What an authorisation-code sign-in starts from: clientId, redirectUri and the scope
/// (`defaultScope` when the page gave none). Rejected as leadingArgs is.
struct ClientArgs {
  std::string clientId;
  std::string redirectUri;
  std::string scope;
};
std::optional<ClientArgs> clientArgs(const BridgeRequest& request, const char* defaultScope,
                                     Logger& log);

/// The page of `call` while it is there; once it is gone, null, with a note that it went
/// "during <during>".
std::shared_ptr<BridgeWebView> pageOf(Logger& log, const SignInCall& call, std::string_view during);
/// An absolute URL of scheme exactly "https" with a host.
bool isHttpsUrl(const std::string& text);
/// An absolute http or https URL with a host: the only addresses handed to the browser.
bool isWebUrl(const std::string& text);
std::string hostOf(const std::string& url);
/// An endpoint from the settings plus its path; nullopt when the setting is not a web URL.
std::optional<std::string> endpointUrl(const std::string& base, const char* path);

/// "HTTP <status>, data=<n> bytes, error=<text>" as the response lines log it.
std::string responseSummary(const AuthHttpResult& result);

/// A token response that reached a page still there: the JSON object and its `token`.
struct TokenAnswer {
  std::shared_ptr<BridgeWebView> webView;
  Json json;
  std::string token;
};
/// Logs the response under `label` ("Token exchange") and reads the string member
/// `tokenName` from it. nullopt when the page is gone (logged as "during <during>"), the
/// request failed, the body is not a JSON object or it has no such token (the provider's
/// own error text, else "No <tokenName> in response"); the call is then rejected where the
/// page can still hear it.
std::optional<TokenAnswer> readTokenResponse(Logger& log, const SignInCall& call,
                                             const AuthHttpResult& result, std::string_view label,
                                             std::string_view during, const std::string& tokenName);

}  // namespace signin

}  // namespace quibex
