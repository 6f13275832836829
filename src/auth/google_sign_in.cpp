#include "auth/google_sign_in.h"

#include <vector>

#include "auth/oauth_support.h"
#include "base/uuid.h"

namespace quibex {

namespace {

constexpr const char* kGoogleAuthPath = "/o/oauth2/v2/auth";
constexpr const char* kGoogleUserInfoPath = "/oauth2/v3/userinfo";
constexpr const char* kGoogleDefaultScope = "openid email profile";

// The JSON text of `body`, or nullopt when a member is not valid UTF-8.
std::optional<std::string> encodeStrict(const Json& body) {
  try {
    return body.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

GoogleSignIn::GoogleSignIn(SignInServices services, std::string accountsUrl,
                           std::string userInfoUrl)
    : services_(services),
      accountsUrl_(std::move(accountsUrl)),
      userInfoUrl_(std::move(userInfoUrl)) {}

void GoogleSignIn::start(const BridgeRequest& request) {
  Logger& log = services_.logger;
  auto client = signin::clientArgs(request, kGoogleDefaultScope, log);
  if (!client) return;
  const Json& args = request.args;
  const Json* options = nullptr;
  if (args.size() > 3) {
    if (args[3].is_object()) {
      options = &args[3];
    } else {
      log.system("[AuthChannel] Warning: 4th arg exists but is not a dictionary (type: " +
                 std::string(args[3].type_name()) + "), ignoring");
    }
  }
  std::optional<std::string> callbackScheme, tokenEndpoint;
  if (options) {
    callbackScheme = getString(*options, "callback_scheme");
    tokenEndpoint = getString(*options, "token_endpoint");
  }
  if (!callbackScheme || callbackScheme->empty() || !tokenEndpoint ||
      !signin::isHttpsUrl(*tokenEndpoint)) {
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

  auto endpoint = signin::endpointUrl(accountsUrl_, kGoogleAuthPath);
  if (!endpoint) {
    BridgeHelper::reject(request.callId, "Failed to build OAuth URL", request.webView, log);
    return;
  }
  std::vector<std::pair<std::string, std::string>> query = {{"client_id", client->clientId},
                                                            {"response_type", "code"},
                                                            {"redirect_uri", client->redirectUri},
                                                            {"scope", client->scope},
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

  services_.browser.start(
      request, url, *callbackScheme, client->redirectUri, state,
      weakFactory_.bind([state, verifier, clientId = client->clientId,
                         redirectUri = client->redirectUri, tokenEndpoint = *tokenEndpoint](
                            GoogleSignIn& self, const SignInCall& call, BrowserAuthResult result) {
        if (auto code = self.services_.browser.authorizationCode(call, result, state, "OAuth"))
          self.exchangeCode(call, tokenEndpoint, clientId, redirectUri, *code, verifier);
      }));
}

void GoogleSignIn::exchangeCode(const SignInCall& call, const std::string& tokenEndpoint,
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
  http.timeout = signin::kRequestTimeout;
  log.system("[AuthChannel] Token exchange: sending request via relay proxy " +
             signin::hostOf(tokenEndpoint));
  auto weak = weakFactory_.weakRef();
  services_.http.send(std::move(http), [weak, call, &log](AuthHttpResult result) {
    auto answer = signin::readTokenResponse(log, call, result, "Token exchange", "token exchange",
                                            "access_token");
    if (!answer) return;
    const Json& json = answer->json;
    const std::string& accessToken = answer->token;
    auto refreshToken = getString(json, "refresh_token");
    auto expiresIn = getInt(json, "expires_in");
    log.system("[AuthChannel] Token exchange success, access_token length=" +
               std::to_string(accessToken.size()) +
               ", has refresh=" + (refreshToken ? "yes" : "no"));
    GoogleSignIn* self = weak.get();
    if (!self) {
      log.system("[AuthChannel] AuthChannel deallocated during token exchange for callId=" +
                 call.callId);
      BridgeHelper::reject(call.callId, "AuthChannel deallocated during token exchange",
                           answer->webView, log);
      return;
    }
    self->fetchUserInfo(call, accessToken, refreshToken, expiresIn);
  });
}

void GoogleSignIn::fetchUserInfo(const SignInCall& call, const std::string& accessToken,
                                 std::optional<std::string> refreshToken,
                                 std::optional<std::int64_t> expiresIn) {
  Logger& log = services_.logger;
  MainLoop& loop = services_.loop;
  log.system("[AuthChannel] Fetching user info with access token (length=" +
             std::to_string(accessToken.size()) + ")");
  auto endpoint = signin::endpointUrl(userInfoUrl_, kGoogleUserInfoPath);
  AuthHttpRequest http;
  http.method = "GET";
  http.url = endpoint.value_or(userInfoUrl_);
  http.headers = {{"Authorization", "Bearer " + accessToken}};
  http.timeout = signin::kRequestTimeout;
  services_.http.send(std::move(http), [call, accessToken, refreshToken, expiresIn, &log,
                                        &loop](AuthHttpResult result) {
    log.system("[AuthChannel] UserInfo response: " + signin::responseSummary(result));
    auto webView = signin::pageOf(log, call, "user info fetch");
    if (!webView) return;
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

}  // namespace quibex
