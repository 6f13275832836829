// The status menu's behaviour over a simulated sidecar: what it shows as the manager's
// state changes, the 3-second refresh while it is open, and its actions.
#include "shell/status_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/shell_fixture.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ShellHost;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

const char* kStorage =
    R"({"total":{"sizeBytes":1536},"threads":{"activeCount":2},"attachments":{"count":1},"skills":{"count":0}})";

TEST(StatusMenu, FollowsTheServerManagerFromLaunchToReady) {
  ShellHost h;
  // The first delivery of the subscriptions: not running yet, no sync status.
  EXPECT_EQ(h.title(menu_id::serverStatus), "Status: Stopped");
  EXPECT_EQ(h.title(menu_id::mode), "Mode: Offline");
  EXPECT_EQ(h.title(menu_id::syncStatus), "Sync: Not connected");
  EXPECT_EQ(h.title(menu_id::wolStatus), "Wake-on-LAN: Disabled");  // the check ran
  h.launch();
  EXPECT_EQ(h.title(menu_id::serverStatus), "Status: Running on port 3847 (HTTPS: 3848)");
  // The sidecar took other ports: the line follows READY, and the browser list is asked
  // there.
  h.ready(45001);
  EXPECT_EQ(h.title(menu_id::serverStatus), "Status: Running on port 45001 (HTTPS: 45002)");
  ASSERT_EQ(h.http.requests.size(), 1u);
  EXPECT_EQ(h.http.requests[0].url, "http://127.0.0.1:45001/api/browsers");
  EXPECT_THAT(h.stdinOfLast(),
              HasSubstr("{\"type\":\"GET_STATUS\"}\n{\"type\":\"GET_SYNC_STATUS\"}\n"));
  EXPECT_THAT(h.stdinOfLast(), HasSubstr("{\"running\":false,\"type\":\"SAFARI_HOST_STATE\"}"));

  h.feed(
      R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"clientCount":2,"httpsEnabled":false})");
  EXPECT_EQ(h.title(menu_id::extensionStatus), "Extension: Connected");
  EXPECT_EQ(h.title(menu_id::clientCount), "Clients: 2");
  EXPECT_EQ(h.title(menu_id::copyNetworkAddress), "Network: 192.168.1.20:45001");
  EXPECT_EQ(h.title(menu_id::certificate), "HTTPS: Not available");
  h.feed(
      R"({"type":"SYNC_STATUS","extensionBuild":"b9","lastSyncTimestamp":0,"threadsCount":4,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":true,"hasAgentBundle":false,"uiAssetsVersion":"u1"})");
  EXPECT_EQ(h.title(menu_id::syncStatus), "Sync: b9 [4t UI]");
  EXPECT_EQ(h.title(menu_id::version), "Server: 1.4.2 | UI: u1");

  // The same record again later: the age of the last sync moves on.
  const std::string synced90sAgo =
      R"({"type":"SYNC_STATUS","extensionBuild":"b9","lastSyncTimestamp":1740830310000,"threadsCount":0,"skillsCount":0,"attachmentsCount":0,"hasSettings":false,"hasUIAssets":false,"hasAgentBundle":false})";
  h.feed(synced90sAgo);
  EXPECT_EQ(h.title(menu_id::syncStatus), "Sync: b9 [1m]");
  h.wallNow += std::chrono::minutes(2);
  h.feed(synced90sAgo);
  EXPECT_EQ(h.title(menu_id::syncStatus), "Sync: b9 [3m]");

  // A crash: the restart policy writes the status line.
  h.exit(1);
  EXPECT_EQ(h.title(menu_id::serverStatus), "Status: Restarting (1/5)...");
}

TEST(StatusMenu, RefreshesFourTimesInTenSecondsWhileOpen) {
  ShellHost h;
  h.launch();
  h.renderer.onMenuWillOpen();
  h.loop.advance(10s);
  EXPECT_EQ(h.http.countOf("/api/browsers"), 4u);  // at 0, 3, 6 and 9 seconds
  EXPECT_EQ(h.http.countOf("/api/storage-stats"), 4u);
  EXPECT_EQ(occurrences(h.stdinOfLast(), "GET_SYNC_STATUS"), 4u);
  EXPECT_TRUE(h.menu->isRefreshing());
  h.renderer.onMenuDidClose();
  h.loop.advance(30s);
  EXPECT_EQ(h.http.countOf("/api/browsers"), 4u);
  EXPECT_FALSE(h.menu->isRefreshing());
  // Opening again starts over at once.
  h.renderer.onMenuWillOpen();
  EXPECT_EQ(h.http.countOf("/api/storage-stats"), 5u);
  h.loop.advance(2999ms);
  EXPECT_EQ(h.http.countOf("/api/storage-stats"), 5u);
  h.loop.advance(1ms);
  EXPECT_EQ(h.http.countOf("/api/storage-stats"), 6u);
}

TEST(StatusMenu, AnswersUpdateTheLinesEvenAfterTheMenuClosed) {
  ShellHost h;
  h.launch();
  h.renderer.onMenuWillOpen();
  h.renderer.onMenuDidClose();
  ASSERT_TRUE(h.http.respond(
      "/api/browsers",
      FetchResponse{
          200,
          R"({"browsers":[{"id":"f","name":"Firefox","type":"firefox","tabCount":2}],"activeBrowserId":"f"})"}));
  ASSERT_TRUE(h.http.respond("/api/storage-stats", FetchResponse{200, kStorage}));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.title(menu_id::browsers), "Browsers: 1 connected");
  EXPECT_EQ(h.title("browser.0"), "Firefox (2 tabs)");
  EXPECT_TRUE(h.item("browser.0")->checked);
  EXPECT_EQ(h.item(menu_id::openExtensionSettings), nullptr);
  EXPECT_EQ(h.title(menu_id::storage), "Storage: 1.5 KB (2 threads, 1 attachments, 0 skills)");

  // Failures: the browser list stays as it was, the storage line goes back to "--".
  h.renderer.onMenuWillOpen();
  ASSERT_TRUE(h.http.respond("/api/browsers", tl::unexpected(FetchError{"connection refused"})));
  ASSERT_TRUE(h.http.respond("/api/storage-stats", FetchResponse{500, "oops"}));
  h.loop.advance(3s);
  ASSERT_TRUE(h.http.respond("/api/browsers", FetchResponse{200, "<html>"}));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.title(menu_id::browsers), "Browsers: 1 connected");
  EXPECT_EQ(h.title(menu_id::storage), "Storage: --");
}

TEST(StatusMenu, AnswersAfterTheMenuIsGoneAreDropped) {
  auto h = std::make_unique<ShellHost>();
  h->renderer.onMenuWillOpen();
  auto pending = std::move(h->http.pending);
  ASSERT_FALSE(pending.empty());
  h->menu.reset();
  int rendersBefore = h->renderer.renders;
  StatusMenuSnapshot shown = h->renderer.last;
  for (auto& p : pending) p.done(FetchResponse{200, kStorage});
  h->loop.runUntilIdle();
  // Nothing reached the status item (a late answer into a freed menu is what the sanitizer
  // build would catch).
  EXPECT_EQ(h->renderer.renders, rendersBefore);
  EXPECT_EQ(h->renderer.last, shown);
}

TEST(StatusMenu, ActionsReachTheirFacilities) {
  ShellHost h;
  h.launch();
  h.ready(3847);
  struct Row {
    std::string id;
    std::vector<std::string> workspace;
  } rows[] = {
      {std::string(menu_id::openWebUI), {"openUrl http://127.0.0.1:3847/sidepanel.html"}},
      {std::string(menu_id::openWebUIHTTPS), {"openUrl https://127.0.0.1:3848/sidepanel.html"}},
      {std::string(menu_id::viewLogsInFinder), {"openFolder " + h.logDir.string()}},
      {std::string(menu_id::openEnergySettings), {"openPowerSettings"}},
      {std::string(menu_id::openExtensionSettings), {"launch firefox firefox-esr -- about:addons"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    h.workspace.calls.clear();
    h.menu->activate(row.id);
    EXPECT_EQ(h.workspace.calls, row.workspace);
  }
  // The browser cannot be started with its extension page: it is started plainly.
  h.workspace.calls.clear();
  h.workspace.failures = {"none of firefox, firefox-esr is installed"};
  h.menu->activate(std::string(menu_id::openExtensionSettings));
  EXPECT_THAT(h.workspace.calls, ElementsAre("launch firefox firefox-esr -- about:addons",
                                             "launch firefox firefox-esr --"));
  EXPECT_THAT(h.log.systemLines,
              Contains("[AppDelegate] Could not open Firefox's extension page: none of firefox, "
                       "firefox-esr is installed, falling back to opening Firefox"));

  // The network address: HTTP until the sidecar reports HTTPS.
  h.menu->activate(std::string(menu_id::copyNetworkAddress));
  h.feed(
      R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":0,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AA"})");
  h.menu->activate(std::string(menu_id::copyNetworkAddress));
  EXPECT_THAT(h.clipboard.texts(),
              ElementsAre("http://192.168.1.20:3847", "https://192.168.1.20:3848"));

  h.menu->activate(std::string(menu_id::copyDebugLog));
  EXPECT_EQ(h.http.countOf("/api/debug-logs?limit=500"), 1u);
  h.menu->activate(std::string(menu_id::quit));
  EXPECT_EQ(h.quits, 1);
  h.menu->activate(std::string(menu_id::restartServer));
  EXPECT_THAT(h.stdinOfLast(), HasSubstr("{\"type\":\"STOP\"}"));
  EXPECT_TRUE(h.shell->isUserInitiatedStop());
}

TEST(StatusMenu, SidebarItemNeedsAPanel) {
  {
    ShellHost h;
    EXPECT_FALSE(h.item(menu_id::toggleSidebar)->enabled);
    h.menu->activate(std::string(menu_id::toggleSidebar));  // nothing to do, nothing breaks
    h.loop.runUntilIdle();
    EXPECT_EQ(h.title(menu_id::toggleSidebar), "Show Sidebar");
  }
  bool visible = false;
  int shows = 0, hides = 0;
  ShellHost h({}, SidePanelHooks{[&] { return visible; },
                                 [&] {
                                   visible = true;
                                   ++shows;
                                 },
                                 [&] {
                                   visible = false;
                                   ++hides;
                                 }});
  EXPECT_TRUE(h.item(menu_id::toggleSidebar)->enabled);
  h.menu->activate(std::string(menu_id::toggleSidebar));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.title(menu_id::toggleSidebar), "Hide Sidebar");
  h.menu->activate(std::string(menu_id::toggleSidebar));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.title(menu_id::toggleSidebar), "Show Sidebar");
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(hides, 1);
}

TEST(StatusMenu, HomeHubModeAndPreventSleep) {
  ShellHost h;
  // "Prevent System Sleep" does nothing while the mode is off.
  EXPECT_FALSE(h.item(menu_id::togglePreventSleep)->enabled);
  h.menu->activate(std::string(menu_id::togglePreventSleep));
  EXPECT_TRUE(h.alerts.asked.empty());

  h.menu->activate(std::string(menu_id::toggleHomeHubMode));
  h.loop.runUntilIdle();
  ASSERT_EQ(h.alerts.asked.size(), 1u);
  EXPECT_EQ(h.alerts.asked[0].messageText, "Home Hub Mode Enabled");
  EXPECT_THAT(h.alerts.asked[0].buttons, ElementsAre("OK"));
  EXPECT_THAT(h.alerts.asked[0].informativeText,
              HasSubstr("Quibex will now run as a home hub server.\n\nEnable \"Launch at Login\""));
  EXPECT_EQ(h.title(menu_id::homeHub), "Home Hub (Active)");
  EXPECT_TRUE(h.item(menu_id::togglePreventSleep)->enabled);

  // Turning it on asks first; "Cancel" changes nothing.
  h.alerts.answers = {1};
  h.menu->activate(std::string(menu_id::togglePreventSleep));
  ASSERT_EQ(h.alerts.asked.size(), 2u);
  EXPECT_EQ(h.alerts.asked[1].messageText, "Prevent System Sleep");
  EXPECT_THAT(h.alerts.asked[1].buttons, ElementsAre("Enable", "Cancel"));
  EXPECT_FALSE(h.hub->settings().preventSleep);
  EXPECT_TRUE(h.inhibitor.requests.empty());

  h.alerts.answers = {0};
  h.menu->activate(std::string(menu_id::togglePreventSleep));
  h.loop.runUntilIdle();
  EXPECT_TRUE(h.hub->settings().preventSleep);
  ASSERT_EQ(h.inhibitor.requests.size(), 1u);
  EXPECT_EQ(h.inhibitor.requests[0],
            (InhibitRequest{"sleep:idle", "Quibex", "quibex Home Hub - Keeping server available",
                            "block"}));
  EXPECT_EQ(h.title(menu_id::homeHub), "Home Hub (Awake)");
  EXPECT_TRUE(h.item(menu_id::togglePreventSleep)->checked);

  // Turning it off needs no confirmation and gives the lock back.
  h.menu->activate(std::string(menu_id::togglePreventSleep));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.alerts.asked.size(), 3u);
  EXPECT_TRUE(h.inhibitor.held.empty());
  EXPECT_EQ(h.title(menu_id::homeHub), "Home Hub (Active)");

  // Turning the mode off shows no alert.
  h.menu->activate(std::string(menu_id::toggleHomeHubMode));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.alerts.asked.size(), 3u);
  EXPECT_EQ(h.title(menu_id::homeHub), "Home Hub");
}

}  // namespace
}  // namespace quibex
