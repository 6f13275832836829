#include "shell/home_hub.h"

namespace quibex {

// ---- settings ----

HomeHubSettings HomeHubSettings::load(const UserDefaults& defaults) {
  auto stored = defaults.get(defaultsKey);
  if (!stored || !stored->is_object()) return {};
  auto launch = getBool(*stored, "launchAtLogin");
  auto prevent = getBool(*stored, "preventSleep");
  auto enabled = getBool(*stored, "homeHubEnabled");
  if (!launch || !prevent || !enabled) return {};
  return HomeHubSettings{*launch, *prevent, *enabled};
}

void HomeHubSettings::save(UserDefaults& defaults) const {
  Json record = Json::object();
  record["launchAtLogin"] = launchAtLogin;
  record["preventSleep"] = preventSleep;
  record["homeHubEnabled"] = homeHubEnabled;
  (void)defaults.set(defaultsKey, std::move(record));
}

std::string wakeOnLanInstructions(bool enabled, const std::optional<std::string>& macAddress,
                                  const std::string& interfaceName) {
  if (enabled) {
    return "Wake-on-LAN is enabled! This computer can be woken remotely.\n\nMAC Address: " +
           macAddress.value_or("Unknown") +
           "\n\nTo wake this computer, send a magic packet to the MAC address above.";
  }
  return "Wake-on-LAN is not enabled. To enable it:\n\n1. Enable \"Wake on LAN\" (or \"Power on "
         "by PCI-E\") in this computer's firmware settings\n2. Enable \"Wake on LAN\" for the "
         "wired connection in the network settings\n\nOr run in Terminal:\nsudo ethtool -s " +
         interfaceName +
         " wol g\n\nNote: Wake-on-LAN only works over Ethernet or when the computer is in sleep "
         "mode (not fully powered off).";
}

// ---- manager ----

HomeHubManager::HomeHubManager(HomeHubServices services) : services_(std::move(services)) {
  settings_ = HomeHubSettings::load(services_.defaults);
  LoginItemStatus status = services_.loginItems.status();
  if (settings_.launchAtLogin && status != LoginItemStatus::enabled) {
    settings_.launchAtLogin = false;
    save();
    system("[HomeHubManager] Synced launchAtLogin to false (autostart entry status: " +
           std::string(describeLoginItemStatus(status)) + ")");
  }
  if (settings_.homeHubEnabled) applySettings();
  refreshWakeOnLANStatus();
}

HomeHubManager::~HomeHubManager() { cleanup(); }

void HomeHubManager::setHomeHubEnabled(bool enabled) {
  settings_.homeHubEnabled = enabled;
  save();
  if (enabled)
    applySettings();
  else
    disablePreventSleep();
  system(std::string("[HomeHubManager] Home Hub mode: ") + (enabled ? "enabled" : "disabled"));
  changed();
}

void HomeHubManager::applySettings() {
  if (settings_.launchAtLogin) setLaunchAtLogin(true);
  if (settings_.preventSleep) enablePreventSleep();
}

void HomeHubManager::setLaunchAtLogin(bool enabled) {
  auto result =
      enabled ? services_.loginItems.registerItem() : services_.loginItems.unregisterItem();
  if (!result) {
    system("[HomeHubManager] Failed to update login item status: " + result.error());
    return;
  }
  system(enabled ? "[HomeHubManager] Registered as login item"
                 : "[HomeHubManager] Unregistered from login items");
  settings_.launchAtLogin = enabled;
  save();
  changed();
}

void HomeHubManager::setPreventSleepSetting(bool preventSleep) {
  settings_.preventSleep = preventSleep;
  save();
  changed();
}

void HomeHubManager::enablePreventSleep() {
  // A request in flight counts as taken: asking twice would leak the first lock.
  if (isPreventingSleep_ || sleepLockId_ != 0) return;
  InhibitRequest request{"sleep:idle", "Quibex", std::string(sleepLockReason), "block"};
  sleepLockId_ = services_.inhibitor.acquire(
      request, weakFactory_.bind([](HomeHubManager& self, InhibitOutcome outcome) {
        if (!outcome) {
          self.sleepLockId_ = 0;
          self.system("[HomeHubManager] Failed to create power assertion: " + outcome.error());
          self.changed();
          return;
        }
        self.isPreventingSleep_ = true;
        self.system("[HomeHubManager] Sleep prevention enabled (assertion ID: " +
                    std::to_string(self.sleepLockId_) + ")");
        self.changed();
      }));
}

void HomeHubManager::disablePreventSleep() {
  if (!isPreventingSleep_) {
    // A request still in flight is abandoned; its lock is given back when it arrives.
    if (sleepLockId_ != 0) {
      services_.inhibitor.release(sleepLockId_);
      sleepLockId_ = 0;
    }
    return;
  }
  services_.inhibitor.release(sleepLockId_);
  isPreventingSleep_ = false;
  sleepLockId_ = 0;
  system("[HomeHubManager] Sleep prevention disabled");
  changed();
}

void HomeHubManager::cleanup() {
  if (sleepLockId_ == 0) return;
  services_.inhibitor.release(sleepLockId_);
  sleepLockId_ = 0;
  bool wasHeld = isPreventingSleep_;
  isPreventingSleep_ = false;
  if (wasHeld) system("[HomeHubManager] Released power assertion during cleanup");
}

void HomeHubManager::refreshWakeOnLANStatus() {
  auto deliver = [loop = &services_.loop,
                  set = weakFactory_.bind([](HomeHubManager& self, WakeOnLanStatus status) {
                    self.wakeOnLanStatus_ = std::move(status);
                    self.changed();
                  })](WakeOnLanStatus status) mutable {
    loop->post([set, status = std::move(status)]() mutable { set(std::move(status)); });
  };
  services_.runInBackground([network = &services_.network, logger = &services_.logger,
                             override = services_.interfaceOverride,
                             deliver = std::move(deliver)]() mutable {
    auto failed = [&](const std::string& why) {
      logger->system("[HomeHubManager] Failed to check WoL status: " + why);
      deliver(WakeOnLanStatus{false, std::nullopt, std::nullopt,
                              "Unable to check Wake-on-LAN status."});
    };
    auto entries = network->interfaces();
    if (!entries) return failed(entries.error());
    auto name = selectWakeInterface(*entries, override);
    if (!name) return failed("no network interface to check");
    auto wakes = network->wakesOnMagicPacket(*name);
    if (!wakes) return failed(wakes.error());
    auto mac = network->macAddress(*name);
    deliver(WakeOnLanStatus{*wakes, *name, mac, wakeOnLanInstructions(*wakes, mac, *name)});
  });
}

void HomeHubManager::openEnergySettings() {
  services_.workspace.openPowerSettings([&logger = services_.logger](WorkspaceOutcome outcome) {
    if (!outcome)
      logger.system("[HomeHubManager] Could not open power settings: " + outcome.error());
  });
}

std::string HomeHubManager::getLocalIP(NetworkInfo& network,
                                       const std::optional<std::string>& override) {
  auto entries = network.interfaces();
  if (!entries) return "127.0.0.1";
  auto lan = selectLanInterface(*entries, override);
  if (!lan || !lan->ipv4) return "127.0.0.1";
  return *lan->ipv4;
}

}  // namespace quibex
