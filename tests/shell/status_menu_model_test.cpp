// The status menu's lines and rules, table by table, without any toolkit.
#include "shell/status_menu_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quibex {
namespace {

const MenuEntry* findEntry(const std::vector<MenuEntry>& items, std::string_view id) {
  for (const auto& e : items) {
    if (e.id == id) return &e;
    if (const MenuEntry* inner = findEntry(e.submenu, id)) return inner;
  }
  return nullptr;
}

std::string titleOf(const StatusMenuModel& m, std::string_view id) {
  auto s = m.snapshot();
  const MenuEntry* e = findEntry(s.items, id);
  return e ? e->title : "<missing " + std::string(id) + ">";
}

// One line per item: the title (or "—" for a separator), "+" when enabled, "[x]" when
// checked and "▸" for a submenu.
std::vector<std::string> describe(const std::vector<MenuEntry>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) {
    if (e.separator) {
      out.push_back("—");
      continue;
    }
    std::string line = e.title;
    if (e.enabled) line += " +";
    if (e.checked) line += " [x]";
    if (e.hasSubmenu) line += " ▸";
    out.push_back(line);
  }
  return out;
}

BrowserProfile firefox() { return *browserProfileFor(std::nullopt); }

StatusMenuModel launchModel() { return StatusMenuModel(std::string("1.4.2"), firefox(), 3847); }

TEST(StatusMenuModel, MenuAtLaunchHasEveryItemInOrder) {
  StatusMenuModel m = launchModel();
  StatusMenuSnapshot s = m.snapshot();
  EXPECT_THAT(
      describe(s.items),
      ::testing::ElementsAre(
          "Status: Starting...", "Server: 1.4.2", "Extension: Disconnected", "Sync: Not synced",
          "Mode: Initializing...", "Clients: 0", "Storage: --", "—", "Browsers: None + ▸", "—",
          "Network: 127.0.0.1:3847 +", "Show Sidebar", "—", "Home Hub + ▸", "—",
          "Check for Updates…", "—", "Open in Browser (HTTPS) +", "Open in Browser (HTTP) +", "—",
          "Restart Server +", "Use the Installed Version… +", "—", "View Logs in File Manager +",
          "Copy Debug Log +", "—", "HTTPS: Checking...", "—", "Use Settings in app to manage data",
          "—", "Quit Quibex +"));
  EXPECT_THAT(describe(findEntry(s.items, menu_id::browsers)->submenu),
              ::testing::ElementsAre("No browsers connected", "—", "Get Quibex for Firefox... +"));
  EXPECT_THAT(describe(findEntry(s.items, menu_id::homeHub)->submenu),
              ::testing::ElementsAre("Enable Home Hub Mode +", "—", "Launch at Login +",
                                     "Prevent System Sleep", "—", "Wake-on-LAN: Checking...",
                                     "Open Energy Settings... +"));
  EXPECT_EQ(s.statusImage, (MenuImage{"bubble.left.and.bubble.right", "Quibex"}));
  EXPECT_EQ(findEntry(s.items, menu_id::toggleSidebar)->key, (KeyEquivalent{"p", true, false}));
  EXPECT_EQ(findEntry(s.items, menu_id::toggleHomeHubMode)->key, (KeyEquivalent{"h", false, true}));
  EXPECT_EQ(findEntry(s.items, menu_id::quit)->key.key, "q");
  // No version known: "?".
  EXPECT_EQ(titleOf(StatusMenuModel(std::nullopt, firefox(), 1), menu_id::version), "Server: ?");
}

TEST(StatusMenuModel, FormatsBytes) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1.0 B"},
      {500, "500.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},  // an exact power must not fall a unit short
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024.0 TB"},  // capped at TB
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(formatBytes(bytes), text);
  }
}

TEST(StatusMenuModel, WordsTheAgeOfTheLastSync) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {-3000, "now"},  // a clock a little ahead
      {0, "now"},     {4999, "now"},    {5000, "5s"},    {59999, "59s"},    {60000, "1m"},
      {90000, "1m"},  {3599999, "59m"}, {3600000, "1h"}, {86400000, "24h"},
  };
  for (const auto& [age, text] : rows) {
    SCOPED_TRACE(age);
    EXPECT_EQ(syncAgeText(age), text);
  }
}

TEST(StatusMenuModel, SyncAndVersionLines) {
  const std::int64_t now = 1'700'000'000'000;
  SyncStatus waiting;
  SyncStatus buildOnly;
  buildOnly.extensionBuild = "b42";
  SyncStatus example = buildOnly;
  example.threadsCount = 12;
  example.attachmentsCount = 3;
  example.hasSettings = true;
  example.hasUIAssets = true;
  example.lastSyncTimestamp = now - 90000;
  SyncStatus everything = example;
  everything.skillsCount = 2;
  everything.hasAgentBundle = true;
  everything.lastSyncTimestamp = now - 1000;
  everything.uiAssetsVersion = "ui-7";
  everything.agentBundleVersion = "ag-3";
  SyncStatus settingsOnly = buildOnly;
  settingsOnly.hasSettings = true;

  struct Row {
    const char* name;
    std::optional<SyncStatus> sync;
    const char* line;
    const char* version;
  } rows[] = {
      {"none", std::nullopt, "Sync: Not connected", "Server: 1.4.2"},
      {"no build yet", waiting, "Sync: Waiting for data...", "Server: 1.4.2"},
      {"build only", buildOnly, "Sync: b42 []", "Server: 1.4.2"},
      {"the example", example, "Sync: b42 [12t/3a/cfg UI 1m]", "Server: 1.4.2"},
      {"settings alone", settingsOnly, "Sync: b42 [cfg]", "Server: 1.4.2"},
      {"everything", everything, "Sync: b42 [12t/2s/3a/cfg UI Agent now]",
       "Server: 1.4.2 | UI: ui-7 | Agent: ag-3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatusMenuModel m = launchModel();
    m.updateSyncStatus(row.sync, now);
    EXPECT_EQ(titleOf(m, menu_id::syncStatus), row.line);
    EXPECT_EQ(titleOf(m, menu_id::version), row.version);
  }
}

TEST(StatusMenuModel, BrowserLines) {
  MenuBrowserEntry chrome{"Work Chrome", "chrome", "c1", 1};
  MenuBrowserEntry firefoxTabs{"Firefox ✦", "firefox", "f1", 3};
  MenuBrowserEntry noTabs{"Edge", "edge", "e1", 0};
  MenuBrowserEntry safari{"Safari", "safari", "s1", std::nullopt};
  struct Row {
    const char* name;
    BrowserList list;
    std::vector<std::string> submenu;
    const char* title;
    const char* mode;
    bool connectedImage;
  } rows[] = {
      {"one active Chrome with one tab",
       {{chrome}, "c1"},
       {"Work Chrome (1 tab) [x]", "—", "Get Quibex for Firefox... +"},
       "Browsers: 1 connected",
       "Mode: Server + Relay",
       true},
      {"the configured browser connected removes the offer",
       {{chrome, firefoxTabs}, "f1"},
       {"Work Chrome (1 tab)", "Firefox ✦ (3 tabs) [x]"},
       "Browsers: 2 connected",
       "Mode: Server + Relay",
       true},
      {"no tab count suffix at zero, no active id",
       {{noTabs, safari}, std::nullopt},
       {"Edge", "Safari", "—", "Get Quibex for Firefox... +"},
       "Browsers: 2 connected",
       "Mode: Server + Relay",
       true},
      {"none",
       {{}, std::nullopt},
       {"No browsers connected", "—", "Get Quibex for Firefox... +"},
       "Browsers: None",
       "Mode: Standalone Server",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatusMenuModel m = launchModel();
    m.updateBrowsersMenu({{chrome}, "c1"});  // something else shown first
    m.updateBrowsersMenu(row.list);
    auto s = m.snapshot();
    const MenuEntry* parent = findEntry(s.items, menu_id::browsers);
    EXPECT_EQ(parent->title, row.title);
    EXPECT_EQ(describe(parent->submenu), row.submenu);
    EXPECT_EQ(titleOf(m, menu_id::mode), row.mode);
    EXPECT_EQ(s.statusImage.symbol, row.connectedImage ? "bubble.left.and.bubble.right.fill"
                                                       : "bubble.left.and.bubble.right");
    for (const auto& e : parent->submenu) {
      if (e.id.starts_with(menu_id::browserPrefix)) {
        EXPECT_FALSE(e.enabled);
      }
    }
  }
  StatusMenuModel m = launchModel();
  m.updateBrowsersMenu({{chrome, firefoxTabs, noTabs, safari, MenuBrowserEntry{}}, std::nullopt});
  auto s = m.snapshot();
  std::vector<MenuImage> images;
  for (const auto& e : findEntry(s.items, menu_id::browsers)->submenu)
    if (e.image) images.push_back(*e.image);
  EXPECT_THAT(images,
              ::testing::ElementsAre(MenuImage{"globe", "Chrome"}, MenuImage{"flame", "Firefox"},
                                     MenuImage{"globe", "Edge"}, MenuImage{"safari", "Safari"},
                                     MenuImage{"globe", "Browser"}));
  EXPECT_EQ(s.statusImage.description, "Quibex - Connected");
  // Another configured browser is the one offered, and the one whose presence hides it.
  StatusMenuModel chromium(std::string("1"), *browserProfileFor("chromium"), 1);
  chromium.updateBrowsersMenu({{chrome}, std::nullopt});
  EXPECT_EQ(describe(findEntry(chromium.snapshot().items, menu_id::browsers)->submenu),
            std::vector<std::string>{"Work Chrome (1 tab)"});
}

TEST(StatusMenuModel, ParsesTheLoopbackAnswers) {
  auto list = parseBrowserList(
      R"({"browsers":[{"id":"a","name":"Ünïcode","type":"firefox","tabCount":2},{}],"activeBrowserId":"a"})");
  ASSERT_TRUE(list);
  EXPECT_THAT(list->browsers,
              ::testing::ElementsAre(MenuBrowserEntry{"Ünïcode", "firefox", "a", 2},
                                     MenuBrowserEntry{"Unknown", "unknown", "", std::nullopt}));
  EXPECT_EQ(list->activeBrowserId, "a");
  for (const char* bad :
       {"", "not json", "[]", R"({"browsers":{}})", R"({"browsers":[1]})", R"({"other":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseBrowserList(bad));
  }

  struct Row {
    const char* body;
    const char* line;
  } rows[] = {
      {R"({"total":{"sizeBytes":1048576},"threads":{"activeCount":4},"attachments":{"count":2},"skills":{"count":1}})",
       "Storage: 1.0 MB (4 threads, 2 attachments, 1 skills)"},
      {R"({"total":{"sizeBytes":0},"threads":{"activeCount":0},"attachments":{"count":0},"skills":{"count":0}})",
       "Storage: 0 B (0 threads, 0 attachments, 0 skills)"},
      {R"({"total":{"sizeBytes":1},"threads":{"activeCount":4},"attachments":{"count":2}})",
       "Storage: --"},
      {R"({"total":{"sizeBytes":"1"},"threads":{"activeCount":4},"attachments":{"count":2},"skills":{"count":1}})",
       "Storage: --"},
      {"<html>", "Storage: --"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    StatusMenuModel m = launchModel();
    m.updateStorageMenu(parseStorageStats(
        R"({"total":{"sizeBytes":5},"threads":{"activeCount":1},"attachments":{"count":1},"skills":{"count":1}})"));
    m.updateStorageMenu(parseStorageStats(row.body));
    EXPECT_EQ(titleOf(m, menu_id::storage), row.line);
  }
}

TEST(StatusMenuModel, ServerAndDetailedStatusLines) {
  StatusMenuModel m = launchModel();
  m.updateServerStatus(true, 3847, 3848);
  EXPECT_EQ(titleOf(m, menu_id::serverStatus), "Status: Running on port 3847 (HTTPS: 3848)");
  m.updateServerStatus(false, 3847, 3848);
  EXPECT_EQ(titleOf(m, menu_id::serverStatus), "Status: Stopped");
  EXPECT_EQ(titleOf(m, menu_id::mode), "Mode: Offline");

  ServerStatus plain;
  plain.extensionConnected = true;
  plain.clientCount = 3;
  ServerStatus https = plain;
  https.httpsEnabled = true;
  https.httpsPort = 3848;
  https.certFingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD";
  ServerStatus httpsNoPort = https;
  httpsNoPort.httpsPort.reset();
  httpsNoPort.certFingerprint.reset();
  struct Row {
    const char* name;
    ServerStatus status;
    const char* network;
    const char* certificate;
  } rows[] = {
      {"HTTPS off", plain, "Network: 192.168.1.20:3847", "HTTPS: Not available"},
      {"HTTPS on", https, "Network: 192.168.1.20:3848 (HTTPS)",
       "Certificate: AB:CD:EF:01:23:45:67..."},
      {"HTTPS on without port or fingerprint", httpsNoPort, "Network: 192.168.1.20:3847",
       "Certificate: Unknown..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatusMenuModel r = launchModel();
    r.updateDetailedStatus(row.status, "192.168.1.20", 3847);
    EXPECT_EQ(titleOf(r, menu_id::copyNetworkAddress), row.network);
    EXPECT_EQ(titleOf(r, menu_id::certificate), row.certificate);
    EXPECT_EQ(titleOf(r, menu_id::extensionStatus), "Extension: Connected");
    EXPECT_EQ(titleOf(r, menu_id::clientCount), "Clients: 3");
  }
  // No status: nothing changes.
  StatusMenuModel r = launchModel();
  r.updateDetailedStatus(std::nullopt, "10.0.0.1", 1);
  EXPECT_EQ(titleOf(r, menu_id::copyNetworkAddress), "Network: 127.0.0.1:3847");
  EXPECT_EQ(titleOf(r, menu_id::certificate), "HTTPS: Checking...");
}

TEST(StatusMenuModel, HomeHubSubmenu) {
  struct Row {
    HomeHubSettings settings;
    bool awake;
    const char* title;
    std::vector<std::string> items;
  } rows[] = {
      {{false, false, false},
       false,
       "Home Hub",
       {"Enable Home Hub Mode +", "Launch at Login +", "Prevent System Sleep"}},
      {{true, true, false},
       false,
       "Home Hub",  // settings without the mode
       {"Enable Home Hub Mode +", "Launch at Login + [x]", "Prevent System Sleep [x]"}},
      {{false, false, true},
       false,
       "Home Hub (Active)",
       {"Enable Home Hub Mode + [x]", "Launch at Login +", "Prevent System Sleep +"}},
      {{true, true, true},
       true,
       "Home Hub (Auto-start, Awake)",
       {"Enable Home Hub Mode + [x]", "Launch at Login + [x]", "Prevent System Sleep + [x]"}},
      // The lock failed although the setting is on: no "Awake", the check mark stays.
      {{true, true, true},
       false,
       "Home Hub (Auto-start)",
       {"Enable Home Hub Mode + [x]", "Launch at Login + [x]", "Prevent System Sleep + [x]"}},
      {{false, true, true},
       true,
       "Home Hub (Awake)",
       {"Enable Home Hub Mode + [x]", "Launch at Login +", "Prevent System Sleep + [x]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    StatusMenuModel m = launchModel();
    m.updateHomeHubMenuState(row.settings, row.awake);
    auto s = m.snapshot();
    const MenuEntry* hub = findEntry(s.items, menu_id::homeHub);
    EXPECT_EQ(hub->title, row.title);
    auto lines = describe(hub->submenu);
    EXPECT_EQ((std::vector<std::string>{lines[0], lines[2], lines[3]}), row.items);
  }

  struct WolRow {
    std::optional<WakeOnLanStatus> status;
    const char* line;
  } wol[] = {
      {std::nullopt, "Wake-on-LAN: Unknown"},
      {WakeOnLanStatus{false, "eth0", "AA:BB:CC:DD:EE:FF", ""}, "Wake-on-LAN: Disabled"},
      {WakeOnLanStatus{true, "eth0", "AA:BB:CC:DD:EE:FF", ""},
       "Wake-on-LAN: Enabled (AA:BB:CC:DD:EE:FF)"},
      {WakeOnLanStatus{true, "eth0", std::nullopt, ""}, "Wake-on-LAN: Enabled"},
  };
  for (const auto& row : wol) {
    SCOPED_TRACE(row.line);
    StatusMenuModel m = launchModel();
    m.updateWoLStatus(row.status);
    EXPECT_EQ(titleOf(m, menu_id::wolStatus), row.line);
  }
}

TEST(StatusMenuModel, SidebarAndUpdateItems) {
  StatusMenuModel m = launchModel();
  m.setPanelAvailable(true);
  m.setSidebarVisible(true);
  m.setCanCheckForUpdates(true);
  auto s = m.snapshot();
  EXPECT_EQ(findEntry(s.items, menu_id::toggleSidebar)->title, "Hide Sidebar");
  EXPECT_TRUE(findEntry(s.items, menu_id::toggleSidebar)->enabled);
  EXPECT_TRUE(findEntry(s.items, menu_id::checkForUpdates)->enabled);
}

}  // namespace
}  // namespace quibex
