// The sign-in flows against a fake identity provider on 127.0.0.1 over TLS, with the real
// HTTP client, the real loopback redirect listener and a stand-in browser that follows the
// provider's redirects as the user's browser would (custom-scheme redirects come back
// through handleCallbackUrl, as the URL handler delivers them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/auth_channel.h"
#include "auth/fetcher_auth_http_client.h"
#include "auth/oauth_support.h"
#include "idp_support.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/web_auth_linux.h"
#include "platform/sim/sim_secret_store.h"

namespace quibex {
namespace {

using test::FakeIdentityProvider;
using Answer = FakeIdentityProvider::Answer;

class IdpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls_ = new test::TlsFiles(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  IdpTest()
      : idp(*tls_),
        http(loop, std::make_unique<CurlHttpClient>(), AuthHttpOptions{tls_->certificate()}) {
    AuthChannelSettings settings;
    settings.endpoints = {idp.baseUrl(), idp.baseUrl(), idp.baseUrl()};
    channel =
        std::make_shared<AuthChannel>(AuthChannelServices{loop, logger, http, browser, loopback,
                                                          keychain, [](Task task) { task(); }},
                                      settings);
  }

  /// Sends one call and runs the loop until it is answered.
  void call(const std::string& action, Json args) {
    channel->didReceiveScriptMessage(
        BridgeMessage{"auth", Json{{"callId", "c1"}, {"action", action}, {"args", args}}, view});
    ASSERT_TRUE(test::runUntil(loop, [this] { return answered(); }))
        << "no answer; browser visited " << browser.visited().size() << " pages";
  }
  bool answered() const { return !view->resolved.empty() || !view->rejected.empty(); }
  Json resolved() const {
    return view->resolved.empty() ? Json("<none>") : view->resolved[0].second;
  }
  std::string rejected() const {
    return view->rejected.empty() ? "<none>" : view->rejected[0].second;
  }
  bool logged(const std::string& prefix) const {
    for (const auto& l : logger.systemLines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  Json googleOptions() const {
    return {{"callback_scheme", "http"}, {"token_endpoint", idp.baseUrl() + "/relay/token"}};
  }
  std::string loopbackRedirect() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/oauth2callback";
  }

  static test::TlsFiles* tls_;
  GlibMainLoop loop;
  RecordingLogger logger;
  FakeIdentityProvider idp;
  FetcherAuthHttpClient http;
  test::FollowingBrowser browser{loop, tls_->certificate(), [this](const std::string& url) {
                                   if (!channel->handleCallbackUrl(url)) unclaimed.push_back(url);
                                 }};
  PosixLoopbackRedirectServer loopback;
  SimSecretStore store;
  KeychainHelper keychain{store, fixedEnvironment({})};
  std::uint16_t port = test::freeLoopbackPort();
  std::vector<std::string> unclaimed;
  std::shared_ptr<RecordingBridgeWebView> view = std::make_shared<RecordingBridgeWebView>();
  std::shared_ptr<AuthChannel> channel;
};

test::TlsFiles* IdpTest::tls_ = nullptr;

TEST_F(IdpTest, GoogleSignInRunsEndToEndThroughTheLoopbackRedirect) {
  call("startGoogleOAuth", {"client-1.apps", loopbackRedirect(), nullptr, googleOptions()});
  EXPECT_EQ(resolved(), (Json{{"accessToken", "ya29.token"},
                              {"refreshToken", "1//refresh"},
                              {"expiresIn", 3599},
                              {"sub", "1234"},
                              {"email", "zoe@example.com"},
                              {"name", "Zoë Q"},
                              {"picture", "https://example.com/p.png"}}))
      << rejected();

  auto authorize = idp.requestsTo("/o/oauth2/v2/auth");
  auto token = idp.requestsTo("/relay/token");
  auto userInfo = idp.requestsTo("/oauth2/v3/userinfo");
  ASSERT_EQ(authorize.size(), 1u);
  ASSERT_EQ(token.size(), 1u);
  ASSERT_EQ(userInfo.size(), 1u);

  // The browser went from the provider to the loopback listener and nowhere else.
  auto visited = browser.visited();
  ASSERT_EQ(visited.size(), 2u);
  EXPECT_EQ(visited[1].rfind(loopbackRedirect() + "?code=", 0), 0u) << visited[1];

  auto body = parseJson(token[0].body);
  ASSERT_TRUE(body && body->is_object()) << token[0].body;
  EXPECT_EQ(token[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(token[0].headers.find("Accept")->second, "application/json");
  EXPECT_EQ(body->size(), 6u) << *body;
  EXPECT_EQ((*body)["provider"], "google");
  EXPECT_EQ((*body)["client_id"], "client-1.apps");
  EXPECT_EQ((*body)["grant_type"], "authorization_code");
  EXPECT_EQ((*body)["code"], FakeIdentityProvider::kCode);
  EXPECT_EQ((*body)["redirect_uri"], loopbackRedirect());
  // The verifier sent now is the one whose challenge went to the provider.
  std::string verifier = (*body)["code_verifier"];
  EXPECT_EQ(authorize[0].query["code_challenge"], oauth::codeChallengeS256(verifier));
  EXPECT_EQ(authorize[0].query["redirect_uri"], loopbackRedirect());
  EXPECT_EQ(userInfo[0].headers.find("Authorization")->second, "Bearer ya29.token");

  EXPECT_TRUE(logged("[AuthChannel] Token exchange: sending request via relay proxy 127.0.0.1"));
  EXPECT_TRUE(
      logged("[AuthChannel] Token exchange success, access_token length=10, has "
             "refresh=yes"));
  EXPECT_TRUE(logged("[AuthChannel] UserInfo success: email=zoe@example.com, sub=1234"));
  for (const auto& line : logger.systemLines) {
    EXPECT_EQ(line.find("ya29.token"), std::string::npos) << line;
    EXPECT_EQ(line.find("1//refresh"), std::string::npos) << line;
    EXPECT_EQ(line.find(verifier), std::string::npos) << line;
  }
}

TEST_F(IdpTest, GoogleTokenAndProfileAnswers) {
  struct Row {
    const char* name;
    Answer token;
    Answer profile;
    Json expected;       // members the resolved map must have
    const char* reject;  // or the reject text
  } rows[] = {
      {"no expires_in, refresh or picture; no name",
       {200, R"({"access_token":"a1"})"},
       {200, R"({"sub":"9","email":"x@y.z"})"},
       {{"accessToken", "a1"},
        {"refreshToken", ""},
        {"expiresIn", 3600},
        {"sub", "9"},
        {"email", "x@y.z"},
        {"name", "x@y.z"},
        {"picture", ""}},
       nullptr},
      {"only error",
       {400, R"({"error":"invalid_grant"})"},
       {},
       {},
       "Token exchange failed: invalid_grant"},
      {"error with description",
       {400, R"({"error":"invalid_grant","error_description":"Bad Request: code used"})"},
       {},
       {},
       "Token exchange failed: Bad Request: code used"},
      {"success status but no token",
       {200, "{}"},
       {},
       {},
       "Token exchange failed: No access_token in response"},
      {"not JSON", {502, "<html>Bad gateway</html>"}, {}, {}, "Failed to parse token response"},
      {"JSON but not an object",
       {200, "[\"access_token\"]"},
       {},
       {},
       "Failed to parse token response"},
      {"profile without email",
       {200, R"({"access_token":"a1"})"},
       {200, R"({"sub":"9"})"},
       {},
       "Failed to fetch user info"},
      {"profile not JSON",
       {200, R"({"access_token":"a1"})"},
       {500, "oops"},
       {},
       "Failed to fetch user info"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    view = std::make_shared<RecordingBridgeWebView>();
    idp.setRelayToken(r.token);
    idp.setUserInfo(r.profile);
    call("startGoogleOAuth", {"id", loopbackRedirect(), "openid", googleOptions()});
    if (r.reject) {
      EXPECT_EQ(rejected(), r.reject);
    } else {
      EXPECT_EQ(resolved(), r.expected) << rejected();
    }
  }
}

TEST_F(IdpTest, GoogleRefusesAForeignStateBeforeAnyTokenRequest) {
  // A redirect with another state, or none, is not the one the sign-in waits for: it is
  // refused at the listener and the sign-in goes on waiting; no token is asked for.
  for (const char* query : {"code=c&state=F00D", "code=c"}) {
    SCOPED_TRACE(query);
    view = std::make_shared<RecordingBridgeWebView>();
    idp.setCallbackQuery([query](const std::string&) { return std::string(query); });
    size_t pages = browser.visited().size();
    channel->didReceiveScriptMessage(
        BridgeMessage{"auth",
                      Json{{"callId", "c1"},
                           {"action", "startGoogleOAuth"},
                           {"args", {"id", loopbackRedirect(), nullptr, googleOptions()}}},
                      view});
    // The browser has been to the sign-in page and back to the listener.
    ASSERT_TRUE(test::runUntil(loop, [&] {
      auto seen = browser.visited();
      for (size_t i = pages; i < seen.size(); ++i)
        if (seen[i].rfind(loopbackRedirect(), 0) == 0) return true;
      return false;
    }));
    EXPECT_FALSE(answered()) << rejected();
    // A fresh channel for the next row (this sign-in still waits).
    channel = std::make_shared<AuthChannel>(
        AuthChannelServices{loop, logger, http, browser, loopback, keychain,
                            [](Task task) { task(); }},
        AuthChannelSettings{.endpoints = {idp.baseUrl(), idp.baseUrl(), idp.baseUrl()}});
  }
  // The user said no: the real redirect ends the sign-in with the reason.
  view = std::make_shared<RecordingBridgeWebView>();
  idp.setCallbackQuery(
      [](const std::string& state) { return "error=access_denied&state=" + state; });
  call("startGoogleOAuth", {"id", loopbackRedirect(), nullptr, googleOptions()});
  EXPECT_EQ(rejected(), "No authorization code in callback");
  EXPECT_TRUE(idp.requestsTo("/relay/token").empty());
  EXPECT_EQ(idp.requestsTo("/o/oauth2/v2/auth").size(), 3u);
}

TEST_F(IdpTest, TransportFailuresReachThePageAsTheirDescription) {
  // An endpoint nobody listens on.
  Json options = {
      {"callback_scheme", "http"},
      {"token_endpoint",
       "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/relay/token"}};
  call("startGoogleOAuth", {"id", loopbackRedirect(), nullptr, options});
  EXPECT_NE(rejected(), "<none>");
  EXPECT_NE(rejected().find("onnect"), std::string::npos) << rejected();
  EXPECT_TRUE(logged("[AuthChannel] Token exchange network error: "));
  EXPECT_TRUE(logged("[AuthChannel] Token exchange response: HTTP -1, data=0 bytes, error="));
}

TEST_F(IdpTest, AProviderWhoseCertificateIsNotTrustedIsRefused) {
  FetcherAuthHttpClient untrusting(loop, std::make_unique<CurlHttpClient>());
  AuthChannelSettings settings;
  settings.endpoints = {idp.baseUrl(), idp.baseUrl(), idp.baseUrl()};
  channel =
      std::make_shared<AuthChannel>(AuthChannelServices{loop, logger, untrusting, browser, loopback,
                                                        keychain, [](Task task) { task(); }},
                                    settings);
  call("startGoogleOAuth", {"id", loopbackRedirect(), nullptr, googleOptions()});
  EXPECT_NE(rejected(), "<none>");
  EXPECT_NE(rejected().find("certificate"), std::string::npos) << rejected();
  EXPECT_TRUE(idp.requestsTo("/relay/token").empty());
  channel.reset();
}

std::string claimsToken(const std::string& claims) {
  return oauth::base64UrlNoPadding(R"({"alg":"RS256"})") + "." + oauth::base64UrlNoPadding(claims) +
         ".c2ln";
}

TEST_F(IdpTest, MicrosoftExchangesAFormEncodedBodyAndReadsTheIdTokenClaims) {
  // The claims' Base64 needs padding that the token leaves out, and uses "-" and "_".
  std::string idToken =
      claimsToken(R"({"sub":"ms-1","email":"zoe@contoso.com","name":"Zoë ~~>>??x"})");
  ASSERT_EQ(idToken.find('='), std::string::npos);
  idp.setMicrosoftToken({200, Json{{"id_token", idToken},
                                   {"access_token", "eyJ0eXAi"},
                                   {"refresh_token", "0.AR"},
                                   {"expires_in", 4299}}
                                  .dump()});
  call("startMicrosoftOAuth", {"0000-client", "quibex://auth/microsoft"});
  EXPECT_EQ(resolved(), (Json{{"idToken", idToken},
                              {"accessToken", "eyJ0eXAi"},
                              {"refreshToken", "0.AR"},
                              {"expiresIn", 4299},
                              {"sub", "ms-1"},
                              {"email", "zoe@contoso.com"},
                              {"name", "Zoë ~~>>??x"}}))
      << rejected();
  EXPECT_TRUE(unclaimed.empty());

  auto token = idp.requestsTo("/common/oauth2/v2.0/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  auto authorize = idp.requestsTo("/common/oauth2/v2.0/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // The exact body, in order; the verifier is the one whose challenge the provider saw.
  const std::string& body = token[0].body;
  auto verifierStart = body.find("&code_verifier=") + 15;
  std::string verifier = body.substr(verifierStart, body.find('&', verifierStart) - verifierStart);
  EXPECT_EQ(authorize[0].query["code_challenge"], oauth::codeChallengeS256(verifier));
  EXPECT_EQ(body,
            "client_id=0000-client&grant_type=authorization_code&code=4%2F0Acode%2Bx"
            "&code_verifier=" +
                verifier +
                "&redirect_uri=quibex%3A%2F%2Fauth%2Fmicrosoft"
                "&scope=openid%20email%20profile%20offline_access%20User.Read");
  EXPECT_EQ(body.find("client_secret"), std::string::npos);
}

TEST_F(IdpTest, MicrosoftTokenAnswers) {
  struct Row {
    const char* name;
    Json response;
    Json expected;
    const char* reject;
  } rows[] = {
      // One segment: no claims, but the sign-in still succeeds.
      {"one-segment token",
       {{"id_token", "opaque"}},
       {{"idToken", "opaque"}, {"accessToken", ""}},
       nullptr},
      {"preferred_username stands in for email",
       {{"id_token", claimsToken(R"({"preferred_username":"zoe@live.com","sub":"5"})")}},
       {{"idToken", claimsToken(R"({"preferred_username":"zoe@live.com","sub":"5"})")},
        {"accessToken", ""},
        {"sub", "5"},
        {"email", "zoe@live.com"}},
       nullptr},
      {"error", {{"error", "invalid_client"}}, {}, "Token exchange failed: invalid_client"},
      {"error with description",
       {{"error", "invalid_grant"}, {"error_description", "AADSTS70008: expired"}},
       {},
       "Token exchange failed: AADSTS70008: expired"},
      {"access token only",
       {{"access_token", "a"}},
       {},
       "Token exchange failed: No id_token in response"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    view = std::make_shared<RecordingBridgeWebView>();
    idp.setMicrosoftToken({r.reject ? 400 : 200, r.response.dump()});
    call("startMicrosoftOAuth", {"id", "quibex://auth/microsoft", "openid"});
    if (r.reject) {
      EXPECT_EQ(rejected(), r.reject);
    } else {
      EXPECT_EQ(resolved(), r.expected) << rejected();
    }
  }
}

TEST_F(IdpTest, McpResolvesWithTheCallbackUrlTheListenerCaught) {
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  std::string authUrl = idp.baseUrl() + "/mcp/authorize?response_type=code&state=page-state" +
                        "&redirect_uri=" + oauth::percentEncode(redirect);
  call("startMcpOAuth", {authUrl, redirect});
  EXPECT_EQ(resolved(), redirect + "?code=4%2F0Acode%2Bx&state=page-state") << rejected();
  EXPECT_EQ(browser.visited()[0], authUrl);
  EXPECT_FALSE(channel->hasSignInInProgress());
}

TEST(LoopbackListener, AnswersOnlyGetsOnItsPathAndGivesThemToTheCaller) {
  PosixLoopbackRedirectServer server;
  std::uint16_t port = test::freeLoopbackPort();
  std::mutex mutex;
  std::vector<std::string> received;
  // The caller takes only a redirect with the state it waits for.
  auto listener = server.listen("127.0.0.1", port, "/cb", [&](std::string target) {
    std::lock_guard lock(mutex);
    bool taken = target.find("state=S") != std::string::npos;
    received.push_back(std::move(target));
    return taken;
  });
  ASSERT_TRUE(listener) << listener.error();
  // A second listener cannot have the same port.
  auto second = server.listen("127.0.0.1", port, "/cb", [](std::string) { return true; });
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().empty());

  httplib::Client client("127.0.0.1", port);
  auto forged = client.Get("/cb?code=forged");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
  EXPECT_NE(forged->body.find("Not the sign-in Quibex is waiting for"), std::string::npos);
  auto page = client.Get("/cb?code=a%2Fb&state=S");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("go back to Quibex"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  auto other = client.Get("/favicon.ico");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto posted = client.Post("/cb", "code=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 404);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<std::string>{"/cb?code=forged", "/cb?code=a%2Fb&state=S"}));
  }
  // Once the handle is gone the port is free again.
  listener->reset();
  EXPECT_TRUE(server.listen("127.0.0.1", port, "/cb", [](std::string) { return true; }));
}

TEST(CurlClient, DestroyedMidRequestItReturnsAtOnceAndNeverAnswers) {
  // A peer that takes the connection and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  GlibMainLoop loop;
  bool answered = false;
  {
    FetcherAuthHttpClient client(loop, std::make_unique<CurlHttpClient>());
    AuthHttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/token";
    client.send(request, [&](AuthHttpResult) { answered = true; });
    test::runUntil(
        loop, [] { return false; }, std::chrono::milliseconds(200));
  }
  test::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
  ::close(silent);
}

}  // namespace
}  // namespace quibex
