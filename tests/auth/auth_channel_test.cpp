// AuthChannel on virtual time with the in-memory browser, loopback listener and secret
// store: argument checks, the authorisation URLs, the browser leg (loopback and custom
// scheme redirects, overlap, time-out, start failures) and the keychain actions. The token
// exchanges against a real TLS identity provider are in auth_idp_test.cpp.
#include "auth/auth_channel.h"

#include <gtest/gtest.h>

#include "auth/oauth_support.h"
#include "auth_test_support.h"
#include "base/uuid.h"
#include "base/virtual_main_loop.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/sim/sim_secret_store.h"
#include "platform/sim/sim_web_auth.h"

namespace quibex {
namespace {

using test::envelope;
using test::RecordingAuthHttpClient;
using namespace std::chrono_literals;

const Json kGoogleOptions = {{"callback_scheme", "quibex"},
                             {"token_endpoint", "https://relay.example/api/oauth/token"}};

struct Harness {
  explicit Harness(EnvLookup env = fixedEnvironment({}), AuthChannelSettings settings = {})
      : keychain(store, std::move(env)) {
    channel = std::make_shared<AuthChannel>(
        AuthChannelServices{loop, logger, http, browser, loopback, keychain,
                            [this](Task task) {
                              if (deferKeychain) {
                                keychainTasks.push_back(std::move(task));
                              } else {
                                task();
                              }
                            }},
        std::move(settings));
  }

  void call(const std::string& action, Json args, const std::string& callId = "c1") {
    channel->didReceiveScriptMessage(envelope("auth", action, std::move(args), view, callId));
    loop.runUntilIdle();
  }
  /// The only answer so far: "resolve <json>" or "reject <text>"; "<none>" or "<many>".
  std::string onlyAnswer() const {
    if (view->resolved.size() + view->rejected.size() > 1) return "<many>";
    if (!view->resolved.empty()) return "resolve " + view->resolved[0].second.dump();
    if (!view->rejected.empty()) return "reject " + view->rejected[0].second;
    return "<none>";
  }
  bool logged(const std::string& line) const {
    for (const auto& l : logger.systemLines)
      if (l == line) return true;
    return false;
  }

  VirtualMainLoop loop;
  RecordingLogger logger;
  RecordingAuthHttpClient http{loop};
  SimSystemBrowser browser;
  SimLoopbackRedirectServer loopback;
  SimSecretStore store;
  KeychainHelper keychain;
  bool deferKeychain = false;
  std::vector<Task> keychainTasks;
  std::shared_ptr<RecordingBridgeWebView> view = std::make_shared<RecordingBridgeWebView>();
  std::shared_ptr<AuthChannel> channel;
};

std::vector<std::string> queryNames(const std::string& url) {
  std::vector<std::string> names;
  for (const auto& item : oauth::queryItems(url)) names.push_back(item.name);
  return names;
}

std::string query(const std::string& url, const std::string& name) {
  return oauth::firstQueryValue(oauth::queryItems(url), name).value_or("<absent>");
}

TEST(AuthArguments, EachActionRejectsBadArgumentsBeforeAnythingStarts) {
  Json httpOptions = {{"callback_scheme", "quibex"},
                      {"token_endpoint", "http://relay.example/api/oauth/token"}};
  Json upperOptions = {{"callback_scheme", "quibex"},
                       {"token_endpoint", "HTTPS://relay.example/token"}};
  Json noScheme = {{"callback_scheme", ""}, {"token_endpoint", "https://relay.example/t"}};
  Json noHost = {{"callback_scheme", "quibex"}, {"token_endpoint", "https:/token"}};
  const std::string googleOptions =
      "startGoogleOAuth requires options.callback_scheme and an https options.token_endpoint";
  struct Row {
    const char* action;
    Json args;
    std::string reject;
  } rows[] = {
      {"startGoogleOAuth", Json::array(), "startGoogleOAuth requires clientId and redirectUri"},
      {"startGoogleOAuth", {"id", 5}, "startGoogleOAuth requires clientId and redirectUri"},
      {"startGoogleOAuth", {"id", "quibex://cb"}, googleOptions},
      {"startGoogleOAuth", {"id", "quibex://cb", nullptr, httpOptions}, googleOptions},
      {"startGoogleOAuth", {"id", "quibex://cb", nullptr, upperOptions}, googleOptions},
      {"startGoogleOAuth", {"id", "quibex://cb", nullptr, noScheme}, googleOptions},
      {"startGoogleOAuth", {"id", "quibex://cb", nullptr, noHost}, googleOptions},
      {"startGoogleOAuth", {"id", "quibex://cb", nullptr, "not a map"}, googleOptions},
      {"startMicrosoftOAuth", {"id"}, "startMicrosoftOAuth requires clientId and redirectUri"},
      {"startMicrosoftOAuth",
       {"id", "no scheme here"},
       "Could not derive callback scheme from redirectUri"},
      {"startMicrosoftOAuth",
       {"id", "/just/a/path"},
       "Could not derive callback scheme from redirectUri"},
      {"startMcpOAuth", Json::array(), "startMcpOAuth requires authUrl and redirectUri"},
      {"startMcpOAuth",
       {"https://mcp.example/authorize"},
       "startMcpOAuth requires authUrl and redirectUri"},
      {"startMcpOAuth", {"not a url", "quibex://cb"}, "startMcpOAuth received an invalid authUrl"},
      // Only web pages go to the browser, never a file or another program's scheme.
      {"startMcpOAuth",
       {"file:///etc/passwd", "quibex://cb"},
       "startMcpOAuth received an invalid authUrl"},
      {"startMcpOAuth",
       {"quibex://hub/install/x", "quibex://cb"},
       "startMcpOAuth received an invalid authUrl"},
      {"startMcpOAuth",
       {"https://mcp.example/a", "quibex://cb", "1abc"},
       "MCP OAuth requires a valid callback scheme"},
      {"startMcpOAuth",
       {"https://mcp.example/a", "quibex://cb", "my_app"},
       "MCP OAuth requires a valid callback scheme"},
      {"startMcpOAuth",
       {"https://mcp.example/a", "quibex://cb", 7},
       "MCP OAuth requires a valid callback scheme"},
      {"startMcpOAuth",
       {"https://mcp.example/a", "quibex://cb", nullptr},
       "MCP OAuth requires a valid callback scheme"},
      {"startMcpOAuth",
       {"https://mcp.example/a", "/relative/callback"},
       "MCP OAuth requires a valid callback scheme"},
      {"keychainGet", Json::array(), "keychainGet requires a key"},
      {"keychainGet", {5}, "keychainGet requires a key"},
      {"keychainSet", {"k"}, "keychainSet requires key and value"},
      {"keychainSet", {"k", nullptr}, "keychainSet requires key and value"},
      {"keychainSet", {"k", 3}, "keychainSet requires key and value"},
      {"keychainRemove", Json::array(), "keychainRemove requires a key"},
      {"startAppleOAuth", Json::array(), "Sign in with Apple is not available on Linux"},
      {"deleteEverything", {"k"}, "Unknown auth action: deleteEverything"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.action) + " " + r.args.dump());
    Harness h;
    h.call(r.action, r.args);
    EXPECT_EQ(h.onlyAnswer(), "reject " + r.reject);
    EXPECT_TRUE(h.browser.opened.empty());
    EXPECT_TRUE(h.loopback.history.empty());
    EXPECT_TRUE(h.http.requests.empty());
    EXPECT_TRUE(h.store.calls.empty());
    EXPECT_FALSE(h.channel->hasSignInInProgress());
  }
}

TEST(AuthArguments, AFourthArgumentThatIsNotAMapIsNamedInAWarning) {
  Harness h;
  h.call("startGoogleOAuth", {"id", "quibex://cb", "openid", Json::array({1})});
  EXPECT_TRUE(h.logged(
      "[AuthChannel] Warning: 4th arg exists but is not a dictionary (type: array), ignoring"));
}

TEST(AuthMessages, EnvelopeFailuresUseTheChannelsOwnTexts) {
  struct Row {
    const char* name;
    Json body;
    bool withView;
    const char* log;
    const char* reject;
  } rows[] = {
      {"not a map", Json::array({1}), true, "[AuthChannel] Received non-dictionary message body",
       nullptr},
      {"no callId", Json{{"action", "keychainGet"}}, true, "[AuthChannel] Message missing callId",
       nullptr},
      {"no view", Json{{"callId", "c9"}, {"action", "keychainGet"}}, false,
       "[AuthChannel] Message has no webView for callId=c9", nullptr},
      {"no action", Json{{"callId", "c9"}}, true, nullptr, "Missing 'action' field"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.channel->didReceiveScriptMessage({"auth", r.body, r.withView ? h.view : nullptr});
    h.loop.runUntilIdle();
    if (r.log) {
      EXPECT_TRUE(h.logged(r.log));
    }
    EXPECT_EQ(h.onlyAnswer(), r.reject ? "reject " + std::string(r.reject) : "<none>");
  }
}

TEST(GoogleAuthorizationUrl, QueryItemsComeInOrderForEachOptionSet) {
  const std::vector<std::string> fixed = {
      "client_id", "response_type",  "redirect_uri",         "scope",
      "state",     "code_challenge", "code_challenge_method"};
  struct Row {
    const char* name;
    Json extra;
    std::vector<std::pair<std::string, std::string>> tail;
  } rows[] = {
      {"offline by default", Json::object(), {{"access_type", "offline"}, {"prompt", "consent"}}},
      {"online", {{"online", true}}, {}},
      {"online, choose account",
       {{"online", true}, {"select_account", true}},
       {{"prompt", "select_account"}}},
      // Choosing the account only applies online; offline always asks for consent.
      {"offline ignores select_account",
       {{"select_account", true}},
       {{"access_type", "offline"}, {"prompt", "consent"}}},
      {"incremental, hinted",
       {{"online", true}, {"include_granted_scopes", true}, {"login_hint", "zoë@example.com"}},
       {{"include_granted_scopes", "true"}, {"login_hint", "zoë@example.com"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    Json options = kGoogleOptions;
    options.update(r.extra);
    h.call("startGoogleOAuth", {"id+1 x", "quibex://oauth/google", nullptr, options});
    ASSERT_EQ(h.browser.opened.size(), 1u);
    const std::string& url = h.browser.opened[0];
    EXPECT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << url;
    std::vector<std::string> names = fixed;
    for (const auto& [name, value] : r.tail) names.push_back(name);
    EXPECT_EQ(queryNames(url), names);
    EXPECT_EQ(query(url, "client_id"), "id+1 x");
    EXPECT_NE(url.find("client_id=id%2B1%20x&"), std::string::npos) << url;
    EXPECT_EQ(query(url, "response_type"), "code");
    EXPECT_EQ(query(url, "redirect_uri"), "quibex://oauth/google");
    EXPECT_EQ(query(url, "scope"), "openid email profile");
    EXPECT_TRUE(isCanonicalUuid(query(url, "state"))) << query(url, "state");
    EXPECT_EQ(query(url, "code_challenge").size(), 43u);
    EXPECT_EQ(query(url, "code_challenge_method"), "S256");
    for (const auto& [name, value] : r.tail) EXPECT_EQ(query(url, name), value) << name;
    EXPECT_EQ(h.onlyAnswer(), "<none>");
    EXPECT_TRUE(h.channel->hasSignInInProgress());
  }
}

TEST(GoogleAuthorizationUrl, EachSignInHasItsOwnStateAndChallengeAndTheHostIsASetting) {
  AuthChannelSettings settings;
  settings.endpoints.googleAccounts = "https://127.0.0.1:8443/";
  Harness h(fixedEnvironment({}), settings);
  h.call("startGoogleOAuth", {"id", "quibex://cb", "email", kGoogleOptions}, "a");
  h.call("startGoogleOAuth", {"id", "quibex://cb", "email", kGoogleOptions}, "b");
  ASSERT_EQ(h.browser.opened.size(), 2u);
  EXPECT_EQ(h.browser.opened[0].rfind("https://127.0.0.1:8443/o/oauth2/v2/auth?", 0), 0u);
  EXPECT_EQ(query(h.browser.opened[0], "scope"), "email");
  EXPECT_NE(query(h.browser.opened[0], "state"), query(h.browser.opened[1], "state"));
  EXPECT_NE(query(h.browser.opened[0], "code_challenge"),
            query(h.browser.opened[1], "code_challenge"));
}

TEST(MicrosoftAuthorizationUrl, QueryItemsInOrderWithFreshStateAndNonce) {
  Harness h;
  h.call("startMicrosoftOAuth", {"11111111-2222", "msal11111111://auth"});
  ASSERT_EQ(h.browser.opened.size(), 1u);
  const std::string& url = h.browser.opened[0];
  EXPECT_EQ(url.rfind("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?", 0), 0u);
  EXPECT_EQ(queryNames(url), (std::vector<std::string>{"client_id", "response_type", "redirect_uri",
                                                       "scope", "response_mode", "code_challenge",
                                                       "code_challenge_method", "state", "nonce"}));
  EXPECT_EQ(query(url, "scope"), "openid email profile offline_access User.Read");
  EXPECT_EQ(query(url, "response_mode"), "query");
  EXPECT_TRUE(isCanonicalUuid(query(url, "state")));
  EXPECT_TRUE(isCanonicalUuid(query(url, "nonce")));
  EXPECT_NE(query(url, "state"), query(url, "nonce"));
}

// ---- the browser leg ----

TEST(BrowserLeg, ALoopbackRedirectIsCaughtOnItsPortAndTheListenerClosesAfterwards) {
  Harness h;
  h.call("startGoogleOAuth",
         {"id", "http://127.0.0.1:53682/oauth2callback", nullptr,
          Json{{"callback_scheme", "http"}, {"token_endpoint", "https://relay.example/t"}}});
  ASSERT_EQ(h.loopback.history.size(), 1u);
  EXPECT_EQ(h.loopback.history[0].address, "127.0.0.1");
  EXPECT_EQ(h.loopback.history[0].port, 53682);
  EXPECT_EQ(h.loopback.history[0].path, "/oauth2callback");
  // A custom-scheme URL is not what this sign-in waits for.
  EXPECT_FALSE(h.channel->handleCallbackUrl("http://127.0.0.1:53682/oauth2callback?code=x"));
  std::string state = query(h.browser.opened.at(0), "state");
  ASSERT_TRUE(h.loopback.deliver("/oauth2callback?error=access_denied&state=" + state));
  EXPECT_TRUE(h.loopback.lastTaken);
  h.loop.runUntilIdle();
  EXPECT_EQ(h.onlyAnswer(), "reject No authorization code in callback");
  EXPECT_TRUE(h.loopback.active.empty());
  EXPECT_FALSE(h.channel->hasSignInInProgress());
  EXPECT_TRUE(h.http.requests.empty());
}

TEST(GoogleCallback, ACodeThatIsNotUtf8IsNeverSent) {
  Harness h;
  h.call("startGoogleOAuth",
         {"id", "http://127.0.0.1:53682/cb", nullptr,
          Json{{"callback_scheme", "http"}, {"token_endpoint", "https://relay.example/t"}}});
  ASSERT_EQ(h.browser.opened.size(), 1u);
  std::string state = query(h.browser.opened[0], "state");
  ASSERT_TRUE(h.loopback.deliver("/cb?code=%FF%FE&state=" + state));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.onlyAnswer(), "reject Failed to encode token exchange request");
  EXPECT_TRUE(h.http.requests.empty());
}

TEST(GoogleCallback, LateAnswersAfterTheViewOrTheChannelWentAway) {
  const AuthHttpResponse token{200, R"({"access_token":"a1"})"};
  enum class Gone { viewBeforeToken, channelBeforeToken, viewBeforeProfile };
  struct Row {
    const char* name;
    Gone gone;
    const char* log;
    const char* answer;  // what a still-living view hears, if anything
  } rows[] = {
      {"view gone before the token answer", Gone::viewBeforeToken,
       "[AuthChannel] WebView deallocated during token exchange for callId=c1", nullptr},
      {"channel gone before the token answer", Gone::channelBeforeToken,
       "[AuthChannel] AuthChannel deallocated during token exchange for callId=c1",
       "reject AuthChannel deallocated during token exchange"},
      {"view gone before the profile answer", Gone::viewBeforeProfile,
       "[AuthChannel] WebView deallocated during user info fetch for callId=c1", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.call("startGoogleOAuth", {"id", "quibex://cb", nullptr, kGoogleOptions});
    std::string state = query(h.browser.opened.at(0), "state");
    ASSERT_TRUE(h.channel->handleCallbackUrl("quibex://cb?code=c&state=" + state));
    h.loop.runUntilIdle();
    ASSERT_EQ(h.http.requests.size(), 1u);
    EXPECT_EQ(h.http.requests[0].url, "https://relay.example/api/oauth/token");
    std::weak_ptr<RecordingBridgeWebView> weakView = h.view;
    if (r.gone == Gone::viewBeforeToken) h.view.reset();
    if (r.gone == Gone::channelBeforeToken) h.channel.reset();
    ASSERT_TRUE(h.http.answer(token));
    h.loop.runUntilIdle();
    if (r.gone == Gone::viewBeforeProfile) {
      ASSERT_EQ(h.http.requests.size(), 2u);
      h.view.reset();
      ASSERT_TRUE(h.http.answer(AuthHttpResponse{200, R"({"sub":"1","email":"e"})"}));
      h.loop.runUntilIdle();
    }
    EXPECT_TRUE(h.logged(r.log));
    if (r.answer) {
      EXPECT_EQ(h.onlyAnswer(), r.answer);
      EXPECT_EQ(h.http.requests.size(), 1u);  // no profile request without a channel
    } else {
      EXPECT_TRUE(weakView.expired());
    }
  }
}

TEST(BrowserLeg, RedirectAddressesPickTheListenerOrTheUrlHandler) {
  struct Row {
    const char* redirect;
    bool listens;
    const char* address;
    int port;
    const char* path;
  } rows[] = {
      {"http://127.0.0.1:8000/cb", true, "127.0.0.1", 8000, "/cb"},
      {"http://localhost:8001", true, "127.0.0.1", 8001, "/"},
      {"http://[::1]:8002/a/b", true, "::1", 8002, "/a/b"},
      {"HTTP://LOCALHOST:8003/x", true, "127.0.0.1", 8003, "/x"},
      {"http://127.0.0.1/cb", false, "", 0, ""},        // no port: nothing to listen on
      {"https://127.0.0.1:8004/cb", false, "", 0, ""},  // a listener cannot speak TLS
      {"http://192.168.1.2:8005/cb", false, "", 0, ""},
      {"quibex://oauth/cb", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.redirect);
    Harness h;
    h.call("startMcpOAuth", {"https://mcp.example/authorize", r.redirect, "quibex"});
    ASSERT_EQ(h.loopback.history.size(), r.listens ? 1u : 0u);
    if (r.listens) {
      EXPECT_EQ(h.loopback.history[0].address, r.address);
      EXPECT_EQ(h.loopback.history[0].port, r.port);
      EXPECT_EQ(h.loopback.history[0].path, r.path);
    }
    EXPECT_EQ(h.browser.opened, std::vector<std::string>{"https://mcp.example/authorize"});
  }
}

TEST(BrowserLeg, ACustomSchemeCallbackIsTakenOnlyByTheWaitingSignInAndOnlyOnce) {
  Harness h;
  h.call("startMicrosoftOAuth", {"id", "quibex://auth/microsoft"});
  EXPECT_FALSE(h.channel->handleCallbackUrl("other://auth/microsoft?code=1"));
  EXPECT_FALSE(h.channel->handleCallbackUrl("not a url"));
  std::string state = query(h.browser.opened.at(0), "state");
  // Schemes compare without case, as URL schemes do.
  EXPECT_TRUE(h.channel->handleCallbackUrl("QUIBEX://auth/microsoft?code=1&state=" + state));
  h.loop.runUntilIdle();
  ASSERT_EQ(h.http.requests.size(), 1u) << "the code goes to the token exchange";
  EXPECT_FALSE(h.channel->handleCallbackUrl("quibex://auth/microsoft?code=1&state=" + state));
  for (const auto& line : h.logger.systemLines) EXPECT_EQ(line.find("code=1"), std::string::npos);
}

// A forged or stale redirect (no state, another state), or another link of the same scheme
// (a hub install), does not end the sign-in: it is refused, the wait goes on, and the real
// redirect still completes it.
TEST(BrowserLeg, OnlyTheRedirectTheSignInWaitsForEndsIt) {
  struct Row {
    const char* name;
    const char* redirect;  // the sign-in's redirect URI
    bool loopback;
  };
  const Row flows[] = {
      {"loopback", "http://127.0.0.1:53682/cb", true},
      {"custom scheme", "quibex://oauth/google", false},
  };
  struct Offer {
    const char* name;
    std::string target;  // after the redirect URI's origin (loopback) or whole (custom)
  };
  for (const auto& flow : flows) {
    SCOPED_TRACE(flow.name);
    Harness h;
    Json options = kGoogleOptions;
    if (flow.loopback) options["callback_scheme"] = "http";
    h.call("startGoogleOAuth", {"id", flow.redirect, nullptr, options});
    std::string state = query(h.browser.opened.at(0), "state");
    std::string base = flow.loopback ? "/cb" : "quibex://oauth/google";
    const Offer refused[] = {
        {"no state", base + "?code=forged"},
        {"another state", base + "?code=forged&state=" + state + "x"},
        {"an empty state", base + "?code=forged&state="},
        {"a hub install", "quibex://hub/install/pkg-1?state=" + state},
        {"another path", "quibex://oauth/other?code=forged&state=" + state},
    };
    for (const auto& offer : refused) {
      SCOPED_TRACE(offer.name);
      bool isLoopbackTarget = offer.target.rfind("/", 0) == 0;
      if (flow.loopback && isLoopbackTarget) {
        ASSERT_TRUE(h.loopback.deliver(offer.target));
        EXPECT_FALSE(h.loopback.lastTaken);
      } else {
        EXPECT_FALSE(h.channel->handleCallbackUrl(offer.target));
      }
      h.loop.runUntilIdle();
      EXPECT_TRUE(h.channel->hasSignInInProgress());
      EXPECT_EQ(h.onlyAnswer(), "<none>");
    }
    if (flow.loopback) {
      ASSERT_TRUE(h.loopback.deliver(base + "?code=real&state=" + state));
      EXPECT_TRUE(h.loopback.lastTaken);
    } else {
      EXPECT_TRUE(h.channel->handleCallbackUrl(base + "?code=real&state=" + state));
    }
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.channel->hasSignInInProgress());
    ASSERT_EQ(h.http.requests.size(), 1u);
    EXPECT_NE(h.http.requests[0].body.find("real"), std::string::npos);
  }
  // A sign-in whose page sent no state still takes only its own address.
  Harness h;
  h.call("startMcpOAuth", {"https://mcp.example/authorize", "quibex://mcp/cb"});
  EXPECT_FALSE(h.channel->handleCallbackUrl("quibex://hub/install/pkg-1?name=Weather"));
  EXPECT_FALSE(h.channel->handleCallbackUrl("quibex://mcp/other?code=1"));
  EXPECT_TRUE(h.channel->hasSignInInProgress());
  EXPECT_TRUE(h.channel->handleCallbackUrl("quibex://mcp/cb?code=1"));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.onlyAnswer(), "resolve \"quibex://mcp/cb?code=1\"");
}

TEST(BrowserLeg, AnAbandonedSignInEndsAtItsTimeOutWithACancellationText) {
  AuthChannelSettings settings;
  settings.signInTimeout = 90s;
  Harness h(fixedEnvironment({}), settings);
  h.call("startMcpOAuth", {"https://mcp.example/authorize", "quibex://mcp/cb"});
  h.loop.advance(90s - 1ms);
  EXPECT_EQ(h.onlyAnswer(), "<none>");
  EXPECT_TRUE(h.channel->hasSignInInProgress());
  h.loop.advance(1ms);
  EXPECT_EQ(h.onlyAnswer(),
            "reject Sign-in cancelled: the browser did not come back to Quibex within 90 seconds");
  EXPECT_FALSE(h.channel->hasSignInInProgress());
  EXPECT_EQ(BrowserAuthSession::timeoutText(10min),
            "Sign-in cancelled: the browser did not come back to Quibex within 10 minutes");
  // The way is free for the next sign-in.
  h.call("startMcpOAuth", {"https://mcp.example/authorize", "quibex://mcp/cb"}, "c2");
  EXPECT_TRUE(h.channel->hasSignInInProgress());
}

TEST(BrowserLeg, ASignInThatCannotStartSaysWhy) {
  struct Row {
    const char* name;
    bool browserFails;
    bool portTaken;
    const char* action;
    Json args;
    std::string reject;
  } rows[] = {
      {"mcp, no browser",
       true,
       false,
       "startMcpOAuth",
       {"https://mcp.example/a", "quibex://cb"},
       "Could not start the OAuth sign-in browser"},
      {"mcp, port taken",
       false,
       true,
       "startMcpOAuth",
       {"https://mcp.example/a", "http://127.0.0.1:9/cb"},
       "Could not start the OAuth sign-in browser"},
      {"google, no browser",
       true,
       false,
       "startGoogleOAuth",
       {"id", "quibex://cb", nullptr, kGoogleOptions},
       "Could not open the sign-in page in the browser: no default handler"},
      {"google, port taken",
       false,
       true,
       "startGoogleOAuth",
       {"id", "http://127.0.0.1:9/cb", nullptr, kGoogleOptions},
       "Could not listen for the sign-in redirect on http://127.0.0.1:9/cb: Address already in "
       "use"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    if (r.browserFails) h.browser.failure = "no default handler";
    if (r.portTaken) h.loopback.failure = "Address already in use";
    h.channel->didReceiveScriptMessage(envelope("auth", r.action, r.args, h.view));
    // Never answered from inside the call itself.
    EXPECT_EQ(h.onlyAnswer(), "<none>");
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), "reject " + r.reject);
    EXPECT_FALSE(h.channel->hasSignInInProgress());
  }
}

TEST(BrowserLeg, McpRefusesToOverlapWhileGoogleReplacesTheRunningSignIn) {
  Harness h;
  h.call("startMcpOAuth", {"https://mcp.example/a", "quibex://mcp/cb"}, "mcp1");
  h.call("startMcpOAuth", {"https://mcp.example/b", "quibex://mcp/cb"}, "mcp2");
  ASSERT_EQ(h.view->rejected.size(), 1u);
  EXPECT_EQ(h.view->rejected[0], (std::pair<std::string, std::string>{
                                     "mcp2", "An OAuth sign-in is already in progress"}));
  h.call("startGoogleOAuth", {"id", "quibex://oauth/google", nullptr, kGoogleOptions}, "g1");
  ASSERT_EQ(h.view->rejected.size(), 2u);
  EXPECT_EQ(h.view->rejected[1], (std::pair<std::string, std::string>{
                                     "mcp1", "Sign-in cancelled: another sign-in was started"}));
  EXPECT_EQ(h.browser.opened.size(), 2u);
  EXPECT_TRUE(h.channel->hasSignInInProgress());
  // A callback now goes to the Google sign-in, the only one waiting, when it carries its
  // state.
  EXPECT_FALSE(h.channel->handleCallbackUrl("quibex://oauth/google?code=1&state=x"));
  std::string state = query(h.browser.opened.at(1), "state");
  EXPECT_TRUE(h.channel->handleCallbackUrl("quibex://oauth/google?code=1&state=" + state));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.view->rejected.size(), 2u);
  EXPECT_EQ(h.http.requests.size(), 1u);
  EXPECT_FALSE(h.channel->hasSignInInProgress());
}

TEST(BrowserLeg, McpResolvesWithTheWholeCallbackUrl) {
  struct Row {
    Json args;
    const char* callback;
  } rows[] = {
      {{"https://mcp.example/authorize?state=S", "quibex://mcp/cb"},
       "quibex://mcp/cb?code=a%2Fb&state=S"},
      // A scheme of a letter followed by letters, digits, "+", "." and "-".
      {{"https://mcp.example/authorize", "x+y.z-1://cb", "x+y.z-1"}, "X+Y.Z-1://cb?code=1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.callback);
    Harness h;
    h.call("startMcpOAuth", r.args);
    EXPECT_EQ(h.browser.opened, std::vector<std::string>{r.args[0].get<std::string>()});
    ASSERT_TRUE(h.channel->handleCallbackUrl(r.callback));
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), "resolve " + Json(r.callback).dump());
  }
}

TEST(BrowserLeg, AGoneWebViewOrChannelGetsNoAnswer) {
  Harness h;
  h.call("startMcpOAuth", {"https://mcp.example/a", "http://127.0.0.1:7777/cb"});
  std::weak_ptr<RecordingBridgeWebView> weakView = h.view;
  h.view.reset();
  ASSERT_TRUE(weakView.expired());
  ASSERT_TRUE(h.loopback.deliver("/cb?code=1"));
  h.loop.runUntilIdle();
  EXPECT_TRUE(h.logged("[AuthChannel] WebView deallocated during MCP OAuth flow for callId=c1"));

  // A channel destroyed mid sign-in closes its listener and never answers.
  h.view = std::make_shared<RecordingBridgeWebView>();
  h.call("startMcpOAuth", {"https://mcp.example/a", "http://127.0.0.1:7777/cb"}, "c2");
  ASSERT_EQ(h.loopback.active.size(), 1u);
  h.channel.reset();
  EXPECT_TRUE(h.loopback.active.empty());
  h.loop.advance(1h);
  EXPECT_EQ(h.onlyAnswer(), "<none>");
}

// ---- the keychain ----

TEST(KeychainActions, SetGetReplaceAndRemoveUnderTheDefaultService) {
  using namespace std::string_literals;
  Harness h;
  const std::string withNul = "zoë \xF0\x9F\x94\x91 NUL:\0:end"s;
  struct Step {
    const char* action;
    Json args;
    std::string answer;
  } steps[] = {
      {"keychainGet", {"token"}, "resolve null"},
      {"keychainRemove", {"token"}, "resolve null"},  // never set: not an error
      {"keychainSet", {"token", "first"}, "resolve null"},
      {"keychainSet", {"token", withNul}, "resolve null"},
      {"keychainGet", {"token"}, "resolve " + Json(withNul).dump()},
      {"keychainRemove", {"token"}, "resolve null"},
      {"keychainGet", {"token"}, "resolve null"},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + s.action);
    h.view->resolved.clear();
    h.view->rejected.clear();
    h.call(s.action, s.args, "k" + std::to_string(n++));
    EXPECT_EQ(h.onlyAnswer(), s.answer);
    if (std::string(s.action) == "keychainSet") {
      EXPECT_EQ(h.store.items.size(), 1u);
      EXPECT_TRUE(h.store.items.count({"ai.quibex.quibex", "token"}));
    }
  }
  EXPECT_TRUE(h.store.items.empty());
  for (const auto& line : h.logger.systemLines) EXPECT_EQ(line.find("first"), std::string::npos);
}

TEST(KeychainActions, TheServiceNameComesFromTheEnvironmentOnEveryCall) {
  struct Row {
    const char* name;
    EnvLookup env;
    const char* service;
  } rows[] = {
      {"unset", fixedEnvironment({}), "ai.quibex.quibex"},
      {"set", fixedEnvironment({{"QUIBEX_KEYCHAIN_SERVICE", "ai.quibex.test"}}), "ai.quibex.test"},
      {"empty is used as it is", fixedEnvironment({{"QUIBEX_KEYCHAIN_SERVICE", ""}}), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h(r.env);
    // A value kept under another service is not visible.
    h.store.items[{"elsewhere", "k"}] = "other";
    h.call("keychainGet", {"k"});
    EXPECT_EQ(h.onlyAnswer(), "resolve null");
    h.call("keychainSet", {"k", "v"}, "c2");
    EXPECT_EQ(h.store.items.at({r.service, "k"}), "v");
    EXPECT_EQ(h.store.items.at({"elsewhere", "k"}), "other");
  }
}

TEST(KeychainActions, AFailingStoreKeepsTheOldValueAndSaysSo) {
  Harness h;
  h.store.items[{"ai.quibex.quibex", "k"}] = "old";
  h.store.failure = SecretStoreError{"the keyring is locked"};
  h.call("keychainSet", {"k", "new secret"}, "set");
  h.call("keychainRemove", {"k"}, "remove");
  h.call("keychainGet", {"k"}, "get");
  EXPECT_EQ(h.view->rejected,
            (std::vector<std::pair<std::string, std::string>>{
                {"set", "keychainSet could not store the value: the keyring is locked"},
                {"remove", "keychainRemove could not remove the value: the keyring is locked"}}));
  ASSERT_EQ(h.view->resolved.size(), 1u);
  EXPECT_EQ(h.view->resolved[0], (std::pair<std::string, Json>{"get", nullptr}));
  EXPECT_EQ(h.store.items.at({"ai.quibex.quibex", "k"}), "old");
  EXPECT_TRUE(h.logged("[AuthChannel] keychainSet failed for key=k: the keyring is locked"));
  EXPECT_TRUE(h.logged("[AuthChannel] keychainGet could not read key=k: the keyring is locked"));
  for (const auto& line : h.logger.systemLines)
    EXPECT_EQ(line.find("new secret"), std::string::npos) << line;
}

TEST(KeychainActions, BytesThatAreNotUtf8ReadAsNoValue) {
  Harness h;
  h.store.items[{"ai.quibex.quibex", "k"}] = "\xC3\x28";
  h.call("keychainGet", {"k"});
  EXPECT_EQ(h.onlyAnswer(), "resolve null");
}

TEST(KeychainActions, CallsRunOffTheLoopInOrderAndAnswerOnIt) {
  Harness h;
  h.deferKeychain = true;
  h.call("keychainSet", {"k", "v"}, "a");
  h.call("keychainGet", {"k"}, "b");
  EXPECT_EQ(h.onlyAnswer(), "<none>");
  EXPECT_TRUE(h.store.calls.empty());
  for (auto& task : h.keychainTasks) task();
  EXPECT_EQ(h.onlyAnswer(), "<none>");  // the answers wait for the loop
  h.loop.runUntilIdle();
  EXPECT_EQ(h.view->resolved,
            (std::vector<std::pair<std::string, Json>>{{"a", nullptr}, {"b", "v"}}));
}

}  // namespace
}  // namespace quibex
