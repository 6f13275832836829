// The status menu as data: every item's title, enabled state, check mark, image and
// submenu, and the rules that turn the sidecar's state, the loopback answers, the home hub
// and the updater into those lines. No toolkit here: the renderer draws `snapshot()`. The
// texts are the menu's own; the rules are pure, so the tests drive them with tables.
// Main loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status_item.h"
#include "shell/browser_profile.h"
#include "shell/home_hub.h"
#include "sidecar/status_records.h"

namespace quibex {

/// One element of `browsers` in the answer to "/api/browsers".
struct MenuBrowserEntry {
  std::string name = "Unknown";
  std::string type = "unknown";
  std::string id;
  std::optional<std::int64_t> tabCount;
  friend bool operator==(const MenuBrowserEntry&, const MenuBrowserEntry&) = default;
};

struct BrowserList {
  std::vector<MenuBrowserEntry> browsers;
  std::optional<std::string> activeBrowserId;
};

/// The answer to "/api/storage-stats" when all four figures are present.
struct StorageStats {
  std::int64_t sizeBytes = 0;
  std::int64_t activeThreads = 0;
  std::int64_t attachments = 0;
  std::int64_t skills = 0;
};

/// nullopt unless the body is a JSON object whose `browsers` is an array of objects.
std::optional<BrowserList> parseBrowserList(std::string_view body);
/// nullopt unless the body is a JSON object with all four figures as integers.
std::optional<StorageStats> parseStorageStats(std::string_view body);

/// "0 B", "500.0 B", "1.5 KB", ... "TB" (1024-based, one decimal).
std::string formatBytes(std::int64_t bytes);
/// Age of the last sync: "now" below 5 s, then whole seconds "s", minutes "m", hours "h".
std::string syncAgeText(std::int64_t ageMs);
/// "Sync: Not connected" / "Sync: Waiting for data..." / "Sync: BUILD [details]".
std::string syncLine(const std::optional<SyncStatus>& sync, std::int64_t nowMs);
/// "Server: V" followed by " | UI: ..." and " | Agent: ..." when known.
std::string versionLine(const std::optional<std::string>& appVersion,
                        const std::optional<SyncStatus>& sync);

namespace menu_id {
inline constexpr std::string_view serverStatus = "serverStatus";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view extensionStatus = "extensionStatus";
inline constexpr std::string_view syncStatus = "syncStatus";
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view clientCount = "clientCount";
inline constexpr std::string_view storage = "storage";
inline constexpr std::string_view browsers = "browsers";
inline constexpr std::string_view noBrowsers = "noBrowsers";
inline constexpr std::string_view browserPrefix = "browser.";  ///< + index
inline constexpr std::string_view copyNetworkAddress = "copyNetworkAddress";
inline constexpr std::string_view toggleSidebar = "toggleSidebar";
inline constexpr std::string_view homeHub = "homeHub";
inline constexpr std::string_view toggleHomeHubMode = "toggleHomeHubMode";
inline constexpr std::string_view toggleLaunchAtLogin = "toggleLaunchAtLogin";
inline constexpr std::string_view togglePreventSleep = "togglePreventSleep";
inline constexpr std::string_view wolStatus = "wolStatus";
inline constexpr std::string_view openEnergySettings = "openEnergySettings";
inline constexpr std::string_view checkForUpdates = "checkForUpdates";
inline constexpr std::string_view openWebUIHTTPS = "openWebUIHTTPS";
inline constexpr std::string_view openWebUI = "openWebUI";
inline constexpr std::string_view restartServer = "restartServer";
inline constexpr std::string_view useInstalledVersion = "useInstalledVersion";
inline constexpr std::string_view viewLogsInFinder = "viewLogsInFinder";
inline constexpr std::string_view copyDebugLog = "copyDebugLog";
inline constexpr std::string_view openExtensionSettings = "openExtensionSettings";
inline constexpr std::string_view certificate = "certificate";
inline constexpr std::string_view manageData = "manageData";
inline constexpr std::string_view quit = "terminate";
}  // namespace menu_id

class StatusMenuModel {
 public:
  /// The menu at launch. `appVersion` is the application's short version (shown as "?"
  /// when absent); `port` the sidecar's configured port.
  StatusMenuModel(std::optional<std::string> appVersion, BrowserProfile browser, std::int64_t port);

  /// Item 1 and, when stopped, the mode line.
  void updateServerStatus(bool isRunning, std::int64_t port, std::int64_t httpsPort);
  /// Item 1 as the restart policy writes it ("Status: Restarting (1/5)...").
  void setServerStatusTitle(std::string title);
  /// Extension, clients, network and certificate lines; nothing when `status` is absent.
  void updateDetailedStatus(const std::optional<ServerStatus>& status,
                            const std::string& lanAddress, std::int64_t port);
  void updateSyncStatus(const std::optional<SyncStatus>& sync, std::int64_t nowMs);
  void updateBrowsersMenu(const BrowserList& list);
  void updateStorageMenu(const std::optional<StorageStats>& stats);
  void updateHomeHubMenuState(const HomeHubSettings& settings, bool isPreventingSleep);
  void updateWoLStatus(const std::optional<WakeOnLanStatus>& status);
  void setSidebarVisible(bool visible);
  /// Without a side panel "Show Sidebar" has nothing to show and is disabled.
  void setPanelAvailable(bool available);
  void setCanCheckForUpdates(bool can);

  StatusMenuSnapshot snapshot() const;
  bool homeHubEnabled() const { return homeHub_.homeHubEnabled; }
  const BrowserProfile& browser() const { return browser_; }

 private:
  std::optional<std::string> appVersion_;
  BrowserProfile browser_;
  std::string serverStatus_ = "Status: Starting...";
  std::string version_;
  std::string extension_ = "Extension: Disconnected";
  std::string sync_ = "Sync: Not synced";
  std::string mode_ = "Mode: Initializing...";
  std::string clients_ = "Clients: 0";
  std::string storage_ = "Storage: --";
  std::string browsersTitle_ = "Browsers: None";
  BrowserList browsers_;
  std::string network_;
  bool sidebarVisible_ = false;
  bool panelAvailable_ = false;
  std::string homeHubTitle_ = "Home Hub";
  HomeHubSettings homeHub_;
  std::string wolStatus_ = "Wake-on-LAN: Checking...";
  bool canCheckForUpdates_ = false;
  std::string certificate_ = "HTTPS: Checking...";
  MenuImage statusImage_{"bubble.left.and.bubble.right", "Quibex"};
};

}  // namespace quibex
