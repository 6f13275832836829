// Home hub: settings, login item, sleep lock and Wake-on-LAN report over simulated
// facilities, and the login item as a real autostart file in a temporary home.
#include "shell/home_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/durable_file.h"
#include "base/virtual_main_loop.h"
#include "platform/linux/autostart_login_items.h"
#include "platform/sim/sim_shell_desktop.h"
#include "shell/shell_fixture.h"

namespace quibex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScratchDir;
namespace fs = std::filesystem;

struct Hub {
  explicit Hub(std::optional<Json> stored = std::nullopt,
               LoginItemStatus loginStatus = LoginItemStatus::notRegistered) {
    if (stored) (void)defaults.set(HomeHubSettings::defaultsKey, *stored);
    loginItems.current = loginStatus;
    network.entries = {{"lo", "127.0.0.1", true, true, false, false},
                       {"wlan0", "10.0.0.7", true, false, true, true},
                       {"eth0", std::nullopt, false, false, true, false}};
    network.macs["eth0"] = "AA:BB:CC:00:11:22";
  }
  HomeHubManager& make() {
    manager = std::make_unique<HomeHubManager>(HomeHubServices{
        loop, log, defaults, loginItems, inhibitor, network, workspace,
        [this](std::function<void()> task) { loop.post(std::move(task)); }, std::nullopt});
    manager->onChange = [this] { ++changes; };
    return *manager;
  }
  Json stored() const { return defaults.get(HomeHubSettings::defaultsKey).value_or(Json()); }

  ScratchDir dir;
  VirtualMainLoop loop;
  RecordingLogger log;
  UserDefaults defaults{dir.path() / "defaults.json"};
  SimLoginItems loginItems;
  SimSleepInhibitor inhibitor{&loop};
  SimNetworkInfo network;
  SimWorkspace workspace;
  std::unique_ptr<HomeHubManager> manager;
  int changes = 0;
};

Json settingsJson(bool launch, bool prevent, bool enabled) {
  return Json{{"launchAtLogin", launch}, {"preventSleep", prevent}, {"homeHubEnabled", enabled}};
}

TEST(HomeHub, StoredSettingsAreReadStrictly) {
  struct Row {
    const char* name;
    std::optional<Json> stored;
    HomeHubSettings expected;
  } rows[] = {
      {"nothing stored", std::nullopt, {}},
      {"all three", settingsJson(false, true, true), {false, true, true}},
      {"a member missing", Json{{"launchAtLogin", true}, {"preventSleep", true}}, {}},
      {"a number for a boolean",
       Json{{"launchAtLogin", 1}, {"preventSleep", true}, {"homeHubEnabled", true}},
       {}},
      {"not an object", Json("x"), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Hub h(row.stored);
    EXPECT_EQ(HomeHubSettings::load(h.defaults), row.expected);
  }
  Hub h;
  HomeHubSettings{true, false, true}.save(h.defaults);
  EXPECT_EQ(h.stored(), settingsJson(true, false, true));
}

TEST(HomeHub, FirstLaunchTouchesNothingAndChecksWakeOnLanOnce) {
  Hub h;
  HomeHubManager& m = h.make();
  h.loop.runUntilIdle();
  EXPECT_EQ(m.settings(), HomeHubSettings{});
  EXPECT_THAT(h.loginItems.calls, IsEmpty());
  EXPECT_THAT(h.inhibitor.requests, IsEmpty());
  EXPECT_FALSE(m.isPreventingSleep());
  // The wired interface is checked even without an address.
  EXPECT_THAT(h.network.wolChecked, ElementsAre("eth0"));
  ASSERT_TRUE(m.wakeOnLanStatus());
  EXPECT_EQ(m.wakeOnLanStatus()->interfaceName, "eth0");
  EXPECT_THAT(m.wakeOnLanStatus()->instructions,
              HasSubstr("Wake-on-LAN is not enabled. To enable it:\n\n1. "));
  EXPECT_THAT(m.wakeOnLanStatus()->instructions, HasSubstr("sudo ethtool -s eth0 wol g"));
}

TEST(HomeHub, StaleLaunchAtLoginIsCorrectedBeforeAnythingIsApplied) {
  Hub h(settingsJson(true, false, true), LoginItemStatus::notRegistered);
  HomeHubManager& m = h.make();
  EXPECT_FALSE(m.settings().launchAtLogin);
  EXPECT_EQ(h.stored(), settingsJson(false, false, true));
  EXPECT_THAT(h.loginItems.calls, IsEmpty());  // not registered again behind the user's back
  EXPECT_THAT(h.log.systemLines,
              Contains("[HomeHubManager] Synced launchAtLogin to false (autostart entry status: "
                       "notRegistered)"));
}

TEST(HomeHub, ModeOnTakesTheLockAtOnceAndOffReleasesItButKeepsTheLoginItem) {
  Hub h(settingsJson(true, true, false), LoginItemStatus::enabled);
  HomeHubManager& m = h.make();
  EXPECT_THAT(h.inhibitor.requests, IsEmpty());  // the mode is off: nothing applied
  m.setHomeHubEnabled(true);
  EXPECT_THAT(h.loginItems.calls, ElementsAre("register"));  // registered again
  EXPECT_FALSE(m.isPreventingSleep());                       // asked, not yet held
  h.loop.runUntilIdle();
  EXPECT_TRUE(m.isPreventingSleep());
  EXPECT_THAT(h.log.systemLines,
              Contains("[HomeHubManager] Sleep prevention enabled (assertion ID: 1)"));
  EXPECT_THAT(h.log.systemLines, Contains("[HomeHubManager] Home Hub mode: enabled"));

  m.setHomeHubEnabled(false);
  EXPECT_FALSE(m.isPreventingSleep());
  EXPECT_EQ(m.sleepLockId(), 0u);
  EXPECT_THAT(h.inhibitor.released, ElementsAre(1u));
  EXPECT_THAT(h.loginItems.calls, ElementsAre("register"));  // no unregister
  EXPECT_EQ(m.settings(), (HomeHubSettings{true, true, false}));
  EXPECT_THAT(h.log.systemLines, Contains("[HomeHubManager] Sleep prevention disabled"));
}

TEST(HomeHub, FailuresLeaveTheTrueState) {
  Hub h(settingsJson(false, true, false));
  HomeHubManager& m = h.make();
  h.loginItems.failure = "cannot write the autostart entry";
  m.setLaunchAtLogin(true);
  EXPECT_FALSE(m.settings().launchAtLogin);
  EXPECT_THAT(h.log.systemLines, Contains("[HomeHubManager] Failed to update login item status: "
                                          "cannot write the autostart entry"));

  h.inhibitor.autoAnswer = InhibitOutcome(tl::unexpected(std::string("Access denied")));
  m.setHomeHubEnabled(true);
  h.loop.runUntilIdle();
  EXPECT_FALSE(m.isPreventingSleep());
  EXPECT_EQ(m.sleepLockId(), 0u);
  EXPECT_TRUE(m.settings().preventSleep);
  EXPECT_THAT(h.log.systemLines,
              Contains("[HomeHubManager] Failed to create power assertion: Access denied"));
  // Asking again is possible after a failure.
  h.inhibitor.autoAnswer = InhibitOutcome{};
  m.enablePreventSleep();
  h.loop.runUntilIdle();
  EXPECT_TRUE(m.isPreventingSleep());
}

TEST(HomeHub, ALockReleasedWhileInFlightIsNeverHeld) {
  Hub h(settingsJson(false, true, false));
  h.inhibitor.autoAnswer.reset();  // answers wait for the test
  HomeHubManager& m = h.make();
  m.setHomeHubEnabled(true);
  m.enablePreventSleep();  // a second ask while in flight is not a second lock
  EXPECT_EQ(h.inhibitor.requests.size(), 1u);
  m.setHomeHubEnabled(false);
  h.inhibitor.answer(InhibitOutcome{});
  h.loop.runUntilIdle();
  EXPECT_FALSE(m.isPreventingSleep());
  EXPECT_TRUE(h.inhibitor.held.empty());
}

TEST(HomeHub, CleanupGivesTheLockBack) {
  Hub h(settingsJson(false, true, true));
  h.make();
  h.loop.runUntilIdle();
  ASSERT_TRUE(h.manager->isPreventingSleep());
  h.manager.reset();
  EXPECT_TRUE(h.inhibitor.held.empty());
  EXPECT_THAT(h.log.systemLines,
              Contains("[HomeHubManager] Released power assertion during cleanup"));
}

TEST(HomeHub, WakeOnLanReports) {
  struct Row {
    const char* name;
    tl::expected<bool, std::string> wakes;
    std::optional<std::string> mac;
    bool listFails;
    std::optional<WakeOnLanStatus> expected;
    const char* log;
  } rows[] = {
      {"enabled with a MAC address", true, "AA:BB:CC:00:11:22", false,
       WakeOnLanStatus{true, "eth0", "AA:BB:CC:00:11:22",
                       "Wake-on-LAN is enabled! This computer can be woken remotely.\n\nMAC "
                       "Address: AA:BB:CC:00:11:22\n\nTo wake this computer, send a magic packet "
                       "to the MAC address above."},
       nullptr},
      {"enabled without one", true, std::nullopt, false,
       WakeOnLanStatus{true, "eth0", std::nullopt,
                       "Wake-on-LAN is enabled! This computer can be woken remotely.\n\nMAC "
                       "Address: Unknown\n\nTo wake this computer, send a magic packet to the "
                       "MAC address above."},
       nullptr},
      {"cannot be read", tl::unexpected(std::string("no permission")), "AA:BB:CC:00:11:22", false,
       WakeOnLanStatus{false, std::nullopt, std::nullopt, "Unable to check Wake-on-LAN status."},
       "[HomeHubManager] Failed to check WoL status: no permission"},
      {"no interface list", false, std::nullopt, true,
       WakeOnLanStatus{false, std::nullopt, std::nullopt, "Unable to check Wake-on-LAN status."},
       "[HomeHubManager] Failed to check WoL status: Operation not permitted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Hub h;
    h.network.wake = row.wakes;
    if (row.mac)
      h.network.macs["eth0"] = *row.mac;
    else
      h.network.macs.clear();
    if (row.listFails) h.network.listFailure = "Operation not permitted";
    HomeHubManager& m = h.make();
    EXPECT_FALSE(m.wakeOnLanStatus());  // "Checking..." until the check reports
    h.loop.runUntilIdle();
    EXPECT_EQ(m.wakeOnLanStatus(), row.expected);
    if (row.log) {
      EXPECT_THAT(h.log.systemLines, Contains(row.log));
    }
  }
}

TEST(HomeHub, LocalAddressPrefersThePhysicalInterface) {
  SimNetworkInfo network;
  network.entries = {{"lo", "127.0.0.1", true, true, false, false},
                     {"docker0", "172.17.0.1", true, false, false, false},
                     {"wlp2s0", "192.168.0.9", true, false, true, true}};
  EXPECT_EQ(HomeHubManager::getLocalIP(network, std::nullopt), "192.168.0.9");
  EXPECT_EQ(HomeHubManager::getLocalIP(network, std::string("docker0")), "172.17.0.1");
  network.listFailure = "no";
  EXPECT_EQ(HomeHubManager::getLocalIP(network, std::nullopt), "127.0.0.1");
}

// The login item for real: an autostart entry in a temporary home, copied from the
// application's desktop file.
TEST(HomeHub, WritesAndRemovesARealAutostartEntry) {
  Hub h(settingsJson(false, false, false));
  fs::path applications = h.dir.path() / "share/applications";
  fs::create_directories(applications);
  const std::string desktop =
      "[Desktop Entry]\nType=Application\nName=Quibex\nExec=\"/opt/quibex/bin/quibex\" %u\n"
      "MimeType=x-scheme-handler/quibex;\n";
  std::ofstream(applications / "quibex.desktop") << desktop;
  fs::path autostart = h.dir.path() / "config/autostart";
  // The entry starts the registering program, not the one the desktop file names.
  fs::path program = h.dir.path() / "bin/quibex";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  AutostartLoginItems items(
      autostart, {h.dir.path() / "missing.desktop", applications / "quibex.desktop"}, program);
  auto manager = std::make_unique<HomeHubManager>(HomeHubServices{
      h.loop, h.log, h.defaults, items, h.inhibitor, h.network, h.workspace,
      [&](std::function<void()> task) { h.loop.post(std::move(task)); }, std::nullopt});

  manager->setLaunchAtLogin(true);
  std::string entry = desktop;
  entry.replace(entry.find("\"/opt/quibex/bin/quibex\""), 24, program.string());
  EXPECT_EQ(readFile(autostart / "quibex.desktop"), entry);
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);
  EXPECT_THAT(h.log.systemLines, Contains("[HomeHubManager] Registered as login item"));
  manager->setHomeHubEnabled(true);
  manager->setHomeHubEnabled(false);
  EXPECT_TRUE(fs::exists(autostart / "quibex.desktop"));  // the mode does not own the entry
  manager->setLaunchAtLogin(false);
  EXPECT_FALSE(fs::exists(autostart / "quibex.desktop"));
  EXPECT_THAT(h.log.systemLines, Contains("[HomeHubManager] Unregistered from login items"));

  // The user switches the entry off in the session settings: at the next launch the
  // setting follows.
  manager->setLaunchAtLogin(true);
  std::ofstream(autostart / "quibex.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(items.status(), LoginItemStatus::disabled);
  manager = std::make_unique<HomeHubManager>(HomeHubServices{
      h.loop, h.log, h.defaults, items, h.inhibitor, h.network, h.workspace,
      [&](std::function<void()> task) { h.loop.post(std::move(task)); }, std::nullopt});
  EXPECT_FALSE(manager->settings().launchAtLogin);
  EXPECT_THAT(h.log.systemLines,
              Contains("[HomeHubManager] Synced launchAtLogin to false (autostart entry status: "
                       "disabled)"));

  // Without the application's desktop file there is nothing to register.
  AutostartLoginItems nowhere(autostart, {h.dir.path() / "missing.desktop"});
  auto failed = nowhere.registerItem();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("quibex.desktop"));
}

}  // namespace
}  // namespace quibex
