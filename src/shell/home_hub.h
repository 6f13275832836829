// Home hub mode: run this computer as an always-available server for the sidecar's web
// interface on the local network. HomeHubManager owns the three settings (stored in the
// user defaults), the login item (an XDG autostart entry), the sleep inhibitor lock and the
// Wake-on-LAN report. Built once by the composition root; main loop only. The Wake-on-LAN
// check runs on a background runner and hands its result back to the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "base/weak_guard.h"
#include "platform/login_items.h"
#include "platform/network_info.h"
#include "platform/sleep_inhibitor.h"
#include "platform/workspace.h"

namespace quibex {

struct HomeHubSettings {
  static constexpr std::string_view defaultsKey = "com.quibex.homeHubSettings";

  bool launchAtLogin = false;
  bool preventSleep = false;
  bool homeHubEnabled = false;

  /// The stored record; the all-false default when the key is missing or any member is
  /// missing or not a boolean.
  static HomeHubSettings load(const UserDefaults& defaults);
  /// Writes the record; a failure is ignored (the next change writes again).
  void save(UserDefaults& defaults) const;
  friend bool operator==(const HomeHubSettings&, const HomeHubSettings&) = default;
};

struct WakeOnLanStatus {
  bool isEnabled = false;
  std::optional<std::string> interfaceName;  ///< absent when the check could not run
  std::optional<std::string> macAddress;
  std::string instructions;
  friend bool operator==(const WakeOnLanStatus&, const WakeOnLanStatus&) = default;
};

/// The explanation kept with a completed check.
std::string wakeOnLanInstructions(bool enabled, const std::optional<std::string>& macAddress,
                                  const std::string& interfaceName);

struct HomeHubServices {
  MainLoop& loop;
  Logger& logger;
  UserDefaults& defaults;
  LoginItemService& loginItems;
  SleepInhibitor& inhibitor;
  NetworkInfo& network;
  Workspace& workspace;
  /// Runs a task off the main loop (a utility queue in the product).
  std::function<void(std::function<void()>)> runInBackground;
  /// QUIBEX_NETWORK_INTERFACE: the interface to report on instead of the chosen one.
  std::optional<std::string> interfaceOverride;
};

class HomeHubManager {
 public:
  static constexpr std::string_view sleepLockReason = "quibex Home Hub - Keeping server available";

  /// Loads the settings, corrects a stale "Launch at Login", re-applies the mode when it is
  /// on and starts the one Wake-on-LAN check of this run.
  explicit HomeHubManager(HomeHubServices services);
  /// Releases a held lock (cleanup).
  ~HomeHubManager();
  HomeHubManager(const HomeHubManager&) = delete;
  HomeHubManager& operator=(const HomeHubManager&) = delete;

  const HomeHubSettings& settings() const { return settings_; }
  /// True exactly while the sleep lock is held.
  bool isPreventingSleep() const { return isPreventingSleep_; }
  const std::optional<WakeOnLanStatus>& wakeOnLanStatus() const { return wakeOnLanStatus_; }
  /// The lock's identifier; 0 when none is held or asked for.
  SleepInhibitor::LockId sleepLockId() const { return sleepLockId_; }

  void setHomeHubEnabled(bool enabled);
  void setLaunchAtLogin(bool enabled);
  /// Assigns `preventSleep` and saves, nothing else (the menu applies it).
  void setPreventSleepSetting(bool preventSleep);
  void enablePreventSleep();
  void disablePreventSleep();
  void refreshWakeOnLANStatus();
  void openEnergySettings();
  /// Releases a held lock at termination and logs it.
  void cleanup();

  /// The LAN address the menu shows: the IPv4 address of the chosen interface, or
  /// "127.0.0.1" when there is none or the list cannot be read.
  static std::string getLocalIP(NetworkInfo& network, const std::optional<std::string>& override);

  /// Called after every change of the settings, the lock or the Wake-on-LAN report.
  std::function<void()> onChange;

 private:
  void applySettings();
  void save() { settings_.save(services_.defaults); }
  void changed() {
    if (onChange) onChange();
  }
  void system(const std::string& line) { services_.logger.system(line); }

  HomeHubServices services_;
  HomeHubSettings settings_;
  bool isPreventingSleep_ = false;
  std::optional<WakeOnLanStatus> wakeOnLanStatus_;
  SleepInhibitor::LockId sleepLockId_ = 0;
  WeakFactory<HomeHubManager> weakFactory_{this};  // last member
};

}  // namespace quibex
