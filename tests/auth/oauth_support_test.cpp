// The pure pieces of the sign-in flows: PKCE, percent-encoding, URL splitting, query
// reading and ID-token claims.
#include "auth/oauth_support.h"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"

namespace quibex::oauth {
namespace {

TEST(Pkce, ChallengeIsTheUrlSafeSha256OfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAre64UrlSafeCharactersAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string v = makeCodeVerifier();
    ASSERT_EQ(v.size(), 64u);
    for (char c : v) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << v;
    }
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PercentEncoding, OnlyUnreservedAsciiStaysAsItIs) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"quibex://cb?x=1&y", "quibex%3A%2F%2Fcb%3Fx%3D1%26y"},
      {"zoë", "zo%C3%AB"},  // letters outside ASCII are encoded as their UTF-8 bytes
      {"%", "%25"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(percentEncode(r.in), r.out);
  }
  EXPECT_EQ(encodeQuery({{"a b", "1"}, {"c", ""}}), "a%20b=1&c=");
}

TEST(UrlSplitting, PartsAndRefusals) {
  struct Row {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    int port;  // -1: none
    const char* path;
    const char* query;  // nullptr: none
  } rows[] = {
      {"https://h.example:8443/a/b?x=1#f", true, "https", "h.example", 8443, "/a/b", "x=1"},
      {"quibex://oauth/cb?code=1", true, "quibex", "oauth", -1, "/cb", "code=1"},
      {"com.example.app:/oauth2redirect", true, "com.example.app", "", -1, "/oauth2redirect",
       nullptr},
      {"http://[::1]:80", true, "http", "::1", 80, "", nullptr},
      {"http://u:p@h:1/", true, "http", "h", 1, "/", nullptr},
      {"", false, "", "", -1, "", nullptr},
      {"has space://x", false, "", "", -1, "", nullptr},
      {"http://h:99999/", false, "", "", -1, "", nullptr},
      {"http://h:8a/", false, "", "", -1, "", nullptr},
      {"http://h/%zz", false, "", "", -1, "", nullptr},
      {"a#b#c", false, "", "", -1, "", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto url = splitUrl(r.text);
    ASSERT_EQ(url.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(url->scheme.value_or("<none>"), r.scheme);
    EXPECT_EQ(url->host, r.host);
    EXPECT_EQ(url->port ? int(*url->port) : -1, r.port);
    EXPECT_EQ(url->path, r.path);
    EXPECT_EQ(url->query.value_or("<none>"), r.query ? r.query : "<none>");
  }
}

TEST(QueryReading, FirstItemWinsAndValuesArePercentDecoded) {
  auto items = queryItems("quibex://cb?code=4%2F0A+b&state&code=second&e=&state=late#frag");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(firstQueryValue(items, "code"), "4/0A+b");       // "+" is not a space here
  EXPECT_EQ(firstQueryValue(items, "state"), std::nullopt);  // the first one has no value
  EXPECT_EQ(firstQueryValue(items, "e"), "");
  EXPECT_EQ(firstQueryValue(items, "missing"), std::nullopt);
  EXPECT_TRUE(queryItems("quibex://cb").empty());
}

TEST(CallbackScheme, Grammar) {
  struct Row {
    const char* scheme;
    bool ok;
  } rows[] = {{"quibex", true},   {"a+b.c-d9", true}, {"Q", true},       {"", false},
              {"1app", false},    {"my_app", false},  {"my app", false}, {"-x", false},
              {"quibex:", false}, {"zoë", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scheme);
    EXPECT_EQ(isValidCallbackScheme(r.scheme), r.ok);
  }
}

std::string segment(const std::string& json) { return base64UrlNoPadding(json); }

TEST(JwtClaims, PayloadsWithAndWithoutPaddingAndWhatGivesNone) {
  // This payload's URL-safe Base64 has both "-" and "_" and needs padding.
  const std::string claims = R"({"sub":"s1","name":"Zoë ~~>>??x"})";
  const std::string body = segment(claims);
  ASSERT_NE(body.find_first_of("-_"), std::string::npos) << body;
  ASSERT_NE(body.size() % 4, 0u);
  std::string padded = body;
  while (padded.size() % 4) padded += '=';
  struct Row {
    std::string name;
    std::string token;
    std::optional<std::string> sub;
  } rows[] = {
      {"no padding", "h." + body + ".sig", "s1"},
      {"padded", "h." + padded + ".sig", "s1"},
      {"no signature", "h." + body, "s1"},
      {"empty pieces are dropped", ".h.." + body, "s1"},
      {"one segment", body, std::nullopt},
      {"empty", "", std::nullopt},
      {"payload not Base64", "h.@@@.s", std::nullopt},
      {"payload an array", "h." + segment("[1,2]") + ".s", std::nullopt},
      {"payload not JSON", "h." + segment("sub=s1") + ".s", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto decoded = decodeJWTClaims(r.token);
    ASSERT_EQ(decoded.has_value(), r.sub.has_value());
    if (r.sub) {
      EXPECT_EQ(getString(*decoded, "sub"), r.sub);
      EXPECT_EQ(getString(*decoded, "name"), "Zoë ~~>>??x");
    }
  }
}

}  // namespace
}  // namespace quibex::oauth
