// The configured browser's state reported to the sidecar, activation and tab closing,
// over simulated processes and window activation.
#include "shell/browser_connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/shell_fixture.h"

namespace quibex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ShellHost;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The setting wins; without it the user's default browser, where it has an extension.
TEST(BrowserChoice, TheSettingThenTheDefaultBrowserThenFirefox) {
  struct Row {
    std::optional<std::string_view> setting;
    std::optional<std::string> defaultBrowser;
    std::optional<std::string> chosen;  // its type; nullopt: the setting names no such browser
  } rows[] = {
      {std::nullopt, std::nullopt, "firefox"},
      {"", "chromium.desktop", "chromium"},
      {std::nullopt, "com.brave.Browser.desktop", "brave"},
      {std::nullopt, "org.gnome.Epiphany.desktop", "firefox"},  // not a known browser
      {std::nullopt, "opera.desktop", "firefox"},               // no extension for it
      {"edge", "chromium.desktop", "edge"},
      {"safari", std::nullopt, std::nullopt},
      {"Firefox", std::nullopt, std::nullopt},  // type names are lower case
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.setting.value_or("(none)")) + " / " +
                 r.defaultBrowser.value_or("(none)"));
    auto profile = browserProfileFor(r.setting, r.defaultBrowser);
    ASSERT_EQ(profile.has_value(), r.chosen.has_value());
    if (profile) {
      EXPECT_EQ(profile->type, *r.chosen);
      EXPECT_FALSE(profile->extensionPage.empty());
    }
  }
}

TEST(BrowserConnectivity, ReportsAfterEachReadyAndAtEveryStartOrExit) {
  ShellHost h;
  h.launch();
  h.ready();
  h.ready();
  EXPECT_EQ(h.processes.watches, 1);  // one watch per run
  EXPECT_THAT(h.processes.lastNames, ElementsAre("firefox", "firefox-esr", "firefox-bin"));
  EXPECT_EQ(occurrences(h.stdinOfLast(), R"({"running":false,"type":"SAFARI_HOST_STATE"})"), 2u);
  h.processes.set({4242});
  h.loop.runUntilIdle();
  h.processes.set({4242, 4243});  // another Firefox process: no change to report
  h.processes.set({});
  EXPECT_EQ(occurrences(h.stdinOfLast(), R"({"running":true,"type":"SAFARI_HOST_STATE"})"), 1u);
  EXPECT_EQ(occurrences(h.stdinOfLast(), R"({"running":false,"type":"SAFARI_HOST_STATE"})"), 3u);
  EXPECT_THAT(h.log.systemLines,
              Contains("[BrowserProcessObserver] Reported Firefox running=true to relay"));
}

TEST(BrowserConnectivity, ActivatesOnlyARunningBrowser) {
  ShellHost h;
  h.launch();
  h.feed(R"({"type":"ACTIVATE_SAFARI"})");
  EXPECT_TRUE(h.activator.activated.empty());  // never started by this
  EXPECT_THAT(h.log.systemLines,
              Contains("[BrowserActivator] Firefox not running \u2014 cannot activate to wake "
                       "extension"));
  h.processes.pids = {77, 78};
  h.feed(R"({"type":"ACTIVATE_SAFARI"})");
  EXPECT_THAT(h.activator.activated, ElementsAre(std::vector<int>{77, 78}));
  EXPECT_THAT(h.log.systemLines,
              Contains("[BrowserActivator] Brought Firefox to foreground to wake its extension"));
  h.activator.outcome = tl::unexpected(std::string("the browser has no window"));
  h.feed(R"({"type":"ACTIVATE_SAFARI"})");
  EXPECT_THAT(h.log.systemLines, Contains("[BrowserActivator] Could not bring Firefox to the "
                                          "foreground: the browser has no window"));
}

TEST(BrowserConnectivity, ClosingTabsIsLoggedAsUnsupported) {
  ShellHost h;
  h.launch();
  h.feed(R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":["https://a.example/\"q\\"]})");
  EXPECT_THAT(h.log.systemLines, Contains("[BrowserTabCloser] Firefox not running, skipping"));
  h.processes.pids = {9};
  h.feed(R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":["a","b"]})");
  EXPECT_THAT(h.log.systemLines,
              Contains("[BrowserTabCloser] Closing Firefox tabs is not supported on this platform; "
                       "2 pattern(s) ignored"));
  const size_t lines = h.log.systemLines.size();
  h.feed(R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":[]})");
  EXPECT_EQ(h.log.systemLines.size(), lines);  // an empty list does nothing
}

}  // namespace
}  // namespace quibex
