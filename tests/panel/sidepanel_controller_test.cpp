#include <gmock/gmock.h>

#include "panel_fixture.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using SidepanelController = PanelFixture;

TEST_F(SidepanelController, FirstStartDocksRightAtDefaultWidthOverTheWorkAreasFullHeight) {
  auto& panel = make();
  EXPECT_EQ(panel.state(), SidepanelState{});
  EXPECT_EQ(panel.stateFileURL(), stateFile());
  panel.show();
  auto& w = window();
  EXPECT_EQ(w.frame(), (Rect{1440 - 425, 0, 425, 875}));
  EXPECT_EQ(w.minSize, (Size{320, 875}));  // the height is fixed while docked
  EXPECT_EQ(w.maxSize, (Size{10000, 875}));
  EXPECT_TRUE(w.floatingLevel);
  EXPECT_EQ(w.spec.alpha, 1.0);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.titleBar.dockRight, SidepanelTitleBar::white);
  EXPECT_EQ(w.titleBar.floating, SidepanelTitleBar::dimWhite);
  EXPECT_EQ(w.titleBar.pin, SidepanelTitleBar::systemBlue);
  EXPECT_EQ(w.titleBar.push, SidepanelTitleBar::systemBlue);
  EXPECT_TRUE(panel.isAppActivationObserverRegistered());
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] Window created"));
}

TEST_F(SidepanelController, AStateFileIsReadWholeOrNotAtAll) {
  struct Row {
    const char* name;
    const char* text;
    bool accepted;
  } rows[] = {
      {"complete, keys in another order, an extra key",
       R"({"pushEnabled":false,"opacity":0.9,"alwaysOnTop":false,"dockedWidth":500,)"
       R"("floatingFrame":[[10,20],[600,700]],"mode":"floating","later":1})",
       true},
      {"missing pushEnabled",
       R"({"mode":"floating","floatingFrame":[[10,20],[600,700]],"dockedWidth":500,)"
       R"("alwaysOnTop":false,"opacity":0.9})",
       false},
      {"unknown mode",
       R"({"mode":"docked","floatingFrame":[[10,20],[600,700]],"dockedWidth":500,)"
       R"("alwaysOnTop":false,"opacity":0.9,"pushEnabled":false})",
       false},
      {"frame not nested",
       R"({"mode":"floating","floatingFrame":[10,20,600,700],"dockedWidth":500,)"
       R"("alwaysOnTop":false,"opacity":0.9,"pushEnabled":false})",
       false},
      {"flag as a number",
       R"({"mode":"floating","floatingFrame":[[10,20],[600,700]],"dockedWidth":500,)"
       R"("alwaysOnTop":0,"opacity":0.9,"pushEnabled":false})",
       false},
      {"not JSON", "{mode", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(writeFileDurably(stateFile(), r.text));
    log_.systemLines.clear();
    auto& panel = make();
    if (r.accepted) {
      SidepanelState expected{SidepanelMode::floating, {10, 20, 600, 700}, 500, false, 0.9, false};
      EXPECT_EQ(panel.state(), expected);
      EXPECT_FALSE(logged(log_.systemLines, "Failed to load state"));
    } else {
      EXPECT_EQ(panel.state(), SidepanelState{});
      EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] Failed to load state: "));
    }
  }
}

TEST_F(SidepanelController, SavedStateReadsBackTheSame) {
  auto& panel = make();
  panel.show();
  panel.setMode(SidepanelMode::dockedLeft);
  panel.setAlwaysOnTop(false);
  panel.setPushEnabled(false);
  auto written = SidepanelState::decode(stateText());
  ASSERT_TRUE(written) << stateText();
  EXPECT_EQ(*written, panel.state());
  EXPECT_EQ(written->mode, SidepanelMode::dockedLeft);
  EXPECT_FALSE(window().floatingLevel);
  EXPECT_EQ(window().frame().x, 0);
  // Keys in their fixed order.
  EXPECT_THAT(stateText(), ::testing::StartsWith(R"({"mode":"dockedLeft","floatingFrame":[[100)"));
}

TEST_F(SidepanelController, MovesWithinHalfASecondWriteOnceHalfASecondAfterTheLast) {
  auto& panel = make();
  panel.setMode(SidepanelMode::floating);  // no window yet: only the file is written
  std::string before = stateText();
  panel.show();
  loop_.advance(1s);
  auto& w = window();
  w.userMoves({200, 100, 425, 700});
  loop_.advance(300ms);
  w.userResizes({200, 100, 500, 700});
  loop_.advance(300ms);
  w.userMoves({300, 100, 500, 700});
  loop_.advance(499ms);
  EXPECT_EQ(stateText(), before);
  loop_.advance(1ms);
  EXPECT_EQ(panel.state().floatingFrame, (Rect{300, 100, 500, 700}));
  EXPECT_EQ(SidepanelState::decode(stateText())->floatingFrame, (Rect{300, 100, 500, 700}));
}

TEST_F(SidepanelController, ResizingADockedPanelChangesOnlyItsDockedWidth) {
  ASSERT_TRUE(writeFileDurably(stateFile(), SidepanelState{}.encode()));
  auto& panel = make();
  panel.setMode(SidepanelMode::floating);
  panel.show();
  window().userMoves({250, 150, 425, 700});
  loop_.advance(1s);
  panel.setMode(SidepanelMode::dockedRight);
  loop_.advance(1s);
  window().userResizes({1440 - 600, 0, 600, 875});
  loop_.advance(1s);
  auto saved = SidepanelState::decode(stateText());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dockedWidth, 600);
  EXPECT_EQ(saved->floatingFrame, (Rect{250, 150, 425, 700}));
  // The next show docks at the new width.
  panel.hide();
  panel.show();
  EXPECT_EQ(window().frame(), (Rect{1440 - 600, 0, 600, 875}));
}

TEST_F(SidepanelController, AnUnwritableStateFileIsLoggedAndTheSettingStillApplies) {
  std::filesystem::create_directories(stateFile());  // a folder where the file should be
  auto& panel = make();
  panel.show();
  panel.setAlwaysOnTop(false);
  EXPECT_FALSE(window().floatingLevel);
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] Failed to save state: "));
}

TEST_F(SidepanelController, PushPlacesTheFrontmostOtherApplicationBesideThePanel) {
  auto& panel = make();
  windows_.frontmost = editor_;
  panel.show();
  loop_.advance(150ms);  // push, then the browser re-tile
  // 1015 pixels free on the left: the editor fills them, top edge at the work area's top.
  EXPECT_EQ(windows_.window(11)->frame, (Rect{0, 0, 1015, 875}));
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] Pushed Text Editor window (push mode)"));
  // No default browser is set here and the page has chosen none.
  EXPECT_TRUE(logged(log_.appLines, "[WindowTilingService] App not found: the default browser"));
}

TEST_F(SidepanelController, ACrampedSideStillGetsAPushButNoBrowserTile) {
  auto& panel = make();
  panel.setPushEnabled(false);
  panel.show();
  // Docked right at 1060 wide leaves 380 on the left.
  window().userResizes({380, 0, 1060, 875});
  loop_.advance(1s);
  ASSERT_EQ(panel.state().dockedWidth, 1060);
  windows_.requests.clear();
  windows_.frontmost = editor_;
  panel.setSelectedBrowserApp("Firefox");
  panel.tileBrowserToSidepanel();
  EXPECT_TRUE(windows_.requests.empty());
  panel.setPushEnabled(true);                                     // pushes at once
  EXPECT_EQ(windows_.window(11)->frame, (Rect{0, 0, 400, 875}));  // overlaps the panel
}

TEST_F(SidepanelController, PushFallsBackToTheLastOtherApplicationWhenThisOneIsInFront) {
  auto& panel = make();
  windows_.frontmost = editor_;  // in front before the panel listens
  panel.registerAppTrackingObserver();
  EXPECT_EQ(panel.lastActiveAppName(), "Text Editor");
  windows_.activate(firefox_);
  windows_.activate(self_);
  EXPECT_EQ(panel.lastActiveAppName(), "Firefox ESR");
  // A window that names no application (no class, or already closed) is nobody.
  RunningApplication nameless;
  nameless.pid = 999;
  windows_.activate(nameless);
  EXPECT_EQ(panel.lastActiveAppName(), "Firefox ESR");
  panel.show();
  loop_.advance(150ms);
  EXPECT_TRUE(logged(log_.systemLines, "Pushed Firefox ESR window"));
  EXPECT_EQ(windows_.window(21)->frame, (Rect{0, 0, 1015, 875}));
}

TEST_F(SidepanelController, TheActivationObserverFollowsModeAndPushAndIgnoresThisApplication) {
  auto& panel = make();
  panel.show();
  loop_.advance(1s);
  ASSERT_TRUE(panel.isAppActivationObserverRegistered());
  windows_.requests.clear();

  windows_.activate(self_);
  loop_.advance(1s);
  EXPECT_TRUE(windows_.requests.empty()) << "activating this application never pushes";

  windows_.activate(editor_);
  loop_.advance(299ms);
  EXPECT_TRUE(windows_.requests.empty());
  loop_.advance(1ms);
  EXPECT_FALSE(windows_.requests.empty());

  panel.setMode(SidepanelMode::floating);
  EXPECT_FALSE(panel.isAppActivationObserverRegistered());
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] App activation observer removed"));
  panel.setPushEnabled(false);
  panel.setMode(SidepanelMode::dockedLeft);
  EXPECT_FALSE(panel.isAppActivationObserverRegistered());
  panel.setPushEnabled(true);
  EXPECT_TRUE(panel.isAppActivationObserverRegistered());
}

TEST_F(SidepanelController, TheTitleBarDrivesTheController) {
  auto& panel = make();
  panel.show();
  // The window knows which edge it keeps (a Wayland layer surface anchors to it).
  EXPECT_EQ(window().dock, PanelDock::right);
  window().click(TitleBarButton::dockLeft);
  EXPECT_EQ(window().dock, PanelDock::left);
  window().click(TitleBarButton::floating);
  EXPECT_EQ(window().dock, PanelDock::none);
  EXPECT_EQ(panel.state().mode, SidepanelMode::floating);
  EXPECT_EQ(window().frame(), panel.state().floatingFrame);
  EXPECT_EQ(window().minSize, (Size{320, 400}));
  EXPECT_EQ(window().titleBar.floating, SidepanelTitleBar::white);
  EXPECT_EQ(window().titleBar.dockRight, SidepanelTitleBar::dimWhite);
  window().click(TitleBarButton::pin);
  EXPECT_FALSE(panel.state().alwaysOnTop);
  EXPECT_FALSE(window().floatingLevel);
  EXPECT_EQ(window().titleBar.pin, SidepanelTitleBar::dimWhite);
  window().click(TitleBarButton::push);
  EXPECT_FALSE(panel.state().pushEnabled);
  EXPECT_EQ(window().titleBar.push, SidepanelTitleBar::dimWhite);
  window().click(TitleBarButton::minimize);
  EXPECT_EQ(window().miniaturizes, 1);
  window().click(TitleBarButton::close);
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(window().closed) << "closing only hides";
}

// Where no desktop panel shows the status item, the title bar has a button for its menu;
// it goes when a desktop panel shows the item and comes back when that panel leaves.
TEST_F(SidepanelController, TheTitleBarOffersTheStatusMenuWhileNoDesktopPanelShowsIt) {
  auto& panel = make();
  panel.show();
  EXPECT_FALSE(window().titleBar.menu) << "nothing to open yet";
  int opened = 0;
  panel.offerStatusMenu([&] { ++opened; });
  EXPECT_TRUE(window().titleBar.menu);
  window().click(TitleBarButton::menu);
  EXPECT_EQ(opened, 1);

  panel.statusItemShownByDesktop(true);
  EXPECT_FALSE(window().titleBar.menu);
  window().click(TitleBarButton::menu);  // a click already on its way does nothing
  EXPECT_EQ(opened, 1);

  panel.statusItemShownByDesktop(false);
  EXPECT_TRUE(window().titleBar.menu);
  window().click(TitleBarButton::menu);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(window().titleBar.floating, SidepanelTitleBar::dimWhite) << "the other tints stay";
}

TEST_F(SidepanelController, TheHotkeyTogglesAndHidingKeepsThePage) {
  auto& panel = make();
  panel.registerHotkey();
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] Hotkey registered: Super+Shift+P"));
  ASSERT_TRUE(hotkey_.press());
  ASSERT_EQ(windowFactory_.created.size(), 1u);
  EXPECT_TRUE(window().isVisible());
  ASSERT_TRUE(hotkey_.press());
  EXPECT_FALSE(window().isVisible());
  ASSERT_TRUE(hotkey_.press());
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(windowFactory_.created.size(), 1u);
  EXPECT_EQ(webViewFactory_.created.size(), 1u);
  EXPECT_EQ(view().loads.size(), 1u);
  // Whoever follows the panel (the menu) hears of every toggle; a minimised panel counts
  // as hidden, so the key brings it back first.
  std::vector<bool> told;
  panel.onVisibilityChanged = [&](bool shown) { told.push_back(shown); };
  window().click(TitleBarButton::minimize);
  EXPECT_FALSE(panel.isShown());
  ASSERT_TRUE(hotkey_.press());
  EXPECT_TRUE(window().isVisible());
  ASSERT_TRUE(hotkey_.press());
  EXPECT_FALSE(window().isVisible());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  panel.unregisterHotkey();
  EXPECT_FALSE(hotkey_.press());

  hotkey_.grabError = "BadAccess";
  panel.registerHotkey();
  EXPECT_FALSE(panel.isHotkeyRegistered());
  EXPECT_TRUE(logged(log_.systemLines, "Hotkey not registered (Super+Shift+P): BadAccess"));
}

TEST_F(SidepanelController, WithoutAnyScreenTheDockedFrameIsTheFloatingFrameAndNothingIsPushed) {
  screens_.screenList.clear();
  auto& panel = make();
  windows_.frontmost = editor_;
  panel.show();
  window().onScreen = false;
  loop_.advance(1s);
  EXPECT_EQ(window().frame(), panel.state().floatingFrame);
  EXPECT_TRUE(windows_.requests.empty());
}

TEST_F(SidepanelController, DestroyRemovesEveryHandlerAndClosesEverything) {
  auto& panel = make();
  panel.registerHotkey();
  panel.registerAppTrackingObserver();
  panel.show();
  auto view = webViewFactory_.created.back();
  EXPECT_FALSE(view->handlers.empty());
  panel.destroy();
  EXPECT_TRUE(view->handlers.empty());
  EXPECT_TRUE(view->closed);
  EXPECT_EQ(panel.window(), nullptr);
  EXPECT_FALSE(hotkey_.press());
  EXPECT_FALSE(windows_.activationHandler);
  loop_.advance(10s);  // nothing scheduled earlier touches the gone window
}

// ---- the web view host ----

TEST_F(SidepanelController, LoadsRetryTenTimesOneSecondApartOnlyForNetworkFailures) {
  auto& panel = make();
  panel.show();
  auto& v = view();
  ASSERT_EQ(v.loads.size(), 1u);
  EXPECT_EQ(v.loads[0].first, "http://127.0.0.1:4100/sidepanel.html");
  EXPECT_EQ(v.loads[0].second, std::chrono::seconds(60));
  for (int attempt = 1; attempt <= 10; ++attempt) {
    v.failProvisional(NavigationError::Failure::cannotConnectToHost, -1004);
    loop_.advance(999ms);
    EXPECT_EQ(v.loads.size(), static_cast<size_t>(attempt));
    loop_.advance(1ms);
    EXPECT_EQ(v.loads.size(), static_cast<size_t>(attempt + 1));
  }
  EXPECT_TRUE(
      logged(log_.systemLines, "[SidepanelWindow] \U0001F504 Retrying in 1.0s (attempt 10/10)"));
  v.failProvisional(NavigationError::Failure::cannotConnectToHost, -1004);
  loop_.advance(5s);
  EXPECT_EQ(v.loads.size(), 11u);  // the eleventh failure is not retried
  EXPECT_EQ(log_.systemLines.back(),
            "[SidepanelWindow] \u274C Max retries reached (10), giving up");

  // A later load that works resets the count; other errors are never retried.
  panel.loadUI(false);
  v.finishLoad();
  EXPECT_EQ(panel.retryCount(), 0);
  v.failProvisional(NavigationError::Failure::none, 42);
  loop_.advance(5s);
  EXPECT_EQ(v.loads.size(), 12u);
}

TEST_F(SidepanelController, ASuccessAfterThreeRetriesGivesALaterOutageTenAgain) {
  auto& panel = make();
  panel.show();
  auto& v = view();
  for (int i = 0; i < 3; ++i) {
    v.failProvisional(NavigationError::Failure::timedOut);
    loop_.advance(1s);
  }
  EXPECT_EQ(panel.retryCount(), 3);
  v.finishLoad();
  EXPECT_EQ(panel.retryCount(), 0);
  for (int i = 0; i < 10; ++i) {
    v.failProvisional(NavigationError::Failure::networkConnectionLost);
    loop_.advance(1s);
  }
  EXPECT_EQ(v.loads.size(), 14u);
  // A crashed content process reloads at once, without counting.
  v.terminateContentProcess();
  EXPECT_EQ(v.loads.size(), 15u);
  EXPECT_EQ(panel.retryCount(), 10);
}

TEST_F(SidepanelController, ClearingTheCacheLoadsOnlyAfterTheStoreIsCleared) {
  auto& panel = make();
  panel.show();
  panel.loadUI(true);
  EXPECT_EQ(view().loads.size(), 1u);
  ASSERT_EQ(view().pendingCacheClears.size(), 1u);
  view().pendingCacheClears[0]();
  EXPECT_EQ(view().loads.size(), 2u);
  EXPECT_EQ(
      log_.systemLines.back(),
      "[SidepanelWindow] Loading UI from http://127.0.0.1:4100/sidepanel.html (cache cleared)");
}

TEST_F(SidepanelController, OnlyServedChannelsAreRegisteredAndOnlyTheLocalInterfaceIsHeard) {
  struct Served : BridgeMessageHandler {
    void didReceiveScriptMessage(const BridgeMessage& m) override { seen.push_back(m.channel); }
    std::vector<std::string> seen;
  };
  auto location = std::make_shared<Served>();
  auto& panel = make({.location = ExternalChannel{location, declaredActions("location")}});
  showLoaded();
  EXPECT_THAT(panel.registeredHandlerNames(),
              ElementsAre("saveFile", "folderPicker", "permissions", "clipboard", "location",
                          "openURL", "setBrowserType"));
  auto& v = view();
  EXPECT_TRUE(v.post("location", {{"callId", "l1"}, {"action", "checkPermission"}}));
  EXPECT_THAT(location->seen, ElementsAre("location"));
  EXPECT_TRUE(v.post("permissions", {{"callId", "p1"}, {"action", "startVoiceHotkey"}}));
  ASSERT_EQ(v.page.rejected.size(), 1u);  // no hold-to-talk in this build
  EXPECT_EQ(v.page.rejected[0].second, "Unknown permissions action: startVoiceHotkey");

  // A page from anywhere else is not heard: not another host, not another port.
  for (const char* url : {"https://example.org/", "http://127.0.0.1:4101/sidepanel.html",
                          "http://127.0.0.2:4100/sidepanel.html"}) {
    SCOPED_TRACE(url);
    v.shownUrl = url;
    log_.systemLines.clear();
    EXPECT_TRUE(v.post("location", {{"callId", "l2"}, {"action", "checkPermission"}}));
    EXPECT_EQ(location->seen.size(), 1u);
    EXPECT_THAT(log_.systemLines.back(), HasSubstr("Dropped a message on location from"));
  }
  // Another name for the loopback can be answered by another process.
  v.shownUrl = "http://localhost:4100/other.html";
  v.post("location", {{"callId", "l3"}, {"action", "checkPermission"}});
  EXPECT_EQ(location->seen.size(), 1u);
  v.shownUrl = "http://127.0.0.1:4100/other.html";
  v.post("location", {{"callId", "l4"}, {"action", "checkPermission"}});
  EXPECT_EQ(location->seen.size(), 2u);
}

TEST_F(SidepanelController, TheBootstrapParksTheManagersSecretAndInjectionsAccumulate) {
  managerSecret_ = "from-manager";
  auto& panel = make();
  panel.show();
  auto& v = view();
  ASSERT_EQ(v.userScripts.size(), 1u);
  EXPECT_THAT(v.userScripts[0], HasSubstr("window.__QuibexNativePlatform = 'linux';"));
  EXPECT_THAT(v.userScripts[0], HasSubstr("window.__QuibexNativeCapabilities = {};"));
  EXPECT_THAT(v.userScripts[0], HasSubstr("window.__QuibexPendingRelaySecret = 'from-manager';"));
  EXPECT_TRUE(logged(log_.appLines, "relay secret present, parked at document start"));

  const std::string hostile = "a'b\\c\nd";
  panel.injectRelaySessionSecret(hostile);
  ASSERT_EQ(v.userScripts.size(), 2u);
  EXPECT_EQ(v.userScripts[1], "window.__QuibexPendingRelaySecret = 'a\\'b\\\\c\\nd';");
  ASSERT_EQ(v.page.scripts.size(), 1u);
  EXPECT_THAT(v.page.scripts[0],
              HasSubstr("window.__QuibexSetRelaySessionSecret('a\\'b\\\\c\\nd');"));

  // Before any window the secret waits for the bootstrap of the next window.
  managerSecret_.reset();
  panel.destroy();
  auto& later = make();
  later.injectRelaySessionSecret("s2");
  EXPECT_TRUE(logged(log_.appLines, "[Sidepanel] injectRelaySessionSecret: webView=nil"));
  later.show();
  EXPECT_THAT(view().userScripts[0], HasSubstr("window.__QuibexPendingRelaySecret = 's2';"));
}

TEST_F(SidepanelController, AHubInstallShowsAHiddenPanelFirstAndLogsWhatThePageDid) {
  auto& panel = make();
  panel.triggerHubInstall("pkg'1", std::nullopt);
  ASSERT_EQ(windowFactory_.created.size(), 1u);
  EXPECT_TRUE(window().isVisible());
  auto& v = view();
  // A link that started the application comes before the page: it waits for the page.
  EXPECT_TRUE(v.page.scripts.empty());
  v.finishLoad();
  ASSERT_EQ(v.page.scripts.size(), 1u);
  EXPECT_THAT(v.page.scripts[0], HasSubstr("packageId: 'pkg\\'1', packageName: null"));
  EXPECT_TRUE(
      logged(log_.appLines, "[Sidepanel] triggerHubInstall(packageId=pkg\\'1, name=<nil>)"));
  EXPECT_TRUE(logged(log_.appLines, "JS evaluated successfully, result=null"));

  v.nextResult = tl::unexpected(std::string("ReferenceError"));
  panel.hide();
  panel.triggerHubInstall("p2", "Name");
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(logged(log_.appLines, "[Sidepanel] triggerHubInstall JS error: ReferenceError"));
}

TEST_F(SidepanelController, ExternalLinksGoToTheBrowserAndNeverToASecondWebView) {
  auto& panel = make();
  showLoaded();
  NavigationAction click{"https://example.org/a", NavigationType::linkActivated, true};
  EXPECT_FALSE(panel.allowNavigation(click));
  NavigationAction scripted{"https://example.org/b", NavigationType::other, true};
  EXPECT_TRUE(panel.allowNavigation(scripted));
  NavigationAction blank{"https://example.org/c", NavigationType::linkActivated, false};
  panel.createWebView(blank);
  EXPECT_EQ(webViewFactory_.created.size(), 1u);
  // No default browser is known and the page has chosen none: both links go to the
  // default handler, untiled.
  EXPECT_THAT(workspace_.openedWithDefault,
              ElementsAre("https://example.org/a", "https://example.org/c"));
  EXPECT_TRUE(logged(log_.systemLines,
                     "[SidepanelWindow] the default browser not found at (no desktop file for "
                     "Linux), using default browser"));
}

TEST_F(SidepanelController, WithoutADefaultBrowserTheUserIsToldTheLinkWentNowhere) {
  auto& panel = make();
  showLoaded();
  workspace_.defaultBrowser = false;
  EXPECT_FALSE(
      panel.allowNavigation({"https://example.org/a", NavigationType::linkActivated, true}));
  ASSERT_EQ(dialogs_.alerts.asked.size(), 1u);
  EXPECT_EQ(dialogs_.alerts.asked[0].messageText, "No browser to open the link");
  EXPECT_THAT(dialogs_.alerts.asked[0].informativeText, HasSubstr("https://example.org/a"));
}

// Until the page chooses, links go to the user's default browser, tiled, whether or not it is
// one of the browsers the page can name.
TEST_F(SidepanelController, LinksGoToTheUsersDefaultBrowserUntilThePageChooses) {
  workspace_.installed["org.gnome.Epiphany.desktop"] =
      "/usr/share/applications/org.gnome.Epiphany.desktop";
  struct Row {
    const char* defaultBrowser;
    const char* selected;
    const char* opensWith;
  } rows[] = {
      {"firefox-esr.desktop", "Firefox", "/usr/share/applications/firefox-esr.desktop"},
      {"org.gnome.Epiphany.desktop", "the default browser",
       "/usr/share/applications/org.gnome.Epiphany.desktop"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.defaultBrowser);
    workspace_.defaultBrowserDesktopId = r.defaultBrowser;
    workspace_.openedWithApplication.clear();
    auto& panel = make();
    EXPECT_EQ(panel.selectedBrowserApp(), r.selected);
    panel.show();
    panel.openURLInBrowserTiled("https://example.org/z");
    ASSERT_EQ(workspace_.openedWithApplication.size(), 1u);
    EXPECT_EQ(workspace_.openedWithApplication[0].applicationPath, r.opensWith);
  }
}

TEST_F(SidepanelController, AChosenBrowserOpensTheLinkAndIsTiledBesideThePanel) {
  auto& panel = make();
  showLoaded();
  EXPECT_TRUE(view().post("setBrowserType", "Chrome"));
  EXPECT_EQ(panel.selectedBrowserApp(), "the default browser");
  EXPECT_TRUE(logged(log_.systemLines, "WARNING: Rejected invalid browser type: Chrome"));
  view().post("setBrowserType", "firefox");
  EXPECT_EQ(panel.selectedBrowserApp(), "Firefox");

  view().post("openURL", "https://example.org/x");
  EXPECT_TRUE(logged(log_.systemLines, "Tiling Firefox to LEFT of sidepanel (space: 1015.0)"));
  ASSERT_EQ(workspace_.openedWithApplication.size(), 1u);
  auto& open = workspace_.openedWithApplication[0];
  EXPECT_EQ(open.url, "https://example.org/x");
  EXPECT_EQ(open.applicationPath, "/usr/share/applications/firefox-esr.desktop");
  open.done("Firefox ESR", std::nullopt);
  loop_.advance(299ms);
  EXPECT_NE(windows_.window(21)->frame, (Rect{0, 0, 1015, 875}));
  loop_.advance(1ms);
  // "Firefox" finds the running "Firefox ESR" through its desktop file.
  EXPECT_EQ(windows_.window(21)->frame, (Rect{0, 0, 1015, 875}));

  // A launch error falls back to the default handler.
  panel.openURLInBrowserTiled("https://example.org/y");
  workspace_.openedWithApplication[1].done(std::nullopt, "no such program");
  EXPECT_THAT(workspace_.openedWithDefault, Contains("https://example.org/y"));
  EXPECT_TRUE(
      logged(log_.systemLines, "[SidepanelWindow] Failed to open Firefox: no such program"));
}

TEST_F(SidepanelController, OnlyTheSidecarsPageGetsTheMicrophoneAndFileInputsUseAFreeDialog) {
  auto& panel = make();
  EXPECT_TRUE(panel.allowMediaCapture("http://127.0.0.1:4100"));
  EXPECT_TRUE(panel.allowMediaCapture("http://127.0.0.1:4100/sidepanel.html"));
  for (const char* other : {"http://localhost:4100", "http://127.0.0.1:4101", "", "about:blank"})
    EXPECT_FALSE(panel.allowMediaCapture(other)) << other;
  EXPECT_FALSE(panel.allowMediaCapture("http://127.0.0.2:4100/"));
  EXPECT_EQ(log_.systemLines.back(),
            "[SidepanelWindow] Denied media capture for untrusted origin: http://127.0.0.2:4100/");
  std::optional<std::vector<std::string>> chosen{{"<unset>"}};
  panel.runOpenPanel({true, false}, [&](auto paths) { chosen = paths; });
  ASSERT_EQ(dialogs_.opens.size(), 1u);
  EXPECT_EQ(dialogs_.opens[0].request, (OpenDialogRequest{true, false, true}));
  dialogs_.opens[0].done(std::nullopt);
  EXPECT_FALSE(chosen);
}

TEST_F(SidepanelController, APreparedWindowWaitsHiddenAndLoadsTheInterfaceOnTheFirstShow) {
  auto& panel = make();
  panel.prepareWindow();
  ASSERT_EQ(windowFactory_.created.size(), 1u);
  EXPECT_FALSE(window().isVisible());
  auto& v = view();
  ASSERT_EQ(v.loads.size(), 1u);
  EXPECT_EQ(v.loads[0].first, "about:blank");
  v.finishLoad();
  v.post("permissions", {{"callId", "p"}, {"action", "getStatus"}});
  EXPECT_TRUE(v.page.resolved.empty()) << "about:blank is not the interface";
  // READY: the port and the secret, then the first show loads the interface once.
  panel.setPort(4300);
  panel.injectRelaySessionSecret("s3");
  EXPECT_EQ(v.loads.size(), 1u);
  panel.show();
  ASSERT_EQ(v.loads.size(), 2u);
  EXPECT_EQ(v.loads[1].first, "http://127.0.0.1:4300/sidepanel.html");
  EXPECT_EQ(v.userScripts.back(), "window.__QuibexPendingRelaySecret = 's3';");
  panel.hide();
  panel.show();
  EXPECT_EQ(v.loads.size(), 2u);
  EXPECT_EQ(windowFactory_.created.size(), 1u);
}

TEST_F(SidepanelController, ANewPortReloadsAShownPage) {
  auto& panel = make();
  showLoaded();
  panel.setPort(4100);
  EXPECT_EQ(view().loads.size(), 1u);
  panel.setPort(4200);
  ASSERT_EQ(view().loads.size(), 2u);
  EXPECT_EQ(view().loads[1].first, "http://127.0.0.1:4200/sidepanel.html");
  panel.resumePage();
  EXPECT_EQ(view().page.scripts.back(), "window.__QuibexResume?.()");
}

TEST_F(SidepanelController, NothingIsLoadedFromThePortUntilAReadyOfThisLaunchNamesIt) {
  auto& panel = make();
  panel.sidecarStopped();  // as after a stop: the next READY has not come
  panel.show();
  auto& v = view();
  EXPECT_EQ(v.trustedOrigin, "http://127.0.0.1:4100");
  ASSERT_EQ(v.loads.size(), 1u);
  EXPECT_EQ(v.loads[0].first, "about:blank");
  // Whatever answers on the port now is not known to be ours: no retries, no reloads.
  v.failProvisional(NavigationError::Failure::cannotConnectToHost);
  v.terminateContentProcess();
  loop_.advance(std::chrono::seconds(30));
  EXPECT_EQ(v.loads.size(), 1u);
  EXPECT_TRUE(
      logged(log_.systemLines, "Not loading the interface: the sidecar has not said READY"));
  // READY: the interface is loaded from the port it names.
  panel.setPort(4100);
  ASSERT_EQ(v.loads.size(), 2u);
  EXPECT_EQ(v.loads[1].first, "http://127.0.0.1:4100/sidepanel.html");
}

TEST_F(SidepanelController, ASidecarThatCannotStartIsExplainedOnALocalPageWithRetry) {
  auto& panel = make();
  int retries = 0;
  panel.onRetrySidecar = [&] { ++retries; };
  panel.sidecarStopped();
  panel.showUnavailable("port 4100 is in use by another program");
  auto& v = view();
  EXPECT_TRUE(window().isVisible());
  ASSERT_EQ(v.localPages.size(), 1u);
  EXPECT_THAT(v.localPages[0], HasSubstr("port 4100 is in use by another program"));
  EXPECT_TRUE(v.loads.empty());  // nothing from the port
  // The page's Retry button.
  NavigationAction retry{std::string(WebViewHost::retryAddress), NavigationType::linkActivated,
                         true};
  EXPECT_FALSE(panel.allowNavigation(retry));
  EXPECT_EQ(retries, 1);
  // A later show keeps the explanation; READY brings the interface.
  panel.hide();
  panel.show();
  EXPECT_TRUE(v.loads.empty());
  panel.setPort(4100);
  ASSERT_EQ(v.loads.size(), 1u);
  EXPECT_EQ(v.loads[0].first, "http://127.0.0.1:4100/sidepanel.html");
}

TEST_F(SidepanelController, TheMainFrameShowsOnlyTheSidecarsOrigin) {
  auto& panel = make();
  showLoaded();
  auto& v = view();
  EXPECT_TRUE(panel.allowMainFrameDocument("http://127.0.0.1:4100/other.html", false));
  EXPECT_TRUE(panel.allowMainFrameDocument("about:blank", true));
  struct Row {
    const char* url;
    bool toBrowser;
  } rows[] = {
      {"http://127.0.0.1:4101/", true},  // a redirect or a script to another port
      {"http://localhost:4100/", true}, {"http://[::1]:4100/", true},
      {"https://example.org/", true},   {"blob:http://127.0.0.1:4100/1f2e", false},
      {"data:text/html,x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    workspace_.openedWithDefault.clear();
    EXPECT_FALSE(panel.allowMainFrameDocument(r.url, false));
    EXPECT_EQ(workspace_.openedWithDefault.size(), r.toBrowser ? 1u : 0u);
  }
  // A document that got in anyway (a blank page a script opened) is replaced.
  size_t loads = v.loads.size();
  panel.didCommitUntrustedDocument("about:blank");
  ASSERT_EQ(v.loads.size(), loads + 1);
  EXPECT_EQ(v.loads.back().first, "http://127.0.0.1:4100/sidepanel.html");
}

TEST_F(SidepanelController, AnOutOfRangeWidthInTheFileIsClampedAndWrittenBack) {
  ASSERT_TRUE(writeFileDurably(stateFile(), SidepanelState{.dockedWidth = 1e308}.encode()));
  auto& panel = make();
  EXPECT_EQ(panel.state().dockedWidth, 1440);
  auto saved = SidepanelState::decode(stateText());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dockedWidth, 1440);
  panel.show();
  // Docked right, the panel starts at the work area's left edge and ends at its right.
  EXPECT_EQ(window().frame(), (Rect{0, 0, 1440, 875}));
}

}  // namespace
}  // namespace quibex
