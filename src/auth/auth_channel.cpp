#include "auth/auth_channel.h"

#include <cstdlib>

#include "auth/oauth_support.h"
#include "base/uuid.h"

namespace quibex {

namespace {

constexpr const char* kGoogleAuthPath = "/o/oauth2/v2/auth";
constexpr const char* kGoogleUserInfoPath = "/oauth2/v3/userinfo";
constexpr const char* kMicrosoftAuthorizePath = "/common/oauth2/v2.0/authorize";
constexpr const char* kMicrosoftTokenPath = "/common/oauth2/v2.0/token";
constexpr const char* kGoogleDefaultScope = "openid email profile";
constexpr const char* kMicrosoftDefaultScope = "openid email profile offline_access User.Read";
constexpr const char* kReplacedText = "Sign-in cancelled: another sign-in was started";
constexpr std::chrono::seconds kRequestTimeout{60};

std::optional<std::string> argString(const Json& args, std::size_t index) {
  if (index >= args.size() || !args[index].is_string()) return std::nullopt;
  return args[index].get<std::string>();
}

// An absolute URL of scheme exactly "https" with a host.
bool isHttpsUrl(const std::string& text) {
  auto url = oauth::splitUrl(text);
  return url && url->scheme == "https" && url->hasAuthority && !url->host.empty();
}

// An absolute http or https URL with a host: the only addresses handed to the browser.
bool isWebUrl(const std::string& text) {
  auto url = oauth::splitUrl(text);
  if (!url || !url->scheme || !url->hasAuthority || url->host.empty()) return false;
  std::string scheme = oauth::asciiLower(*url->scheme);
  return scheme == "http" || scheme == "https";
}

std::string hostOf(const std::string& url) {
  auto parts = oauth::splitUrl(url);
  return parts ? parts->host : std::string();
}

// An endpoint from the settings plus its path; nullopt when the setting is not a web URL.
std::optional<std::string> endpointUrl(const std::string& base, const char* path) {
  if (!isWebUrl(base)) return std::nullopt;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + path;
}

std::string typeName(const Json& value) { return value.type_name(); }

// The JSON text of `body`, or nullopt when a member is not valid UTF-8.
std::optional<std::string> encodeStrict(const Json& body) {
  try {
    return body.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string statusText(const AuthHttpResult& result) {
  return result ? std::to_string(result->status) : "-1";
}
std::string dataBytes(const AuthHttpResult& result) {
  return std::to_string(result ? result->body.size() : 0);
}
std::string errorText(const AuthHttpResult& result) { return result ? "none" : result.error(); }

// A token response's failure message: "error_description", else "error", else `fallback`.
std::string failureMessage(const Json& response, const char* fallback) {
  if (auto d = getString(response, "error_description")) return *d;
  if (auto e = getString(response, "error")) return *e;
  return fallback;
}

std::optional<double> positiveNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || *end != '\0' || !(d > 0) || d > 86400.0 * 7) return std::nullopt;
  return d;
}

}  // namespace

AuthChannelSettings AuthChannelSettings::fromEnvironment(const EnvLookup& env) {
  AuthChannelSettings s;
  auto pick = [&env](const char* name, std::string& into) {
    if (auto v = env(name); v && !v->empty()) into = *v;
  };
  pick("QUIBEX_GOOGLE_ACCOUNTS_URL", s.endpoints.googleAccounts);
  pick("QUIBEX_GOOGLE_USERINFO_URL", s.endpoints.googleUserInfo);
  pick("QUIBEX_MICROSOFT_LOGIN_URL", s.endpoints.microsoftLogin);
  if (auto seconds = positiveNumber(env("QUIBEX_SIGNIN_TIMEOUT")))
    s.signInTimeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*seconds));
  return s;
}

const std::set<std::string>& AuthChannel::acceptedActions() {
  static const std::set<std::string> actions = {
      "keychainGet",      "keychainRemove", "keychainSet",        "startAppleOAuth",
      "startGoogleOAuth", "startMcpOAuth",  "startMicrosoftOAuth"};
  return actions;
}

AuthChannel::AuthChannel(AuthChannelServices services, AuthChannelSettings settings)
    : services_(std::move(services)), settings_(std::move(settings)) {}

void AuthChannel::didReceiveScriptMessage(const BridgeMessage& message) {
  Logger& log = services_.logger;
  // The same steps and texts as every channel, under this channel's own label.
  auto parsed = BridgeHelper::parseBridgeMessage(message, "AuthChannel", log);
  if (!parsed) return;
  const BridgeRequest& request = *parsed;

  if (request.action == "startGoogleOAuth") {
    handleGoogleOAuth(request);
  } else if (request.action == "startMicrosoftOAuth") {
    handleMicrosoftOAuth(request);
  } else if (request.action == "startMcpOAuth") {
    handleMcpOAuth(request);
  } else if (request.action == "startAppleOAuth") {
    handleAppleOAuth(request);
  } else if (request.action == "keychainGet" || request.action == "keychainSet" ||
             request.action == "keychainRemove") {
    handleKeychain(request);
  } else {
    BridgeHelper::reject(request.callId, "Unknown auth action: " + request.action, request.webView,
                         log);
  }
}

bool AuthChannel::handleCallbackUrl(const std::string& url) {
  if (!currentAuthSession_) return false;
  // Keep the session alive while its completion runs (it clears currentAuthSession_).
  std::shared_ptr<BrowserAuthSession> session = currentAuthSession_;
  if (!session->offerCallbackUrl(url)) return false;
  services_.logger.system("[AuthChannel] Sign-in callback taken from the URL handler");
  return true;
}

void AuthChannel::startBrowserSession(const BridgeRequest& request, const std::string& url,
                                      const std::string& callbackScheme,
                                      const std::string& redirectUri,
                                      std::optional<std::string> expectedState, SessionDone done) {
  if (currentAuthSession_) {
    // Only one browser sign-in can wait for a redirect (and hold its port) at a time: the
    // earlier one ends now, and its caller hears why.
    std::shared_ptr<BrowserAuthSession> earlier = std::move(currentAuthSession_);
    earlier->cancel(kReplacedText);
  }
  Call call{request.callId, request.webView};
  // Filled in once the session exists, so that its completion can tell whether it is still
  // the current one.
  auto identity = std::make_shared<BrowserAuthSession*>(nullptr);
  auto weak = weakFactory_.weakRef();
  auto session = std::make_shared<BrowserAuthSession>(
      BrowserAuthServices{services_.loop, services_.browser, services_.loopback}, url,
      callbackScheme, redirectUri, std::move(expectedState), settings_.signInTimeout,
      [weak, identity, call, done = std::move(done)](BrowserAuthResult result) {
        AuthChannel* self = weak.get();
        if (!self) return;
        std::shared_ptr<BrowserAuthSession> keep;
        if (self->currentAuthSession_.get() == *identity)
          keep = std::move(self->currentAuthSession_);
        done(*self, call, std::move(result));
      });
  *identity = session.get();
  currentAuthSession_ = session;
  session->start();
}

// ---- Google ----

void AuthChannel::handleGoogleOAuth(const BridgeRequest& request) {
  Logger& log = services_.logger;
  const Json& args = request.args;
  auto clientId = argString(args, 0);
  auto redirectUri = argString(args, 1);
  if (!clientId || !redirectUri) {
    BridgeHelper::reject(request.callId, "startGoogleOAuth requires clientId and redirectUri",
                         request.webView, log);
    return;
  }
  std::string scope = argString(args, 2).value_or(kGoogleDefaultScope);
  const Json* options = nullptr;
  if (args.size() > 3) {
    if (args[3].is_object()) {
      options = &args[3];
    } else {
      log.system("[AuthChannel] Warning: 4th arg exists but is not a dictionary (type: " +
                 typeName(args[3]) + "), ignoring");
    }
  }
  std::optional<std::string> callbackScheme, tokenEndpoint;
  if (options) {
    callbackScheme = getString(*options, "callback_scheme");
    tokenEndpoint = getString(*options, "token_endpoint");
  }
  if (!callbackScheme || callbackScheme->empty() || !tokenEndpoint || !isHttpsUrl(*tokenEndpoint)) {
    BridgeHelper::reject(request.callId,
                         "startGoogleOAuth requires options.callback_scheme and an https "
                         "options.token_endpoint",
                         request.webView, log);
    return;
  }
  bool online = getBool(*options, "online").value_or(false);
  bool selectAccount = getBool(*options, "select_account").value_or(false);
  bool includeGrantedScopes = getBool(*options, "include_granted_scopes").value_or(false);
  auto loginHint = getString(*options, "login_hint");

  std::string verifier = oauth::makeCodeVerifier();
  std::string challenge = oauth::codeChallengeS256(verifier);
  std::string state = newUuidString();

  auto endpoint = endpointUrl(settings_.endpoints.googleAccounts, kGoogleAuthPath);
  if (!endpoint) {
    BridgeHelper::reject(request.callId, "Failed to build OAuth URL", request.webView, log);
    return;
  }
  std::vector<std::pair<std::string, std::string>> query = {{"client_id", *clientId},
                                                            {"response_type", "code"},
                                                            {"redirect_uri", *redirectUri},
                                                            {"scope", scope},
                                                            {"state", state},
                                                            {"code_challenge", challenge},
                                                            {"code_challenge_method", "S256"}};
  if (!online) {
    query.emplace_back("access_type", "offline");
    query.emplace_back("prompt", "consent");
  } else if (selectAccount) {
    query.emplace_back("prompt", "select_account");
  }
  if (includeGrantedScopes) query.emplace_back("include_granted_scopes", "true");
  if (loginHint) query.emplace_back("login_hint", *loginHint);
  std::string url = *endpoint + "?" + oauth::encodeQuery(query);

  startBrowserSession(request, url, *callbackScheme, *redirectUri, state,
                      [state, verifier, clientId = *clientId, redirectUri = *redirectUri,
                       tokenEndpoint = *tokenEndpoint](AuthChannel& self, const Call& call,
                                                       BrowserAuthResult result) {
                        if (auto code = self.authorizationCode(call, result, state, "OAuth"))
                          self.exchangeGoogleCode(call, tokenEndpoint, clientId, redirectUri, *code,
                                                  verifier);
                      });
}

std::optional<std::string> AuthChannel::authorizationCode(const Call& call,
                                                          const BrowserAuthResult& result,
                                                          const std::string& state,
                                                          std::string_view flow) {
  Logger& log = services_.logger;
  auto webView = call.webView.lock();
  if (!webView) {
    log.system("[AuthChannel] WebView deallocated during " + std::string(flow) +
               " flow for callId=" + call.callId);
    return std::nullopt;
  }
  if (!result) {
    BridgeHelper::reject(call.callId, result.error().description, webView, log);
    return std::nullopt;
  }
  auto items = oauth::queryItems(*result);
  auto code = oauth::firstQueryValue(items, "code");
  if (!code) {
    BridgeHelper::reject(call.callId, "No authorization code in callback", webView, log);
    return std::nullopt;
  }
  auto returnedState = oauth::firstQueryValue(items, "state");
  if (!returnedState || *returnedState != state) {
    BridgeHelper::reject(call.callId, "OAuth state mismatch", webView, log);
    return std::nullopt;
  }
  return code;
}

void AuthChannel::exchangeGoogleCode(const Call& call, const std::string& tokenEndpoint,
                                     const std::string& clientId, const std::string& redirectUri,
                                     const std::string& code, const std::string& verifier) {
  Logger& log = services_.logger;
  Json body = {
      {"provider", "google"}, {"client_id", clientId},     {"grant_type", "authorization_code"},
      {"code", code},         {"code_verifier", verifier}, {"redirect_uri", redirectUri}};
  auto encoded = encodeStrict(body);
  if (!encoded) {
    if (auto webView = call.webView.lock())
      BridgeHelper::reject(call.callId, "Failed to encode token exchange request", webView, log);
    return;
  }
  AuthHttpRequest http;
  http.method = "POST";
  http.url = tokenEndpoint;
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  http.body = std::move(*encoded);
  http.timeout = kRequestTimeout;
  log.system("[AuthChannel] Token exchange: sending request via relay proxy " +
             hostOf(tokenEndpoint));
  auto weak = weakFactory_.weakRef();
  services_.http.send(std::move(http), [weak, call, &log](AuthHttpResult result) {
    log.system("[AuthChannel] Token exchange response: HTTP " + statusText(result) +
               ", data=" + dataBytes(result) + " bytes, error=" + errorText(result));
    auto webView = call.webView.lock();
    if (!webView) {
      log.system("[AuthChannel] WebView deallocated during token exchange for callId=" +
                 call.callId);
      return;
    }
    if (!result) {
      log.system("[AuthChannel] Token exchange network error: " + result.error());
      BridgeHelper::reject(call.callId, result.error(), webView, log);
      return;
    }
    auto json = parseJson(result->body);
    if (!json || !json->is_object()) {
      log.system("[AuthChannel] Token exchange: unparseable response");
      BridgeHelper::reject(call.callId, "Failed to parse token response", webView, log);
      return;
    }
    auto accessToken = getString(*json, "access_token");
    if (!accessToken) {
      std::string message = failureMessage(*json, "No access_token in response");
      log.system("[AuthChannel] Token exchange failed: " + message);
      BridgeHelper::reject(call.callId, "Token exchange failed: " + message, webView, log);
      return;
    }
    auto refreshToken = getString(*json, "refresh_token");
    auto expiresIn = getInt(*json, "expires_in");
    log.system("[AuthChannel] Token exchange success, access_token length=" +
               std::to_string(accessToken->size()) +
               ", has refresh=" + (refreshToken ? "yes" : "no"));
    AuthChannel* self = weak.get();
    if (!self) {
      log.system("[AuthChannel] AuthChannel deallocated during token exchange for callId=" +
                 call.callId);
      BridgeHelper::reject(call.callId, "AuthChannel deallocated during token exchange", webView,
                           log);
      return;
    }
    self->fetchGoogleUserInfo(call, *accessToken, refreshToken, expiresIn);
  });
}

void AuthChannel::fetchGoogleUserInfo(const Call& call, const std::string& accessToken,
                                      std::optional<std::string> refreshToken,
                                      std::optional<std::int64_t> expiresIn) {
  Logger& log = services_.logger;
  MainLoop& loop = services_.loop;
  log.system("[AuthChannel] Fetching user info with access token (length=" +
             std::to_string(accessToken.size()) + ")");
  auto endpoint = endpointUrl(settings_.endpoints.googleUserInfo, kGoogleUserInfoPath);
  AuthHttpRequest http;
  http.method = "GET";
  http.url = endpoint.value_or(settings_.endpoints.googleUserInfo);
  http.headers = {{"Authorization", "Bearer " + accessToken}};
  http.timeout = kRequestTimeout;
  services_.http.send(std::move(http), [call, accessToken, refreshToken, expiresIn, &log,
                                        &loop](AuthHttpResult result) {
    log.system("[AuthChannel] UserInfo response: HTTP " + statusText(result) +
               ", data=" + dataBytes(result) + " bytes, error=" + errorText(result));
    auto webView = call.webView.lock();
    if (!webView) {
      log.system("[AuthChannel] WebView deallocated during user info fetch for callId=" +
                 call.callId);
      return;
    }
    if (!result) {
      BridgeHelper::reject(call.callId, result.error(), webView, log);
      return;
    }
    auto json = parseJson(result->body);
    std::optional<std::string> sub, email;
    if (json && json->is_object()) {
      sub = getString(*json, "sub");
      email = getString(*json, "email");
    }
    if (!sub || !email) {
      BridgeHelper::reject(call.callId, "Failed to fetch user info", webView, log);
      return;
    }
    log.system("[AuthChannel] UserInfo success: email=" + *email + ", sub=" + *sub);
    Json user = {{"accessToken", accessToken},
                 {"refreshToken", refreshToken.value_or("")},
                 {"expiresIn", expiresIn.value_or(3600)},
                 {"sub", *sub},
                 {"email", *email},
                 {"name", getString(*json, "name").value_or(*email)},
                 {"picture", getString(*json, "picture").value_or("")}};
    log.system("[AuthChannel] Calling BridgeHelper.resolve for callId=" + call.callId);
    loop.post([call, user = std::move(user), &log] {
      if (auto view = call.webView.lock()) BridgeHelper::resolve(call.callId, user, view, log);
      log.system("[AuthChannel] BridgeHelper.resolve completed for callId=" + call.callId);
    });
  });
}

// ---- Microsoft ----

void AuthChannel::handleMicrosoftOAuth(const BridgeRequest& request) {
  Logger& log = services_.logger;
  const Json& args = request.args;
  auto clientId = argString(args, 0);
  auto redirectUri = argString(args, 1);
  if (!clientId || !redirectUri) {
    BridgeHelper::reject(request.callId, "startMicrosoftOAuth requires clientId and redirectUri",
                         request.webView, log);
    return;
  }
  std::string scope = argString(args, 2).value_or(kMicrosoftDefaultScope);
  auto redirect = oauth::splitUrl(*redirectUri);
  if (!redirect || !redirect->scheme) {
    BridgeHelper::reject(request.callId, "Could not derive callback scheme from redirectUri",
                         request.webView, log);
    return;
  }
  std::string verifier = oauth::makeCodeVerifier();
  std::string challenge = oauth::codeChallengeS256(verifier);
  std::string state = newUuidString();
  std::string nonce = newUuidString();
  auto endpoint = endpointUrl(settings_.endpoints.microsoftLogin, kMicrosoftAuthorizePath);
  if (!endpoint) {
    BridgeHelper::reject(request.callId, "Failed to build Microsoft OAuth URL", request.webView,
                         log);
    return;
  }
  std::string url = *endpoint + "?" +
                    oauth::encodeQuery({{"client_id", *clientId},
                                        {"response_type", "code"},
                                        {"redirect_uri", *redirectUri},
                                        {"scope", scope},
                                        {"response_mode", "query"},
                                        {"code_challenge", challenge},
                                        {"code_challenge_method", "S256"},
                                        {"state", state},
                                        {"nonce", nonce}});
  startBrowserSession(
      request, url, *redirect->scheme, *redirectUri, state,
      [state, verifier, scope, clientId = *clientId, redirectUri = *redirectUri](
          AuthChannel& self, const Call& call, BrowserAuthResult result) {
        if (auto code = self.authorizationCode(call, result, state, "Microsoft OAuth"))
          self.exchangeMicrosoftCodeForTokens(call, clientId, redirectUri, scope, *code, verifier);
      });
}

void AuthChannel::exchangeMicrosoftCodeForTokens(const Call& call, const std::string& clientId,
                                                 const std::string& redirectUri,
                                                 const std::string& scope, const std::string& code,
                                                 const std::string& verifier) {
  Logger& log = services_.logger;
  MainLoop& loop = services_.loop;
  AuthHttpRequest http;
  http.method = "POST";
  http.url = endpointUrl(settings_.endpoints.microsoftLogin, kMicrosoftTokenPath).value_or("");
  http.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  http.body = oauth::encodeQuery({{"client_id", clientId},
                                  {"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"code_verifier", verifier},
                                  {"redirect_uri", redirectUri},
                                  {"scope", scope}});
  http.timeout = kRequestTimeout;
  log.system("[AuthChannel] Microsoft token exchange: sending request");
  services_.http.send(std::move(http), [call, &log, &loop](AuthHttpResult result) {
    log.system("[AuthChannel] Microsoft token exchange response: HTTP " + statusText(result) +
               ", data=" + dataBytes(result) + " bytes, error=" + errorText(result));
    auto webView = call.webView.lock();
    if (!webView) {
      log.system("[AuthChannel] WebView deallocated during Microsoft token exchange for callId=" +
                 call.callId);
      return;
    }
    if (!result) {
      log.system("[AuthChannel] Microsoft token exchange network error: " + result.error());
      BridgeHelper::reject(call.callId, result.error(), webView, log);
      return;
    }
    auto json = parseJson(result->body);
    if (!json || !json->is_object()) {
      log.system("[AuthChannel] Microsoft token exchange: unparseable response");
      BridgeHelper::reject(call.callId, "Failed to parse token response", webView, log);
      return;
    }
    auto idToken = getString(*json, "id_token");
    if (!idToken) {
      std::string message = failureMessage(*json, "No id_token in response");
      log.system("[AuthChannel] Microsoft token exchange failed: " + message);
      BridgeHelper::reject(call.callId, "Token exchange failed: " + message, webView, log);
      return;
    }
    std::string accessToken = getString(*json, "access_token").value_or("");
    Json user = {{"idToken", *idToken}, {"accessToken", accessToken}};
    if (auto refresh = getString(*json, "refresh_token")) user["refreshToken"] = *refresh;
    if (auto expires = getInt(*json, "expires_in")) user["expiresIn"] = *expires;
    if (auto claims = oauth::decodeJWTClaims(*idToken)) {
      if (auto sub = getString(*claims, "sub")) user["sub"] = *sub;
      if (auto email = getString(*claims, "email")) {
        user["email"] = *email;
      } else if (auto preferred = getString(*claims, "preferred_username")) {
        user["email"] = *preferred;
      }
      if (auto name = getString(*claims, "name")) user["name"] = *name;
    }
    log.system("[AuthChannel] Microsoft token exchange success, id_token length=" +
               std::to_string(idToken->size()) +
               ", access_token length=" + std::to_string(accessToken.size()));
    loop.post([call, user = std::move(user), &log] {
      if (auto view = call.webView.lock()) BridgeHelper::resolve(call.callId, user, view, log);
    });
  });
}

// ---- MCP ----

void AuthChannel::handleMcpOAuth(const BridgeRequest& request) {
  Logger& log = services_.logger;
  if (currentAuthSession_) {
    BridgeHelper::reject(request.callId, "An OAuth sign-in is already in progress", request.webView,
                         log);
    return;
  }
  const Json& args = request.args;
  auto authUrl = argString(args, 0);
  auto redirectUri = argString(args, 1);
  if (!authUrl || !redirectUri) {
    BridgeHelper::reject(request.callId, "startMcpOAuth requires authUrl and redirectUri",
                         request.webView, log);
    return;
  }
  // The page chose this address; only a web page is handed to the browser, never a file or
  // another program's scheme.
  if (!isWebUrl(*authUrl)) {
    BridgeHelper::reject(request.callId, "startMcpOAuth received an invalid authUrl",
                         request.webView, log);
    return;
  }
  std::optional<std::string> scheme;
  if (args.size() == 2) {
    if (auto redirect = oauth::splitUrl(*redirectUri)) scheme = redirect->scheme;
  } else {
    scheme = argString(args, 2);
  }
  if (!scheme || !oauth::isValidCallbackScheme(*scheme)) {
    BridgeHelper::reject(request.callId, "MCP OAuth requires a valid callback scheme",
                         request.webView, log);
    return;
  }
  startBrowserSession(
      // The page built the address; the state it put there is the one to come back.
      request, *authUrl, *scheme, *redirectUri,
      oauth::firstQueryValue(oauth::queryItems(*authUrl), "state"),
      [](AuthChannel& self, const Call& call, BrowserAuthResult result) {
        Logger& log = self.services_.logger;
        auto webView = call.webView.lock();
        if (!webView) {
          log.system("[AuthChannel] WebView deallocated during MCP OAuth flow for callId=" +
                     call.callId);
          return;
        }
        if (!result) {
          if (result.error().startFailed)
            log.system("[AuthChannel] MCP OAuth browser did not start: " +
                       result.error().description);
          BridgeHelper::reject(call.callId,
                               result.error().startFailed
                                   ? std::string("Could not start the OAuth sign-in browser")
                                   : result.error().description,
                               webView, log);
          return;
        }
        if (result->empty()) {
          BridgeHelper::reject(call.callId, "No callback URL returned from MCP OAuth session",
                               webView, log);
          return;
        }
        BridgeHelper::resolve(call.callId, Json(*result), webView, log);
      });
}

// ---- Apple ----

void AuthChannel::handleAppleOAuth(const BridgeRequest& request) {
  services_.logger.system(
      "[AuthChannel] Sign in with Apple is not available on Linux (callId=" + request.callId + ")");
  BridgeHelper::reject(request.callId, "Sign in with Apple is not available on Linux",
                       request.webView, services_.logger);
}

// ---- Keychain ----

void AuthChannel::handleKeychain(const BridgeRequest& request) {
  Logger& log = services_.logger;
  const std::string& action = request.action;
  auto key = argString(request.args, 0);
  auto value = argString(request.args, 1);
  if (!key || (action == "keychainSet" && !value)) {
    std::string text =
        action == "keychainSet" ? "keychainSet requires key and value" : action + " requires a key";
    BridgeHelper::reject(request.callId, text, request.webView, log);
    return;
  }
  Call call{request.callId, request.webView};
  MainLoop& loop = services_.loop;
  KeychainHelper& keychain = services_.keychain;
  auto weak = weakFactory_.weakRef();
  // The answer hops back to the loop; the channel must still exist to give it.
  auto answer = [&loop, weak,
                 call](std::function<void(Logger&, std::shared_ptr<BridgeWebView>)> reply) {
    loop.post([weak, call, reply = std::move(reply)] {
      AuthChannel* self = weak.get();
      if (!self) return;
      if (auto view = call.webView.lock()) reply(self->services_.logger, view);
    });
  };
  if (action == "keychainGet") {
    services_.keychainExecutor([&keychain, answer, key = *key, call] {
      auto got = keychain.get(key);
      answer([got, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (!got)
          log.system("[AuthChannel] keychainGet could not read key=" + key + ": " +
                     got.error().description);
        std::optional<Json> result;
        if (got && *got) result = Json(**got);
        BridgeHelper::resolve(call.callId, result, view, log);
      });
    });
  } else if (action == "keychainSet") {
    services_.keychainExecutor([&keychain, answer, key = *key, value = *value, call] {
      auto stored = keychain.set(key, value);
      answer([stored, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (stored) {
          BridgeHelper::resolve(call.callId, std::nullopt, view, log);
          return;
        }
        log.system("[AuthChannel] keychainSet failed for key=" + key + ": " +
                   stored.error().description);
        BridgeHelper::reject(call.callId,
                             "keychainSet could not store the value: " + stored.error().description,
                             view, log);
      });
    });
  } else {
    services_.keychainExecutor([&keychain, answer, key = *key, call] {
      auto removed = keychain.remove(key);
      answer([removed, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (removed) {
          BridgeHelper::resolve(call.callId, std::nullopt, view, log);
          return;
        }
        log.system("[AuthChannel] keychainRemove failed for key=" + key + ": " +
                   removed.error().description);
        BridgeHelper::reject(
            call.callId,
            "keychainRemove could not remove the value: " + removed.error().description, view, log);
      });
    });
  }
}

}  // namespace quibex
