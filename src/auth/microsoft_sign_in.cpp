#include "auth/microsoft_sign_in.h"

#include "auth/oauth_support.h"
#include "base/uuid.h"

namespace quibex {

namespace {
constexpr const char* kMicrosoftAuthorizePath = "/common/oauth2/v2.0/authorize";
constexpr const char* kMicrosoftTokenPath = "/common/oauth2/v2.0/token";
constexpr const char* kMicrosoftDefaultScope = "openid email profile offline_access User.Read";
}  // namespace

MicrosoftSignIn::MicrosoftSignIn(SignInServices services, std::string loginUrl)
    : services_(services), loginUrl_(std::move(loginUrl)) {}

void MicrosoftSignIn::start(const BridgeRequest& request) {
  Logger& log = services_.logger;
  auto client = signin::clientArgs(request, kMicrosoftDefaultScope, log);
  if (!client) return;
  auto redirect = oauth::splitUrl(client->redirectUri);
  if (!redirect || !redirect->scheme) {
    BridgeHelper::reject(request.callId, "Could not derive callback scheme from redirectUri",
                         request.webView, log);
    return;
  }
  std::string verifier = oauth::makeCodeVerifier();
  std::string challenge = oauth::codeChallengeS256(verifier);
  std::string state = newUuidString();
  std::string nonce = newUuidString();
  auto endpoint = signin::endpointUrl(loginUrl_, kMicrosoftAuthorizePath);
  if (!endpoint) {
    BridgeHelper::reject(request.callId, "Failed to build Microsoft OAuth URL", request.webView,
                         log);
    return;
  }
  std::string url = *endpoint + "?" +
                    oauth::encodeQuery({{"client_id", client->clientId},
                                        {"response_type", "code"},
                                        {"redirect_uri", client->redirectUri},
                                        {"scope", client->scope},
                                        {"response_mode", "query"},
                                        {"code_challenge", challenge},
                                        {"code_challenge_method", "S256"},
                                        {"state", state},
                                        {"nonce", nonce}});
  services_.browser.start(
      request, url, *redirect->scheme, client->redirectUri, state,
      weakFactory_.bind([state, verifier, scope = client->scope, clientId = client->clientId,
                         redirectUri = client->redirectUri](MicrosoftSignIn& self,
                                                            const SignInCall& call,
                                                            BrowserAuthResult result) {
        if (auto code =
                self.services_.browser.authorizationCode(call, result, state, "Microsoft OAuth"))
          self.exchangeCodeForTokens(call, clientId, redirectUri, scope, *code, verifier);
      }));
}

void MicrosoftSignIn::exchangeCodeForTokens(const SignInCall& call, const std::string& clientId,
                                            const std::string& redirectUri,
                                            const std::string& scope, const std::string& code,
                                            const std::string& verifier) {
  Logger& log = services_.logger;
  MainLoop& loop = services_.loop;
  AuthHttpRequest http;
  http.method = "POST";
  http.url = signin::endpointUrl(loginUrl_, kMicrosoftTokenPath).value_or("");
  http.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  http.body = oauth::encodeQuery({{"client_id", clientId},
                                  {"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"code_verifier", verifier},
                                  {"redirect_uri", redirectUri},
                                  {"scope", scope}});
  http.timeout = signin::kRequestTimeout;
  log.system("[AuthChannel] Microsoft token exchange: sending request");
  services_.http.send(std::move(http), [call, &log, &loop](AuthHttpResult result) {
    auto answer = signin::readTokenResponse(log, call, result, "Microsoft token exchange",
                                            "Microsoft token exchange", "id_token");
    if (!answer) return;
    const Json& json = answer->json;
    const std::string& idToken = answer->token;
    std::string accessToken = getString(json, "access_token").value_or("");
    Json user = {{"idToken", idToken}, {"accessToken", accessToken}};
    if (auto refresh = getString(json, "refresh_token")) user["refreshToken"] = *refresh;
    if (auto expires = getInt(json, "expires_in")) user["expiresIn"] = *expires;
    if (auto claims = oauth::decodeJWTClaims(idToken)) {
      if (auto sub = getString(*claims, "sub")) user["sub"] = *sub;
      if (auto email = getString(*claims, "email")) {
        user["email"] = *email;
      } else if (auto preferred = getString(*claims, "preferred_username")) {
        user["email"] = *preferred;
      }
      if (auto name = getString(*claims, "name")) user["name"] = *name;
    }
    log.system("[AuthChannel] Microsoft token exchange success, id_token length=" +
               std::to_string(idToken.size()) +
               ", access_token length=" + std::to_string(accessToken.size()));
    loop.post([call, user = std::move(user), &log] {
      if (auto view = call.webView.lock()) BridgeHelper::resolve(call.callId, user, view, log);
    });
  });
}

}  // namespace quibex
