#include "shell/status_menu.h"

namespace quibex {

namespace {

constexpr const char* kHomeHubEnabledText =
    "Quibex will now run as a home hub server.\n\nEnable \"Launch at Login\" to start "
    "automatically.\nEnable \"Prevent System Sleep\" to keep the server always available.\n\nFor "
    "Wake-on-LAN support, enable \"Wake on LAN\" in this computer's firmware settings and for "
    "its wired connection in the network settings.";

constexpr const char* kPreventSleepText =
    "This will prevent your computer from sleeping while Quibex is running.\n\nThe display may "
    "still turn off, but the system will stay awake to keep the server available.\n\nNote: This "
    "increases power consumption. Consider using Wake-on-LAN instead if you only need occasional "
    "access.";

}  // namespace

StatusMenu::StatusMenu(StatusMenuServices services, std::optional<std::string> appVersion,
                       BrowserProfile browser, SidePanelHooks panel)
    : services_(std::move(services)),
      panel_(std::move(panel)),
      model_(std::move(appVersion), std::move(browser), services_.server.port()) {
  model_.setPanelAvailable(panel_.available());
}

void StatusMenu::setupMenuBar() {
  auto& r = services_.renderer;
  r.onMenuWillOpen = weakFactory_.bind([](StatusMenu& self) { self.menuWillOpen(); });
  r.onMenuDidClose = weakFactory_.bind([](StatusMenu& self) { self.menuDidClose(); });
  r.onActivate =
      weakFactory_.bind([](StatusMenu& self, const std::string& id) { self.activate(id); });
  model_.setCanCheckForUpdates(services_.updates.canCheckForUpdates());
  render();
  // There is no application menu on this desktop to put the item in.
  services_.logger.system(
      "[AppDelegate] No app menu: Use the Installed Version is only in the status item menu");
  services_.logger.system("[AppDelegate] Menu bar setup complete");
}

void StatusMenu::changed() {
  if (renderQueued_) return;
  renderQueued_ = true;
  services_.loop.post(weakFactory_.bind([](StatusMenu& self) {
    self.renderQueued_ = false;
    self.render();
  }));
}

void StatusMenu::render() { services_.renderer.render(model_.snapshot()); }

void StatusMenu::popUp() { services_.renderer.popUp(); }

void StatusMenu::watchShownByDesktop(std::function<void(bool)> changed) {
  services_.renderer.onShownByDesktopChanged = std::move(changed);
}

std::int64_t StatusMenu::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             services_.wallClock().time_since_epoch())
      .count();
}

std::string StatusMenu::lanAddress() const {
  return HomeHubManager::getLocalIP(services_.network, services_.interfaceOverride);
}

// ---- subscriptions ----

void StatusMenu::serverStateChanged() {
  const ServerManagerState& now = services_.server.state();
  bool first = !subscribed_;
  subscribed_ = true;
  if (first || now.isRunning != lastSeen_.isRunning)
    model_.updateServerStatus(now.isRunning, services_.endpoint.port(),
                              services_.endpoint.httpsPort());
  if (first || now.status != lastSeen_.status)
    model_.updateDetailedStatus(now.status, lanAddress(), services_.endpoint.port());
  // Every SYNC_STATUS counts, even an unchanged one: the age of the last sync moves on.
  model_.updateSyncStatus(now.syncStatus, nowMs());
  lastSeen_ = now;
  changed();
}

void StatusMenu::homeHubChanged() {
  const HomeHubManager& hub = services_.homeHub;
  model_.updateHomeHubMenuState(hub.settings(), hub.isPreventingSleep());
  // "Checking..." stays until the one check of this run has reported.
  if (hub.wakeOnLanStatus()) model_.updateWoLStatus(hub.wakeOnLanStatus());
  changed();
}

void StatusMenu::updatesChanged() {
  model_.setCanCheckForUpdates(services_.updates.canCheckForUpdates());
  changed();
}

void StatusMenu::serverDidBecomeReady(const ReadyEvent&) {
  // The status line was written before the sidecar said which ports it took.
  if (services_.server.state().isRunning)
    model_.updateServerStatus(true, services_.endpoint.port(), services_.endpoint.httpsPort());
  changed();
  fetchBrowserList();
}

void StatusMenu::setServerStatusTitle(const std::string& title) {
  model_.setServerStatusTitle(title);
  changed();
}

void StatusMenu::sidebarVisibilityChanged(bool visible) {
  model_.setSidebarVisible(visible);
  changed();
}

// ---- refresh while open ----

void StatusMenu::menuWillOpen() {
  refreshRound();
  armRefresh();
}

void StatusMenu::armRefresh() {
  if (pollTimer_) pollTimer_->cancel();
  // Re-armed after each round, so the rounds stay 3 seconds apart while the menu is open.
  pollTimer_ = services_.loop.postDelayed(refreshInterval, weakFactory_.bind([](StatusMenu& self) {
    self.refreshRound();
    self.armRefresh();
  }));
}

void StatusMenu::menuDidClose() {
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
}

void StatusMenu::refreshRound() {
  fetchBrowserList();
  fetchStorageStats();
  services_.server.requestSyncStatus();
}

void StatusMenu::fetchBrowserList() {
  FetchRequest request{
      services_.endpoint.url("/api/browsers"), {}, std::chrono::seconds(60), 4u << 20};
  services_.http.fetch(
      std::move(request),
      [loop = &services_.loop, apply = weakFactory_.bind([](StatusMenu& self, BrowserList list) {
        self.model_.updateBrowsersMenu(list);
        self.changed();
      })](FetchResult result) {
        if (!result) return;
        auto list = parseBrowserList(result->body);
        if (!list) return;  // the menu stays as it is
        loop->post([apply, list = std::move(*list)]() mutable { apply(std::move(list)); });
      });
}

void StatusMenu::fetchStorageStats() {
  FetchRequest request{
      services_.endpoint.url("/api/storage-stats"), {}, std::chrono::seconds(60), 1u << 20};
  services_.http.fetch(
      std::move(request),
      [loop = &services_.loop,
       apply = weakFactory_.bind([](StatusMenu& self, std::optional<StorageStats> stats) {
         self.model_.updateStorageMenu(stats);
         self.changed();
       })](FetchResult result) {
        std::optional<StorageStats> stats;
        if (result) stats = parseStorageStats(result->body);
        loop->post([apply, stats]() mutable { apply(stats); });
      });
}

// ---- actions ----

void StatusMenu::logWorkspaceFailure(const std::string& what, const WorkspaceOutcome& outcome) {
  if (!outcome) services_.logger.system("[AppDelegate] Could not " + what + ": " + outcome.error());
}

void StatusMenu::activate(const std::string& id) {
  namespace ids = menu_id;
  auto log = [this](std::string what) {
    return weakFactory_.bind([what = std::move(what)](StatusMenu& self, WorkspaceOutcome outcome) {
      self.logWorkspaceFailure(what, outcome);
    });
  };
  if (id == ids::copyNetworkAddress) {
    this->copyNetworkAddress();
  } else if (id == ids::toggleSidebar) {
    this->toggleSidebar();
  } else if (id == ids::toggleHomeHubMode) {
    this->toggleHomeHubMode();
  } else if (id == ids::toggleLaunchAtLogin) {
    services_.homeHub.setLaunchAtLogin(!services_.homeHub.settings().launchAtLogin);
  } else if (id == ids::togglePreventSleep) {
    if (model_.homeHubEnabled()) this->togglePreventSleep();
  } else if (id == ids::openEnergySettings) {
    services_.homeHub.openEnergySettings();
  } else if (id == ids::checkForUpdates) {
    services_.updates.checkForUpdates();
  } else if (id == ids::openWebUIHTTPS) {
    services_.workspace.openUrl(
        "https://127.0.0.1:" + std::to_string(services_.endpoint.httpsPort()) + "/sidepanel.html",
        log("open the web interface"));
  } else if (id == ids::openWebUI) {
    services_.workspace.openUrl(services_.endpoint.url("/sidepanel.html"),
                                log("open the web interface"));
  } else if (id == ids::restartServer) {
    services_.shell.restartServer();
  } else if (id == ids::useInstalledVersion) {
    services_.updates.useInstalledVersion();
  } else if (id == ids::viewLogsInFinder) {
    services_.workspace.openFolder(services_.logDirectory, log("open the log folder"));
  } else if (id == ids::copyDebugLog) {
    services_.debugLog.copyDebugLog();
  } else if (id == ids::openExtensionSettings) {
    this->openExtensionSettings();
  } else if (id == ids::quit) {
    if (services_.quit) services_.quit();
  }
}

void StatusMenu::copyNetworkAddress() {
  std::string address = lanAddress();
  const auto& status = services_.server.state().status;
  std::string url = status && status->httpsEnabled && status->httpsPort
                        ? "https://" + address + ":" + std::to_string(*status->httpsPort)
                        : "http://" + address + ":" + std::to_string(services_.endpoint.port());
  services_.clipboard.setText(url);
}

void StatusMenu::toggleSidebar() {
  if (!panel_.available()) return;
  if (panel_.isVisible()) {
    panel_.hide();
    model_.setSidebarVisible(false);
  } else {
    panel_.show();
    model_.setSidebarVisible(true);
  }
  changed();
}

void StatusMenu::toggleHomeHubMode() {
  bool enable = !services_.homeHub.settings().homeHubEnabled;
  services_.homeHub.setHomeHubEnabled(enable);
  if (enable) services_.alerts.showAlert("Home Hub Mode Enabled", kHomeHubEnabledText);
}

void StatusMenu::togglePreventSleep() {
  HomeHubManager& hub = services_.homeHub;
  if (hub.settings().preventSleep) {
    hub.setPreventSleepSetting(false);
    hub.disablePreventSleep();
    return;
  }
  services_.alerts.runAlert(AlertRequest{"Prevent System Sleep",
                                         kPreventSleepText,
                                         {"Enable", "Cancel"},
                                         AlertRequest::Style::informational},
                            weakFactory_.bind([](StatusMenu& self, int button) {
                              if (button != 0) return;
                              HomeHubManager& hub = self.services_.homeHub;
                              hub.setPreventSleepSetting(true);
                              if (hub.settings().homeHubEnabled)
                                hub.enablePreventSleep();
                              else
                                hub.disablePreventSleep();
                            }));
}

void StatusMenu::openExtensionSettings() {
  const BrowserProfile& browser = model_.browser();
  services_.workspace.launchProgram(
      browser.programs, {browser.extensionPage},
      weakFactory_.bind([](StatusMenu& self, WorkspaceOutcome outcome) {
        if (outcome) return;
        const BrowserProfile& browser = self.model_.browser();
        self.services_.logger.system("[AppDelegate] Could not open " + browser.displayName +
                                     "'s extension page: " + outcome.error() +
                                     ", falling back to opening " + browser.displayName);
        self.services_.workspace.launchProgram(
            browser.programs, {}, self.weakFactory_.bind([](StatusMenu& self, WorkspaceOutcome o) {
              self.logWorkspaceFailure("open " + self.model_.browser().displayName, o);
            }));
      }));
}

}  // namespace quibex
