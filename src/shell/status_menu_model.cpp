#include "shell/status_menu_model.h"

#include <cstdio>

#include "base/json.h"

namespace quibex {

namespace {

// The first `count` characters of UTF-8 text (a malformed byte counts as one).
std::string firstCharacters(const std::string& text, size_t count) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    i = std::min(text.size(), i + len);
    ++n;
  }
  return text.substr(0, i);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

MenuEntry info(std::string_view id, const std::string& title) {
  MenuEntry e;
  e.id = std::string(id);
  e.title = title;
  e.enabled = false;
  return e;
}

MenuEntry action(std::string_view id, const std::string& title, bool enabled = true,
                 KeyEquivalent key = {}) {
  MenuEntry e;
  e.id = std::string(id);
  e.title = title;
  e.enabled = enabled;
  e.key = std::move(key);
  return e;
}

MenuEntry submenuParent(std::string_view id, const std::string& title,
                        std::vector<MenuEntry> children) {
  MenuEntry e;
  e.id = std::string(id);
  e.title = title;
  e.enabled = true;
  e.hasSubmenu = true;
  e.submenu = std::move(children);
  return e;
}

}  // namespace

// ---- answers ----

std::optional<BrowserList> parseBrowserList(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* browsers = getArray(*parsed, "browsers");
  if (!browsers) return std::nullopt;
  BrowserList list;
  for (const Json& item : *browsers) {
    if (!item.is_object()) return std::nullopt;
    MenuBrowserEntry entry;
    if (auto v = getString(item, "name")) entry.name = *v;
    if (auto v = getString(item, "type")) entry.type = *v;
    if (auto v = getString(item, "id")) entry.id = *v;
    entry.tabCount = getInt(item, "tabCount");
    list.browsers.push_back(std::move(entry));
  }
  list.activeBrowserId = getString(*parsed, "activeBrowserId");
  return list;
}

std::optional<StorageStats> parseStorageStats(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto figure = [&](const char* object, const char* member) -> std::optional<std::int64_t> {
    const Json* o = getObject(*parsed, object);
    return o ? getInt(*o, member) : std::nullopt;
  };
  auto size = figure("total", "sizeBytes");
  auto threads = figure("threads", "activeCount");
  auto attachments = figure("attachments", "count");
  auto skills = figure("skills", "count");
  if (!size || !threads || !attachments || !skills) return std::nullopt;
  return StorageStats{*size, *threads, *attachments, *skills};
}

// ---- formatting ----

std::string formatBytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  // The integer part of log base 1024, computed without floating-point rounding at the
  // exact powers.
  int e = 0;
  double divisor = 1;
  while (e < 4 && static_cast<double>(bytes) >= divisor * 1024) {
    divisor *= 1024;
    ++e;
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.1f %s", static_cast<double>(bytes) / divisor, units[e]);
  return out;
}

std::string syncAgeText(std::int64_t ageMs) {
  if (ageMs <= 4999) return "now";
  if (ageMs <= 59999) return std::to_string(ageMs / 1000) + "s";
  if (ageMs <= 3599999) return std::to_string(ageMs / 60000) + "m";
  return std::to_string(ageMs / 3600000) + "h";
}

std::string syncLine(const std::optional<SyncStatus>& sync, std::int64_t nowMs) {
  if (!sync) return "Sync: Not connected";
  if (!sync->extensionBuild) return "Sync: Waiting for data...";
  std::vector<std::string> counts;
  if (sync->threadsCount > 0) counts.push_back(std::to_string(sync->threadsCount) + "t");
  if (sync->skillsCount > 0) counts.push_back(std::to_string(sync->skillsCount) + "s");
  if (sync->attachmentsCount > 0) counts.push_back(std::to_string(sync->attachmentsCount) + "a");
  if (sync->hasSettings) counts.push_back("cfg");
  std::vector<std::string> details;
  if (!counts.empty()) details.push_back(joined(counts, "/"));
  if (sync->hasUIAssets) details.push_back("UI");
  if (sync->hasAgentBundle) details.push_back("Agent");
  if (sync->lastSyncTimestamp > 0) details.push_back(syncAgeText(nowMs - sync->lastSyncTimestamp));
  return "Sync: " + *sync->extensionBuild + " [" + joined(details, " ") + "]";
}

std::string versionLine(const std::optional<std::string>& appVersion,
                        const std::optional<SyncStatus>& sync) {
  std::vector<std::string> parts{"Server: " + appVersion.value_or("?")};
  if (sync) {
    if (sync->uiAssetsVersion) parts.push_back("UI: " + *sync->uiAssetsVersion);
    if (sync->agentBundleVersion) parts.push_back("Agent: " + *sync->agentBundleVersion);
  }
  return joined(parts, " | ");
}

// ---- the model ----

StatusMenuModel::StatusMenuModel(std::optional<std::string> appVersion, BrowserProfile browser,
                                 std::int64_t port)
    : appVersion_(std::move(appVersion)), browser_(std::move(browser)) {
  version_ = "Server: " + appVersion_.value_or("?");
  network_ = "Network: 127.0.0.1:" + std::to_string(port);
}

void StatusMenuModel::updateServerStatus(bool isRunning, std::int64_t port,
                                         std::int64_t httpsPort) {
  if (isRunning) {
    serverStatus_ = "Status: Running on port " + std::to_string(port) +
                    " (HTTPS: " + std::to_string(httpsPort) + ")";
  } else {
    serverStatus_ = "Status: Stopped";
    mode_ = "Mode: Offline";
  }
}

void StatusMenuModel::setServerStatusTitle(std::string title) { serverStatus_ = std::move(title); }

void StatusMenuModel::updateDetailedStatus(const std::optional<ServerStatus>& status,
                                           const std::string& lanAddress, std::int64_t port) {
  if (!status) return;
  extension_ = status->extensionConnected ? "Extension: Connected" : "Extension: Disconnected";
  clients_ = "Clients: " + std::to_string(status->clientCount);
  if (status->httpsEnabled && status->httpsPort) {
    network_ = "Network: " + lanAddress + ":" + std::to_string(*status->httpsPort) + " (HTTPS)";
  } else {
    network_ = "Network: " + lanAddress + ":" + std::to_string(port);
    if (!status->httpsEnabled) {
      certificate_ = "HTTPS: Not available";
      return;
    }
  }
  certificate_ =
      "Certificate: " + firstCharacters(status->certFingerprint.value_or("Unknown"), 20) + "...";
}

void StatusMenuModel::updateSyncStatus(const std::optional<SyncStatus>& sync, std::int64_t nowMs) {
  version_ = versionLine(appVersion_, sync);
  sync_ = syncLine(sync, nowMs);
}

void StatusMenuModel::updateBrowsersMenu(const BrowserList& list) {
  browsers_ = list;
  mode_ = list.browsers.empty() ? "Mode: Standalone Server" : "Mode: Server + Relay";
  if (list.browsers.empty()) {
    browsersTitle_ = "Browsers: None";
    statusImage_ = {"bubble.left.and.bubble.right", "Quibex"};
  } else {
    browsersTitle_ = "Browsers: " + std::to_string(list.browsers.size()) + " connected";
    statusImage_ = {"bubble.left.and.bubble.right.fill", "Quibex - Connected"};
  }
}

void StatusMenuModel::updateStorageMenu(const std::optional<StorageStats>& stats) {
  if (!stats) {
    storage_ = "Storage: --";
    return;
  }
  storage_ = "Storage: " + formatBytes(stats->sizeBytes) + " (" +
             std::to_string(stats->activeThreads) + " threads, " +
             std::to_string(stats->attachments) + " attachments, " + std::to_string(stats->skills) +
             " skills)";
}

void StatusMenuModel::updateHomeHubMenuState(const HomeHubSettings& settings,
                                             bool isPreventingSleep) {
  homeHub_ = settings;
  if (!settings.homeHubEnabled) {
    homeHubTitle_ = "Home Hub";
    return;
  }
  std::vector<std::string> words;
  if (settings.launchAtLogin) words.push_back("Auto-start");
  if (isPreventingSleep) words.push_back("Awake");
  homeHubTitle_ = words.empty() ? "Home Hub (Active)" : "Home Hub (" + joined(words, ", ") + ")";
}

void StatusMenuModel::updateWoLStatus(const std::optional<WakeOnLanStatus>& status) {
  if (!status)
    wolStatus_ = "Wake-on-LAN: Unknown";
  else if (!status->isEnabled)
    wolStatus_ = "Wake-on-LAN: Disabled";
  else if (status->macAddress)
    wolStatus_ = "Wake-on-LAN: Enabled (" + *status->macAddress + ")";
  else
    wolStatus_ = "Wake-on-LAN: Enabled";
}

void StatusMenuModel::setSidebarVisible(bool visible) { sidebarVisible_ = visible; }
void StatusMenuModel::setPanelAvailable(bool available) { panelAvailable_ = available; }
void StatusMenuModel::setCanCheckForUpdates(bool can) { canCheckForUpdates_ = can; }

StatusMenuSnapshot StatusMenuModel::snapshot() const {
  using namespace menu_id;
  StatusMenuSnapshot s;
  s.statusImage = statusImage_;
  auto& items = s.items;
  items.push_back(info(serverStatus, serverStatus_));
  items.push_back(info(version, version_));
  items.push_back(info(extensionStatus, extension_));
  items.push_back(info(syncStatus, sync_));
  items.push_back(info(mode, mode_));
  items.push_back(info(clientCount, clients_));
  items.push_back(info(storage, storage_));
  items.push_back(MenuEntry::makeSeparator());

  std::vector<MenuEntry> browserItems;
  bool extensionBrowserConnected = false;
  for (size_t i = 0; i < browsers_.browsers.size(); ++i) {
    const MenuBrowserEntry& b = browsers_.browsers[i];
    std::string title = b.name;
    if (b.tabCount && *b.tabCount > 0)
      title += " (" + std::to_string(*b.tabCount) + " tab" + (*b.tabCount == 1 ? "" : "s") + ")";
    MenuEntry e = info(std::string(browserPrefix) + std::to_string(i), title);
    e.checkable = true;
    e.checked = browsers_.activeBrowserId && *browsers_.activeBrowserId == b.id;
    e.image = browserImage(b.type);
    browserItems.push_back(std::move(e));
    if (b.type == browser_.extensionType) extensionBrowserConnected = true;
  }
  if (browsers_.browsers.empty()) browserItems.push_back(info(noBrowsers, "No browsers connected"));
  if (!extensionBrowserConnected) {
    browserItems.push_back(MenuEntry::makeSeparator());
    MenuEntry get = action(openExtensionSettings, "Get Quibex for " + browser_.displayName + "...");
    get.image = browserImage(browser_.extensionType);
    browserItems.push_back(std::move(get));
  }
  items.push_back(submenuParent(browsers, browsersTitle_, std::move(browserItems)));
  items.push_back(MenuEntry::makeSeparator());

  items.push_back(action(copyNetworkAddress, network_, true, {"c"}));
  items.push_back(action(toggleSidebar, sidebarVisible_ ? "Hide Sidebar" : "Show Sidebar",
                         panelAvailable_, {"p", true, false}));
  items.push_back(MenuEntry::makeSeparator());

  std::vector<MenuEntry> hub;
  MenuEntry enabled =
      action(toggleHomeHubMode, "Enable Home Hub Mode", true, KeyEquivalent{"h", false, true});
  enabled.checkable = true;
  enabled.checked = homeHub_.homeHubEnabled;
  hub.push_back(std::move(enabled));
  hub.push_back(MenuEntry::makeSeparator());
  MenuEntry login = action(toggleLaunchAtLogin, "Launch at Login");
  login.checkable = true;
  login.checked = homeHub_.launchAtLogin;
  hub.push_back(std::move(login));
  MenuEntry prevent = action(togglePreventSleep, "Prevent System Sleep", homeHub_.homeHubEnabled);
  prevent.checkable = true;
  prevent.checked = homeHub_.preventSleep;
  hub.push_back(std::move(prevent));
  hub.push_back(MenuEntry::makeSeparator());
  hub.push_back(info(wolStatus, wolStatus_));
  hub.push_back(action(openEnergySettings, "Open Energy Settings..."));
  items.push_back(submenuParent(homeHub, homeHubTitle_, std::move(hub)));
  items.push_back(MenuEntry::makeSeparator());

  items.push_back(action(checkForUpdates, "Check for Updates\u2026", canCheckForUpdates_));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(action(openWebUIHTTPS, "Open in Browser (HTTPS)", true, {"o"}));
  items.push_back(action(openWebUI, "Open in Browser (HTTP)"));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(action(restartServer, "Restart Server", true, {"r"}));
  items.push_back(action(useInstalledVersion, "Use the Installed Version\u2026"));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(action(viewLogsInFinder, "View Logs in File Manager", true, {"l"}));
  items.push_back(action(copyDebugLog, "Copy Debug Log"));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(info(certificate, certificate_));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(info(manageData, "Use Settings in app to manage data"));
  items.push_back(MenuEntry::makeSeparator());
  items.push_back(action(quit, "Quit Quibex", true, {"q"}));
  return s;
}

}  // namespace quibex
