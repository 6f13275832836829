#include "shell/url_routing.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace quibex {
namespace {

using Sink = RoutingLogLine::Sink;

TEST(UrlRoutingTest, RoutesEachUrlToItsActionAndLogLines) {
  struct Row {
    const char* url;
    std::optional<HubInstallRequest> install;
    const char* outcomeLine;  // written to both logs after the app-only intake line
  };
  const Row rows[] = {
      {"quibex://hub/install/pkg-1?name=Weather", HubInstallRequest{"pkg-1", "Weather"},
       "[AppDelegate] quibex://hub/install — packageId=pkg-1 name=Weather"},
      {"quibex://hub/install/pkg-1", HubInstallRequest{"pkg-1", std::nullopt},
       "[AppDelegate] quibex://hub/install — packageId=pkg-1 name=nil"},
      // scheme and host in any case
      {"QUIBEX://HUB/install/abc", HubInstallRequest{"abc", std::nullopt},
       "[AppDelegate] quibex://hub/install — packageId=abc name=nil"},
      // further components are ignored; the first "name" item wins, "Name" is not it
      {"quibex://hub/install/abc/extra?Name=X&name=My%20Pkg&name=Y",
       HubInstallRequest{"abc", "My Pkg"},
       "[AppDelegate] quibex://hub/install — packageId=abc name=My Pkg"},
      // "+" is not a space in a query value; an empty name is still a name
      {"quibex://hub/install/a%2Fb?name=a+b", HubInstallRequest{"a/b", "a+b"},
       "[AppDelegate] quibex://hub/install — packageId=a/b name=a+b"},
      {"quibex://hub/install/abc?name=", HubInstallRequest{"abc", ""},
       "[AppDelegate] quibex://hub/install — packageId=abc name="},
      // a "name" item without "=" has no value
      {"quibex://hub/install/abc?name&name=B", HubInstallRequest{"abc", std::nullopt},
       "[AppDelegate] quibex://hub/install — packageId=abc name=nil"},
      {"quibex://hub//install//abc", HubInstallRequest{"abc", std::nullopt},
       "[AppDelegate] quibex://hub/install — packageId=abc name=nil"},
      {"quibex://hub/Install/abc", std::nullopt,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path 'quibex://hub/Install/abc'"},
      {"quibex://hub/install", std::nullopt,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path 'quibex://hub/install'"},
      {"quibex://hub/install/", std::nullopt,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path 'quibex://hub/install/'"},
      {"quibex://other/install/abc", std::nullopt,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path 'quibex://other/install/abc'"},
      {"quibex:hub/install/abc", std::nullopt,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path 'quibex:hub/install/abc'"},
      // the scheme is printed as written
      {"HTTPS://hub/install/abc", std::nullopt,
       "[AppDelegate] routeIncomingURL: ignoring non-quibex scheme 'HTTPS'"},
      {"hub/install/abc", std::nullopt,
       "[AppDelegate] routeIncomingURL: ignoring non-quibex scheme 'nil'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    UrlRouting r;
    r.hubInstalls.push_back({"wrong", "start"});
    r = routeIncomingUrl(row.url);
    std::vector<HubInstallRequest> installs;
    if (row.install) installs.push_back(*row.install);
    EXPECT_EQ(r.hubInstalls, installs);
    std::vector<RoutingLogLine> log = {
        {Sink::app, std::string("[AppDelegate] routeIncomingURL: ") + row.url},
        {Sink::system, row.outcomeLine},
        {Sink::app, row.outcomeLine},
    };
    EXPECT_EQ(r.log, log);
  }
}

// What a link decodes to, and texts that are not URLs at all, reach the logs escaped: a
// line feed cannot forge a line, a NUL or a byte that is not UTF-8 cannot spoil the file.
TEST(UrlRoutingTest, TextFromOutsideIsLoggedEscaped) {
  struct Row {
    const char* name;
    std::string url;
    std::vector<HubInstallRequest> installs;
    std::vector<std::string> appLines;
  };
  const std::string opened = "[AppDelegate] application(_:open:) urls=";
  const Row rows[] = {
      {"line feed in the package id",
       "quibex://hub/install/a%0A%5BAppDelegate%5D%20forged?name=x%0Dy",
       {{"a\n[AppDelegate] forged", "x\ry"}},
       {opened + "quibex://hub/install/a%0A%5BAppDelegate%5D%20forged?name=x%0Dy",
        "[AppDelegate] routeIncomingURL: "
        "quibex://hub/install/a%0A%5BAppDelegate%5D%20forged?name=x%0Dy",
        "[AppDelegate] quibex://hub/install — packageId=a%0A[AppDelegate] forged name=x%0Dy"}},
      {"NUL, DEL and a byte that is not UTF-8",
       "quibex://hub/install/p%00q%7F?name=%FF%C3%A9%25",
       {{std::string("p\0q\x7F", 4), "\xFF\xC3\xA9%"}},
       {opened + "quibex://hub/install/p%00q%7F?name=%FF%C3%A9%25",
        "[AppDelegate] routeIncomingURL: quibex://hub/install/p%00q%7F?name=%FF%C3%A9%25",
        "[AppDelegate] quibex://hub/install — packageId=p%00q%7F name=%FF\xC3\xA9%25"}},
      {"a text that is not a URL",
       "quibex://hub/install/a\nb\xFE",
       {},
       {opened + "quibex://hub/install/a%0Ab%FE",
        "[AppDelegate] application(_:open:) skipping invalid URL 'quibex://hub/install/a%0Ab%FE'"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UrlRouting r = openUrls({row.url});
    EXPECT_EQ(r.hubInstalls, row.installs) << "the install keeps the text exactly";
    EXPECT_EQ(r.linesFor(Sink::app), row.appLines);
    for (const auto& line : r.linesFor(Sink::system))
      EXPECT_NE(std::find(row.appLines.begin(), row.appLines.end(), line), row.appLines.end());
  }
  UrlRouting single = handleGetUrlEvent("quibex://hub/install/%0A");
  EXPECT_EQ(single.linesFor(Sink::app).back(),
            "[AppDelegate] quibex://hub/install — packageId=%0A name=nil");
}

TEST(UrlRoutingTest, GetUrlEventChecksTheTextFirst) {
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("quibex://hub/install/a b"),
        std::optional<std::string_view>("quibex://hub/install/%zz"),
        std::optional<std::string_view>("quibex://hub:port/install/a")}) {
    SCOPED_TRACE(std::string(text.value_or("<missing>")));
    UrlRouting r = handleGetUrlEvent(text);
    EXPECT_TRUE(r.hubInstalls.empty());
    EXPECT_EQ(r.linesFor(Sink::app),
              std::vector<std::string>{"[AppDelegate] handleGetURLEvent: missing or invalid URL"});
    EXPECT_EQ(r.linesFor(Sink::system), r.linesFor(Sink::app));
  }
  UrlRouting ok = handleGetUrlEvent("quibex://hub/install/p?name=N");
  EXPECT_EQ(ok.hubInstalls, (std::vector<HubInstallRequest>{{"p", "N"}}));
  EXPECT_EQ(
      ok.linesFor(Sink::app),
      (std::vector<std::string>{"[AppDelegate] handleGetURLEvent: quibex://hub/install/p?name=N",
                                "[AppDelegate] routeIncomingURL: quibex://hub/install/p?name=N",
                                "[AppDelegate] quibex://hub/install — packageId=p name=N"}));
}

TEST(UrlRoutingTest, SeveralUrlsAreRoutedInOrderEachWithItsLines) {
  UrlRouting r =
      openUrls({"quibex://hub/install/one", "mailto:x@y", "quibex://hub/install/two?name=2"});
  EXPECT_EQ(r.hubInstalls, (std::vector<HubInstallRequest>{{"one", std::nullopt}, {"two", "2"}}));
  EXPECT_EQ(r.linesFor(Sink::app),
            (std::vector<std::string>{
                "[AppDelegate] application(_:open:) urls=quibex://hub/install/one, mailto:x@y, "
                "quibex://hub/install/two?name=2",
                "[AppDelegate] routeIncomingURL: quibex://hub/install/one",
                "[AppDelegate] quibex://hub/install — packageId=one name=nil",
                "[AppDelegate] routeIncomingURL: mailto:x@y",
                "[AppDelegate] routeIncomingURL: ignoring non-quibex scheme 'mailto'",
                "[AppDelegate] routeIncomingURL: quibex://hub/install/two?name=2",
                "[AppDelegate] quibex://hub/install — packageId=two name=2"}));
  RecordingLogger logger;
  r.writeTo(logger);
  EXPECT_EQ(logger.appLines, r.linesFor(Sink::app));
  EXPECT_EQ(logger.systemLines, r.linesFor(Sink::system));
  EXPECT_EQ(logger.systemLines.size(), 4u);
}

TEST(UrlRoutingTest, ASecondLaunchHandsOverOnlyItsQuibexUrls) {
  EXPECT_EQ(quibexUrlArguments({"--headless", "Quibex://hub/install/x", "https://a.b/",
                                "quibex://bad url", "quibex:", "quibex://hub"}),
            (std::vector<std::string>{"Quibex://hub/install/x", "quibex:", "quibex://hub"}));
}

}  // namespace
}  // namespace quibex
