#include "base/url.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

// The splitter both URL readers (the router, the sign-in flows) stand on.
TEST(Url, SplitsWhatIsAUrlAndRefusesWhatIsNot) {
  struct Row {
    const char* text;
    bool valid;
    const char* scheme;  // nullptr: none
    const char* host;
    const char* port;  // nullptr: none
    const char* path;
    const char* query;  // nullptr: none
  };
  const Row rows[] = {
      {"quibex://hub/install/pkg-7?name=X", true, "quibex", "hub", nullptr, "/install/pkg-7",
       "name=X"},
      {"http://user@[::1]:8080/cb?code=a%20b#frag", true, "http", "::1", "8080", "/cb",
       "code=a%20b"},
      {"http://127.0.0.1:/", true, "http", "127.0.0.1", "", "/", nullptr},
      {"mailto:x@example.com", true, "mailto", "", nullptr, "x@example.com", nullptr},
      {"#only-a-fragment", true, nullptr, "", nullptr, "", nullptr},
      {"", false},
      {"http://h/a b", false},       // a space
      {"http://h/%zz", false},       // a broken escape
      {"http://h/%4", false},        // a cut escape
      {"http://h/#a#b", false},      // two fragments
      {"http://[::1/", false},       // an unclosed bracket
      {"http://[::1]x/", false},     // text after the bracket
      {"http://h:80a/", false},      // a port that is not digits
      {"http://h/\xC3\xA9", false},  // raw non-ASCII
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto parts = splitUrl(r.text);
    ASSERT_EQ(parts.has_value(), r.valid);
    if (!r.valid) continue;
    EXPECT_EQ(parts->scheme, r.scheme ? std::optional<std::string>(r.scheme) : std::nullopt);
    EXPECT_EQ(parts->host, r.host);
    EXPECT_EQ(parts->portText, r.port ? std::optional<std::string>(r.port) : std::nullopt);
    EXPECT_EQ(parts->path, r.path);
    EXPECT_EQ(parts->query, r.query ? std::optional<std::string>(r.query) : std::nullopt);
  }
}

TEST(Url, WebAddressesAreHttpOrHttpsWithAHost) {
  const std::pair<const char*, bool> rows[] = {
      {"https://example.org/", true}, {"HTTP://Example.org", true}, {"http://[::1]:80/", true},
      {"http:example.org", false},    {"https:///nohost", false},   {"ftp://example.org/", false},
      {"mailto:a@b.c", false},        {"http://h/a b", false},      {"httpx://h/", false},
  };
  for (const auto& [text, web] : rows) EXPECT_EQ(isWebAddress(text), web) << text;
}

TEST(Url, QueryItemsAreDecodedAndKeepTheirShape) {
  auto items = splitQueryItems("a=1&b&c=%C3%A9+x&&d=");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].value, "1");
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(items[1].value, std::nullopt);
  EXPECT_EQ(items[2].value, "\xC3\xA9+x");  // "+" stays "+"
  EXPECT_EQ(items[3].name, "");
  EXPECT_EQ(items[4].value, "");
  EXPECT_TRUE(splitQueryItems("").empty());
  EXPECT_EQ(splitQueryItems("a=1&").size(), 2u);
  EXPECT_EQ(percentDecode("100%"), "100%");
}

}  // namespace
}  // namespace quibex
