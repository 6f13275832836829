#include "shell/app_shell.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "overlay/sidecar_overlay.h"

namespace quibex {

AppShell::AppShell(AppShellServices services, AppShellTiming timing)
    : services_(std::move(services)), timing_(timing) {}

void AppShell::applicationDidFinishLaunching(const std::vector<std::string>& arguments,
                                             const std::string& logDirectory) {
  system("[AppDelegate] applicationDidFinishLaunching");
  system("[AppDelegate] Logs: " + logDirectory);
  app("[AppDelegate] === quibex launched ===");

  // The manager already delivers on the main loop; the shell takes each event one turn
  // later, after the manager's own handling.
  services_.server.onEvent = [loop = &services_.loop,
                              handle = weakFactory_.bind([](AppShell& self, ServerEvent event) {
                                self.handleServerEvent(event);
                              })](const ServerEvent& event) mutable {
    loop->post([handle, event]() mutable { handle(event); });
  };
  system("[AppDelegate] Subscribed to server status");

  // The side panel's surface (empty in a headless host, so it never advertises channels it
  // cannot serve).
  services_.server.setShellSurface(shellSurface);

  auto condemned = SidecarOverlay::useInstalledVersionAtLaunch(
      arguments, services_.server.resolvedDataDir(), services_.wallClock(), services_.logger,
      services_.overlayWriter);
  if (condemned) {
    std::string list;
    for (size_t i = 0; i < condemned->size(); ++i) list += (i ? ", " : "") + (*condemned)[i];
    if (condemned->empty()) list = "nothing (no update was running)";
    std::string line = "[AppDelegate] Launched with " +
                       std::string(SidecarOverlay::useInstalledVersionArgument) + ": condemned " +
                       list;
    system(line);
    app(line);
  }

  startServer();
  system("[AppDelegate] startServer() called");
  if (onSidepanelInitialize) {
    onSidepanelInitialize();
    system("[AppDelegate] Sidepanel window initialized");
  }
}

void AppShell::startServer() {
  system("[AppDelegate] startServer() entering");
  auto result = services_.server.start();
  if (result) {
    system("[AppDelegate] ServerManager.start() completed successfully");
    return;
  }
  std::string description = result.error().localizedDescription();
  system("[AppDelegate] Failed to start server: " + description);
  services_.alerts.showAlert("Server Error", description);
}

void AppShell::cancelCrashRecovery() {
  if (crashRecovery_) crashRecovery_->cancel();
  crashRecovery_.reset();
}

void AppShell::beginUserStop() {
  isUserInitiatedStop_ = true;
  restartAttempts_ = 0;
  cancelCrashRecovery();
  services_.server.stop();
}

void AppShell::resumeAfterUserStop(bool reloadSidepanel) {
  isUserInitiatedStop_ = false;
  if (reloadSidepanel) reloadSidepanelOnReady_ = true;
  startServer();
}

void AppShell::setServerStatusTitle(std::string title) {
  serverStatusTitle_ = std::move(title);
  onServerStatusTitle.notify(*serverStatusTitle_);
}

void AppShell::restartServer() {
  app("[AppDelegate] restartServer() called");
  beginUserStop();
  app("[AppDelegate] stop() returned, scheduling restart in 2.5s");
  // The logger outlives the shell (composition root), so the late line is still written.
  services_.loop.postDelayed(
      timing_.userRestartDelay, [&logger = services_.logger, ref = weakFactory_.weakRef()] {
        AppShell* self = ref.get();
        logger.app(std::string("[AppDelegate] Restart callback fired, self is ") +
                   (self ? "valid" : "nil"));
        if (!self) {
          logger.app("[AppDelegate] ERROR: self is nil in restart callback!");
          return;
        }
        self->isUserInitiatedStop_ = false;
        self->app("[AppDelegate] Calling startServer() from restart callback");
        self->startServer();
        self->app("[AppDelegate] startServer() returned from restart callback");
      });
}

void AppShell::handleServerEvent(const ServerEvent& event) {
  if (auto* ready = std::get_if<ReadyEvent>(&event)) {
    services_.print("[AppDelegate] Server ready on port " + std::to_string(ready->port));
    restartAttempts_ = 0;
    services_.server.requestStatus();
    services_.server.requestSyncStatus();
    onReady.notify(*ready);
    if (reloadSidepanelOnReady_) {
      reloadSidepanelOnReady_ = false;
      if (onReloadSidepanel) onReloadSidepanel();
    }
    if (!hasShownSidepanelOnStartup_) {
      hasShownSidepanelOnStartup_ = true;
      // Without a side panel (headless) there is nothing to show and nothing to say.
      if (onFirstReady) {
        onFirstReady();
        system("[AppDelegate] Sidepanel shown after READY event");
      }
    }
  } else if (auto* stopped = std::get_if<StoppedEvent>(&event)) {
    handleStopped(*stopped);
  } else if (auto* error = std::get_if<ErrorEvent>(&event)) {
    services_.print("[AppDelegate] Server error: " + error->message);
    services_.alerts.showAlert("Server Error", error->message);
  } else if (auto* action = std::get_if<ComputerUseActionEvent>(&event)) {
    if (onComputerUseAction) {
      onComputerUseAction(*action);
      return;
    }
    // No computer use in this process: answer at once so the agent never waits.
    IpcCommand::ComputerUseResult result;
    result.requestId = action->requestId;
    result.error = "Computer use is not available on this host";
    services_.server.sendIpcCommand(IpcCommand::computerUseResult(result));
  } else if (auto* close = std::get_if<CloseSafariTabsEvent>(&event)) {
    if (onCloseBrowserTabs)
      onCloseBrowserTabs(close->urlPatterns);
    else
      app("[AppDelegate] Browser control is not available on this host; request ignored");
  } else if (std::holds_alternative<ActivateSafariEvent>(event)) {
    if (onActivateBrowser)
      onActivateBrowser();
    else
      app("[AppDelegate] Browser control is not available on this host; request ignored");
  }
}

void AppShell::handleStopped(const StoppedEvent& stopped) {
  if (onSidecarStopped) onSidecarStopped();
  if (SidecarOverlay::isRestartExit(stopped.exitCode)) {
    app("[AppDelegate] Sidecar asked to be respawned from its OTA overlay (exit " +
        std::to_string(*stopped.exitCode) + "); restarting now");
    restartAttempts_ = 0;
    cancelCrashRecovery();
    startServer();
    return;
  }
  if (isUserInitiatedStop_) {
    app("[AppDelegate] Server stopped (user-initiated)");
    isUserInitiatedStop_ = false;
    return;
  }
  int n = ++restartAttempts_;
  if (n < maxRestartAttempts + 1) {
    double seconds = std::min(std::pow(2.0, n), 16.0);
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f", seconds);
    app("[AppDelegate] Server stopped unexpectedly, restart attempt " + std::to_string(n) + "/" +
        std::to_string(maxRestartAttempts) + " in " + delay + "s");
    setServerStatusTitle("Status: Restarting (" + std::to_string(n) + "/" +
                         std::to_string(maxRestartAttempts) + ")...");
    cancelCrashRecovery();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds * timing_.backoffScale));
    crashRecovery_ = services_.loop.postDelayed(wait, weakFactory_.bind([](AppShell& self) {
      self.crashRecovery_.reset();
      self.app("[AppDelegate] Crash recovery: starting server (attempt " +
               std::to_string(self.restartAttempts_) + ")");
      self.startServer();
    }));
    return;
  }
  app("[AppDelegate] Server crashed " + std::to_string(n - 1) + " times, giving up");
  std::optional<std::string> cause = sidecarFailureCause ? sidecarFailureCause() : std::nullopt;
  if (cause) app("[AppDelegate] Cause: " + *cause);
  setServerStatusTitle("Status: Crashed (restart failed)" + (cause ? ": " + *cause : ""));
  if (onSidecarGaveUp)
    onSidecarGaveUp(cause.value_or("The server stopped " + std::to_string(n - 1) +
                                   " times in a row without saying why."));
}

void AppShell::systemDidWake() {
  system("[AppDelegate] System woke from sleep \u2014 notifying relay server and sidepanel");
  services_.server.notifySystemWake();
  if (onWake) onWake();
}

void AppShell::openUrls(const std::vector<std::string>& urls) {
  std::vector<std::string> rest;
  for (const auto& url : urls) {
    if (onAuthCallbackUrl && onAuthCallbackUrl(url)) {
      system("[AppDelegate] routeIncomingURL: sign-in callback handed to the waiting sign-in");
      app("[AppDelegate] routeIncomingURL: sign-in callback handed to the waiting sign-in");
      continue;
    }
    rest.push_back(url);
  }
  if (rest.empty()) return;
  UrlRouting routing = quibex::openUrls(rest);
  routing.writeTo(services_.logger);
  for (const auto& install : routing.hubInstalls) {
    std::erase(pendingHubInstalls_, install);
    pendingHubInstalls_.push_back(install);
    if (pendingHubInstalls_.size() > maxPendingHubInstalls) {
      std::string line = "[AppDelegate] Too many hub installs waiting — dropping packageId=" +
                         escapeForLog(pendingHubInstalls_.front().packageId, true);
      system(line);
      app(line);
      pendingHubInstalls_.erase(pendingHubInstalls_.begin());
    }
    if (onHubInstall) onHubInstall(install);
  }
}

std::vector<HubInstallRequest> AppShell::takePendingHubInstalls() {
  return std::exchange(pendingHubInstalls_, {});
}

bool AppShell::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  if (onReopen) {
    onReopen();
    sidebarItemTitle_ = "Hide Sidebar";
  }
  return true;
}

void AppShell::applicationWillTerminate() {
  cancelCrashRecovery();
  onTerminate.notify();
  isUserInitiatedStop_ = true;
  services_.server.stop();
}

}  // namespace quibex
