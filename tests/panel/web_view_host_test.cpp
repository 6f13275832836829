#include "panel/web_view_host.h"

#include "base/origin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "panel/bridge_channels.h"
#include "panel/sidepanel_state.h"

namespace quibex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace WebViewHost;

TEST(WebViewHostScripts, TheBootstrapDefinesThePageContractAndSurvivesApostrophes) {
  std::string script =
      bootstrapScript("linux", {"1.0 'beta'", "7\\8", "en-GB"}, "CAPS();", std::nullopt);
  EXPECT_THAT(script, ::testing::StartsWith("window.__QuibexNativeBridge = true;\n"
                                            "window.__QuibexNativePlatform = 'linux';\n"
                                            "window.__QuibexNativeAppInfo = { version: '1.0 "
                                            "\\'beta\\'', build: '7\\\\8' };\n"
                                            "window.__quibexHostLanguage = 'en-GB';\nCAPS();\n"));
  EXPECT_THAT(script, HasSubstr("window.__QuibexSetRelaySessionSecret = function(secret) {"));
  EXPECT_THAT(script, HasSubstr("typeof window.__QuibexRelayAuthModule !== 'undefined'"));
  EXPECT_THAT(script, Not(HasSubstr("__QuibexPendingRelaySecret = '")));
  EXPECT_THAT(bootstrapScript("linux", {}, "", "s'1\u2028"),
              ::testing::EndsWith("window.__QuibexPendingRelaySecret = 's\\'1\\u2028';"));
}

TEST(WebViewHostScripts, HubInstallEscapesBothValuesAndUsesNullForNoName) {
  std::string with = hubInstallScript("id'1", "Na\nme");
  EXPECT_THAT(with, HasSubstr("window.__quibexPendingHubInstall = { packageId: 'id\\'1', "
                              "packageName: 'Na\\nme' };"));
  EXPECT_THAT(with, HasSubstr("window.__quibexHubInstallFromNative('id\\'1', 'Na\\nme');"));
  EXPECT_THAT(hubInstallScript("x", std::nullopt),
              HasSubstr("window.__quibexHubInstallFromNative('x', null);"));
}

TEST(WebViewHostRules, OnlyTheExactOriginOfTheSidecarIsTrusted) {
  struct Row {
    const char* url;
    bool trusted;
  } rows[] = {
      {"http://127.0.0.1:4100/sidepanel.html", true},
      {"http://127.0.0.1:4100", true},
      {"http://127.0.0.1:4100?x", true},
      {"http://127.0.0.1:4100#y", true},
      {"http://localhost:4100/", false},  // another name can reach another process
      {"http://[::1]:4100/", false},
      {"http://127.0.0.2:4100/", false},
      {"http://127.0.0.1:41000/", false},
      {"http://127.0.0.1:410/", false},
      {"http://127.0.0.1:4100.evil.test/", false},
      {"http://127.0.0.1:4100@evil.test/", false},
      {"http://user@127.0.0.1:4100/", false},
      {"https://127.0.0.1:4100/", false},
      {"blob:http://127.0.0.1:4100/5f1c", false},
      {"data:text/html,<p>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(isDocumentOf(r.url, loopbackOrigin(4100)), r.trusted);
  }
}

TEST(WebViewHostRules, LinksAndFormsElsewhereGoToTheBrowserOrNowhere) {
  using T = NavigationType;
  using D = NavigationDecision;
  const std::string origin = loopbackOrigin(4100);
  struct Row {
    const char* name;
    std::optional<std::string> url;
    NavigationType type;
    std::string method;
    bool hostInitiated;
    NavigationDecision decision;
  } rows[] = {
      {"no address", std::nullopt, T::linkActivated, "GET", false, D::allow},
      {"own page", origin + "/x", T::linkActivated, "GET", false, D::allow},
      {"own form post", origin + "/f", T::formSubmitted, "POST", false, D::allow},
      {"web link", "https://example.org/", T::linkActivated, "GET", false, D::openInBrowser},
      {"web link upper", "HTTP://Example.org/", T::linkActivated, "GET", false, D::openInBrowser},
      {"other port link", "http://127.0.0.1:9999/", T::linkActivated, "GET", false,
       D::openInBrowser},
      {"localhost link", "http://localhost:4100/", T::linkActivated, "GET", false,
       D::openInBrowser},
      {"web form get", "https://example.org/s?q=1", T::formSubmitted, "GET", false,
       D::openInBrowser},
      {"web form post", "https://example.org/", T::formSubmitted, "POST", false, D::refuse},
      {"loopback form post", "http://127.0.0.2:4100/", T::formSubmitted, "POST", false, D::refuse},
      {"resubmitted post", "https://example.org/", T::formResubmitted, "POST", false, D::refuse},
      {"mailto link", "mailto:a@b.c", T::linkActivated, "GET", false, D::refuse},
      {"file link", "file:///etc/passwd", T::linkActivated, "GET", false, D::refuse},
      {"data link", "data:text/html,x", T::linkActivated, "GET", false, D::refuse},
      {"no host", "https:///nohost", T::linkActivated, "GET", false, D::refuse},
      // Judged when the main frame's document answers.
      {"script", "https://example.org/", T::other, "GET", false, D::allow},
      {"frame data", "data:text/html,x", T::other, "GET", false, D::allow},
      {"back", "https://example.org/", T::backForward, "GET", false, D::allow},
      {"host load", "about:blank", T::other, "GET", true, D::allow},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    NavigationAction action{r.url, r.type, true};
    action.method = r.method;
    action.hostInitiated = r.hostInitiated;
    EXPECT_EQ(navigationPolicy(action, origin), r.decision);
  }
}

TEST(WebViewHostRules, TheLocalPageShowsTheCauseAsTextAndOffersRetry) {
  std::string page = unavailablePage("port 3847 is in use <script>alert(1)</script> & \"x\"");
  EXPECT_NE(page.find("port 3847 is in use &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("href=\"" + std::string(retryAddress) + "\""), std::string::npos);
}

TEST(WebViewHostRules, LanguageTagComesFromTheFirstLocaleVariableThatNamesOne) {
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    const char* tag;
  } rows[] = {
      {{}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANGUAGE", "fr_CA:fr"}, {"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "C"}, {"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LC_ALL", "POSIX"}}, "en"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(preferredLanguageTag(fixedEnvironment(r.env)), r.tag);
  }
}

TEST(SidepanelGeometry, SavedSettingsAreBroughtWithinTheLimitsAndTheWorkArea) {
  const Rect work{0, 0, 1440, 875};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    SidepanelState in;
    std::optional<Rect> workArea;
    SidepanelState out;
  } rows[] = {
      {"sane values stay",
       {SidepanelMode::dockedLeft, {10, 20, 500, 600}, 430, false, 0.8, false},
       work,
       {SidepanelMode::dockedLeft, {10, 20, 500, 600}, 430, false, 0.8, false}},
      {"huge width fits the work area", {.dockedWidth = 1e308}, work, {.dockedWidth = 1440}},
      {"tiny width", {.dockedWidth = 3}, work, {.dockedWidth = 320}},
      {"not a number", {.dockedWidth = nan, .opacity = nan}, work, {}},
      {"infinite opacity", {.opacity = inf}, work, {.opacity = 1.0}},
      {"invisible panel", {.opacity = 0}, work, {.opacity = 0.2}},
      {"frame far away comes back",
       {.floatingFrame = {1e6, -1e6, 425, 700}},
       work,
       {.floatingFrame = {1440 - 425, 0, 425, 700}}},
      {"frame larger than the screen",
       {.floatingFrame = {0, 0, 1e9, 1e9}},
       work,
       {.floatingFrame = {0, 0, 1440, 875}}},
      {"no screen known: only the fixed limits",
       {.floatingFrame = {-5000, 0, 100, 100}, .dockedWidth = 1e308},
       std::nullopt,
       {.floatingFrame = {-5000, 0, 320, 400}, .dockedWidth = 10000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.in.withinLimits(r.workArea).encode(), r.out.encode());
  }
}

TEST(SidepanelGeometry, SideSpacePlacementTakesTheLargerSideAndNeverLessThan400) {
  const Rect v{0, 0, 1440, 875};
  struct Row {
    const char* name;
    Rect panel;
    Rect target;
    bool roomy;
    double space;
  } rows[] = {
      {"docked right", {1015, 0, 425, 875}, {0, 0, 1015, 875}, true, 1015},
      {"docked left", {0, 0, 425, 875}, {425, 0, 1015, 875}, true, 1015},
      {"centred: left wins a tie", {500, 0, 440, 875}, {0, 0, 500, 875}, true, 500},
      {"380 free on the left", {380, 0, 1060, 875}, {0, 0, 400, 875}, false, 380},
      {"390 free on the right", {0, 0, 1050, 875}, {1050, 0, 400, 875}, false, 390},
      {"both cramped, right larger", {300, 0, 800, 875}, {1100, 0, 400, 875}, false, 340},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SideSpacePlacement p = sideSpacePlacement(r.panel, v);
    EXPECT_EQ(p.target, r.target);
    EXPECT_EQ(p.roomy, r.roomy);
    EXPECT_EQ(p.space, r.space);
  }
  // A work area that does not start at the origin.
  EXPECT_EQ(dockedFrame(SidepanelMode::dockedRight, {1440, 40, 1920, 1000}, 425),
            (Rect{1440 + 1920 - 425, 40, 425, 1000}));
  EXPECT_EQ(dockedFrame(SidepanelMode::dockedLeft, {1440, 40, 1920, 1000}, 500),
            (Rect{1440, 40, 500, 1000}));
}

TEST(SidepanelGeometry, FlippingBetweenBottomLeftAndTopLeftOrigins) {
  EXPECT_EQ(flipped({0, 0, 100, 875}, 900), (Rect{0, 25, 100, 875}));
  EXPECT_EQ(flipped(flipped({10, 20, 30, 40}, 900), 900), (Rect{10, 20, 30, 40}));
}

TEST(SidepanelStateFile, DataDirectoryPrefersTheLowerCaseVariableThenTheUpperCaseOne) {
  const std::filesystem::path support = "/home/u/.local/share";
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> support;
    std::optional<std::filesystem::path> dir;
  } rows[] = {
      {{{"quibex_DATA_DIR", "/a"}, {"QUIBEX_DATA_DIR", "/b"}}, support, "/a"},
      {{{"quibex_DATA_DIR", ""}, {"QUIBEX_DATA_DIR", "/b"}}, support, "/b"},
      {{}, support, support / "quibex"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir.value_or("<none>").string());
    EXPECT_EQ(sidepanelDataDirectory(fixedEnvironment(r.env), r.support), r.dir);
  }
}

TEST(BridgeSurface, AdvertisesOnlyWhatTheBuildServes) {
  SidepanelChannels none;
  ShellSurface bare = shellSurfaceFor(none);
  std::vector<std::string> names;
  for (const auto& [name, actions] : bare.channels) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("clipboard", "folderPicker", "permissions", "saveFile"));
  EXPECT_EQ(bare.channels["permissions"].count("startVoiceHotkey"), 0u);
  EXPECT_EQ(bare.channels["permissions"].size(), 6u);
  EXPECT_THAT(bare.bareChannels, ElementsAre("openURL", "setBrowserType"));
  EXPECT_THAT(bare.callbacks,
              ElementsAre("__QuibexBridgeReject", "__QuibexBridgeResolve",
                          "__QuibexRelayAuthModule.setRelaySessionSecret", "__QuibexResume",
                          "__QuibexSetRelaySessionSecret", "__quibexHubInstallFromNative"));
  EXPECT_EQ(bare.globals.size(), 8u);

  struct Handler : BridgeMessageHandler {
    void didReceiveScriptMessage(const BridgeMessage&) override {}
  };
  auto h = std::make_shared<Handler>();
  SidepanelChannels all{ExternalChannel{h, {"keychainGet"}},
                        ExternalChannel{h, declaredActions("location")},
                        ExternalChannel{h, declaredActions("whisperSTT")}, nullptr};
  ShellSurface full = shellSurfaceFor(all);
  EXPECT_EQ(full.channels.size(), 7u);
  EXPECT_EQ(full.channels["auth"], std::set<std::string>{"keychainGet"});
  EXPECT_EQ(full.channels["whisperSTT"].size(), 11u);
  EXPECT_THAT(full.callbacks, ::testing::Contains("__whisperKitStreamingUpdate"));
  EXPECT_THAT(full.callbacks, Not(::testing::Contains("__voiceHotkeyStateChange")));
  // A channel handed in without an object is not offered.
  EXPECT_EQ(shellSurfaceFor({ExternalChannel{nullptr, {"keychainGet"}}}).channels.count("auth"),
            0u);
}

}  // namespace
}  // namespace quibex
