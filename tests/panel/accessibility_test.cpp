#include <gmock/gmock.h>

#include "panel_fixture.h"

namespace quibex {
namespace {

using Outcome = AccessibilityQueryResult::Outcome;
using ::testing::ElementsAre;

using WindowTiling = PanelFixture;

TEST_F(WindowTiling, TheFocusedApplicationQueryDecidesWhetherAccessibilityWorks) {
  struct Row {
    Outcome outcome;
    bool works;
    const char* log;
  } rows[] = {
      {Outcome::success, true, nullptr},
      {Outcome::attributeUnsupported, true, nullptr},
      {Outcome::noValue, true, nullptr},  // nothing focused
      {Outcome::apiDisabled, false, "[AccessibilityService] Stale TCC entry detected"},
      {Outcome::cannotComplete, false, "[AccessibilityService] Stale TCC entry detected"},
      {Outcome::other, false,
       "[AccessibilityService] AX verification returned unexpected error: E"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.outcome));
    log_.systemLines.clear();
    probe_.query = {r.outcome, "E"};
    EXPECT_EQ(accessibility_.verifyAccessibilityWorks(), r.works);
    if (r.log) {
      ASSERT_EQ(log_.systemLines.size(), 1u);
      EXPECT_THAT(log_.systemLines[0], ::testing::StartsWith(r.log));
      EXPECT_THAT(log_.systemLines[0], ::testing::HasSubstr("E"));
    } else {
      EXPECT_TRUE(log_.systemLines.empty());
    }
  }
  probe_.trusted = false;
  probe_.queries = 0;
  EXPECT_FALSE(accessibility_.verifyAccessibilityWorks());
  EXPECT_EQ(probe_.queries, 0);
}

TEST_F(WindowTiling, WithoutWorkingAccessibilityTilingIsRefusedAndTheNudgeShownOnce) {
  probe_.trusted = true;
  probe_.query = {Outcome::apiDisabled, "Disabled"};
  const Rect target{0, 0, 1015, 875};
  EXPECT_FALSE(tiling_.tileWindow("Text Editor", target));
  EXPECT_FALSE(tiling_.tileWindow("Text Editor", target));
  EXPECT_TRUE(dialogs_.alerts.asked.empty()) << "the alert is posted, never shown inline";
  loop_.runUntilIdle();
  ASSERT_EQ(dialogs_.alerts.asked.size(), 1u);
  EXPECT_EQ(dialogs_.alerts.asked[0].messageText, "Accessibility permission needs a refresh");
  EXPECT_THAT(dialogs_.alerts.asked[0].informativeText,
              ::testing::StartsWith("Window tiling stopped working because"));
  EXPECT_THAT(dialogs_.alerts.asked[0].buttons, ElementsAre("Open System Settings", "Not Now"));
  EXPECT_TRUE(logged(log_.appLines,
                     "[WindowTilingService] Accessibility TCC entry is stale \u2014 cannot tile "
                     "Text Editor"));
  dialogs_.alerts.answer(0);
  EXPECT_THAT(workspace_.settingsOpened, ElementsAre(SettingsPane::accessibility));

  // Not trusted at all: the other text, but the run already had its alert.
  probe_.trusted = false;
  EXPECT_FALSE(tiling_.tileWindow("Text Editor", target));
  loop_.runUntilIdle();
  EXPECT_EQ(dialogs_.alerts.asked.size(), 1u);
  EXPECT_TRUE(windows_.requests.empty());
}

TEST_F(WindowTiling, WhereMovesAreWindowManagerRequestsNoAccessibilityIsAskedFor) {
  WindowTilingService ewmh(log_, windows_, screens_, accessibility_, false);
  probe_.trusted = false;  // no accessibility bus at all
  EXPECT_TRUE(ewmh.tileWindow("Text Editor", {100, 0, 1015, 875}));
  loop_.runUntilIdle();
  EXPECT_TRUE(dialogs_.alerts.asked.empty());
  EXPECT_EQ(windows_.window(11)->frame, (Rect{100, 0, 1015, 875}));
}

TEST_F(WindowTiling, TheNotGrantedNudgeKeepsItsLeadingSentence) {
  probe_.trusted = false;
  EXPECT_FALSE(tiling_.tileWindow("Text Editor", {}));
  loop_.runUntilIdle();
  ASSERT_EQ(dialogs_.alerts.asked.size(), 1u);
  EXPECT_EQ(dialogs_.alerts.asked[0].messageText, "Window tiling needs Accessibility permission");
  EXPECT_THAT(dialogs_.alerts.asked[0].informativeText,
              ::testing::StartsWith("quibex positions other apps' windows next to its own"));
  // ... then this desktop's directions, which a user can follow as written.
  EXPECT_THAT(dialogs_.alerts.asked[0].informativeText,
              ::testing::HasSubstr("gsettings set org.gnome.desktop.interface "
                                   "toolkit-accessibility true"));
  EXPECT_THAT(dialogs_.alerts.asked[0].informativeText,
              ::testing::Not(::testing::HasSubstr("System Settings")));
  dialogs_.alerts.answer(1);
  EXPECT_TRUE(workspace_.settingsOpened.empty());
}

TEST_F(WindowTiling, FindsTheFirstApplicationOfThatNameAndMovesItsFirstWindow) {
  RunningApplication twin = editor_;
  twin.pid = 201;
  windows_.apps.push_back({twin, {{12, {0, 0, 10, 10}}}});
  windows_.apps[0].windows.push_back({13, {5, 5, 10, 10}});
  probe_.query = {Outcome::noValue, "NoValue"};  // nothing focused: tiling goes ahead
  EXPECT_TRUE(tiling_.tileWindow("Text Editor", {100, 0, 1015, 875}));
  EXPECT_THAT(windows_.requests, ElementsAre("position 11 100,875", "size 11 1015,875"));
  EXPECT_EQ(windows_.window(11)->frame, (Rect{100, 0, 1015, 875}));
  EXPECT_EQ(windows_.window(12)->frame, (Rect{0, 0, 10, 10}));
  EXPECT_TRUE(logged(log_.appLines, "[WindowTilingService] Text Editor window tiled successfully"));
}

TEST_F(WindowTiling, EachFailureReturnsFalseWithOneLineAndNoAlert) {
  struct Row {
    const char* name;
    std::function<void(SimWindowManager&)> setup;
    const char* app;
    const char* log;
  } rows[] = {
      {"not running", [](SimWindowManager&) {}, "Vivaldi",
       "[WindowTilingService] App not found: Vivaldi"},
      {"running without a window", [](SimWindowManager& w) { w.apps[1].windows.clear(); },
       "Firefox ESR", "[WindowTilingService] No windows found for Firefox ESR (error: 0)"},
      {"window list unreadable", [](SimWindowManager& w) { w.apps[1].listError = "BadWindow"; },
       "Firefox ESR", "[WindowTilingService] No windows found for Firefox ESR (error: BadWindow)"},
      {"move refused", [](SimWindowManager& w) { w.positionError = "BadMatch"; }, "Firefox ESR",
       "[WindowTilingService] Failed to set position for Firefox ESR (error: BadMatch)"},
      {"resize refused", [](SimWindowManager& w) { w.sizeError = "BadValue"; }, "Firefox ESR",
       "[WindowTilingService] Failed to set size for Firefox ESR (error: BadValue)"},
  };
  const auto apps = windows_.apps;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    windows_.apps = apps;
    windows_.positionError.reset();
    windows_.sizeError.reset();
    r.setup(windows_);
    log_.appLines.clear();
    EXPECT_FALSE(tiling_.tileWindow(r.app, {0, 0, 500, 500}));
    ASSERT_FALSE(log_.appLines.empty());
    EXPECT_EQ(log_.appLines.back(), r.log);
    loop_.runUntilIdle();
    EXPECT_TRUE(dialogs_.alerts.asked.empty());
  }
  screens_.screenList.clear();
  EXPECT_FALSE(tiling_.tileWindow("Text Editor", {0, 0, 500, 500}));
}

}  // namespace
}  // namespace quibex
