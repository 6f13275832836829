// AppShell: the application's root object without its windows. It runs the start-up
// order, owns the sidecar restart policy (user restart, exit-75 respawn, crash recovery
// with back-off and a give-up point), routes quibex:// URLs, reacts to system wake and
// stops the sidecar at termination. Built once by the composition root with the server
// manager it drives; main loop only. Timers hold the shell weakly.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/iso8601.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/observers.h"
#include "base/weak_guard.h"
#include "overlay/durable.h"
#include "platform/dialogs.h"
#include "shell/url_routing.h"
#include "sidecar/server_event.h"
#include "sidecar/server_manager.h"

namespace quibex {

struct AppShellServices {
  MainLoop& loop;
  Logger& logger;
  ServerManager& server;
  Alerts& alerts;
  OverlayWriter& overlayWriter;
  std::function<SystemTime()> wallClock;
  /// Where "print" lines go (standard output in the product).
  std::function<void(const std::string&)> print;
};

struct AppShellTiming {
  std::chrono::milliseconds userRestartDelay{2500};
  /// Crash n (1-based) waits min(2^n, 16) seconds times this scale (1.0 in the product).
  double backoffScale = 1.0;
};

class AppShell {
 public:
  static constexpr int maxRestartAttempts = 5;

  AppShell(AppShellServices services, AppShellTiming timing = {});
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  /// The start-up order: logs, subscription to the manager, the bridge surface, the
  /// use-installed-version switch, then the sidecar. `arguments` includes the program path.
  void applicationDidFinishLaunching(const std::vector<std::string>& arguments,
                                     const std::string& logDirectory);
  void startServer();
  /// "Restart Server": stop now, start again after the user-restart delay.
  void restartServer();
  /// A stop the user asked for (restart, switching sidecar versions): the coming `stopped`
  /// is not a crash, the crash counter and any pending recovery are cleared.
  void beginUserStop();
  /// Starts the sidecar again after `beginUserStop`; with `reloadSidepanel` the next READY
  /// reloads the side panel's page with its caches cleared.
  void resumeAfterUserStop(bool reloadSidepanel);
  void handleServerEvent(const ServerEvent& event);
  /// The system woke from sleep.
  void systemDidWake();
  /// URLs handed over by a later launch or the operator's `open`.
  void openUrls(const std::vector<std::string>& urls);
  /// Stops the sidecar (STOP_ALL_MCP_SERVERS, STOP, SIGTERM after the force delay) without
  /// waiting for it.
  void applicationWillTerminate();
  /// The application was opened again (a later launch without URLs): with no window of
  /// ours visible, the side panel is shown. Always true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  int restartAttempts() const { return restartAttempts_; }
  bool isUserInitiatedStop() const { return isUserInitiatedStop_; }
  bool hasPendingCrashRecovery() const { return crashRecovery_.has_value(); }
  bool reloadSidepanelOnReady() const { return reloadSidepanelOnReady_; }
  /// Title of the menu's server status line as the policy last set it.
  const std::optional<std::string>& serverStatusTitle() const { return serverStatusTitle_; }
  /// Title of the menu's sidebar item as the shell last set it.
  const std::optional<std::string>& sidebarItemTitle() const { return sidebarItemTitle_; }
  /// At most this many hub installs wait; past it the oldest gives way.
  static constexpr std::size_t maxPendingHubInstalls = 16;
  /// Hub installs waiting for the side panel, oldest first: each request once (a repeated
  /// one moves to the end), at most maxPendingHubInstalls.
  const std::vector<HubInstallRequest>& pendingHubInstalls() const { return pendingHubInstalls_; }
  /// Hands the waiting hub installs over (oldest first) and forgets them.
  std::vector<HubInstallRequest> takePendingHubInstalls();
  /// Called when a hub install arrives (the side panel hooks in here).
  std::function<void(const HubInstallRequest&)> onHubInstall;
  /// Called when the first READY arrives (the side panel is shown then).
  std::function<void()> onFirstReady;
  /// Offered every incoming URL before it is routed; true when a sign-in waiting for its
  /// redirect took it. A taken URL carries an authorisation code: it is not logged.
  std::function<bool(const std::string& url)> onAuthCallbackUrl;

  // ---- the side panel's hooks; a headless host leaves them empty ----
  /// The bridge surface the server manager advertises; handed over before the first launch.
  ShellSurface shellSurface;
  /// Called at launch once the sidecar was started: the panel takes the port and registers
  /// its hotkey and observers.
  std::function<void()> onSidepanelInitialize;
  /// Every READY, after the status requests and before the first-READY show: the panel
  /// takes the port and the relay session secret, computer use starts afresh, the menu
  /// refreshes and the browser state is reported, in the order they subscribed.
  Observers<const ReadyEvent&> onReady;
  /// Called after the sidecar was told that the machine woke (the page's resume hook).
  std::function<void()> onWake;
  /// At termination, before the sidecar is stopped (dictation, then the panel, tear down).
  Observers<> onTerminate;
  /// Shows the side panel when the application is opened again.
  std::function<void()> onReopen;
  /// Every stop of the sidecar, expected or not.
  std::function<void()> onSidecarStopped;
  /// The shell gave up restarting the sidecar; `cause` says why as well as is known.
  std::function<void(const std::string& cause)> onSidecarGaveUp;
  /// Why the sidecar failed, from what it last wrote; nullopt when nothing tells.
  std::function<std::optional<std::string>()> sidecarFailureCause;
  /// Runs each computer-use request; without it every request is answered with an error.
  std::function<void(const ComputerUseActionEvent&)> onComputerUseAction;

  // ---- the shell's face: status menu and browser connectivity ----
  /// Called at the READY that follows a request to reload the side panel.
  std::function<void()> onReloadSidepanel;
  /// Whenever the policy writes the menu's server status line.
  Observers<const std::string&> onServerStatusTitle;
  /// CLOSE_SAFARI_TABS and ACTIVATE_SAFARI; without them the requests are logged.
  std::function<void(const std::vector<std::string>& urlPatterns)> onCloseBrowserTabs;
  std::function<void()> onActivateBrowser;

 private:
  void handleStopped(const StoppedEvent& stopped);
  void cancelCrashRecovery();
  void setServerStatusTitle(std::string title);
  void app(const std::string& line) { services_.logger.app(line); }
  void system(const std::string& line) { services_.logger.system(line); }

  AppShellServices services_;
  AppShellTiming timing_;
  int restartAttempts_ = 0;
  bool isUserInitiatedStop_ = false;
  bool hasShownSidepanelOnStartup_ = false;
  bool reloadSidepanelOnReady_ = false;
  std::optional<TimerHandle> crashRecovery_;
  std::optional<std::string> serverStatusTitle_;
  std::optional<std::string> sidebarItemTitle_;
  std::vector<HubInstallRequest> pendingHubInstalls_;
  WeakFactory<AppShell> weakFactory_{this};  // last member
};

}  // namespace quibex
