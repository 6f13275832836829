// The host itself: the composition root of the headless and the desktop program that
// `quibex` starts (see host.h).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/environment.h"
#include "base/user_defaults.h"
#include "base/xdg_paths.h"
#include "computer_use_host.h"
#include "desktop_half.h"
#include "host.h"
#include "host_channels.h"
#include "logs/log_manager.h"
#include "logs/log_manager_logger.h"
#include "logs/raw_log_reader.h"
#include "overlay/durable.h"
#include "platform/display_session.h"
#include "platform/inhibitor_activity.h"
#include "platform/linux/dbus/logind_inhibitor.h"
#include "platform/linux/dbus/notifier_linux.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/processes/process_linux.h"
#include "platform/linux/processes/single_instance_linux.h"
#include "platform/linux/system_signals.h"
#include "platform/logged_alerts.h"
#include "program_layout.h"
#include "shell/app_shell.h"
#include "shell/sidecar_failure.h"
#include "shell/url_routing.h"
#include "shell_face.h"
#include "sidecar/host_facts.h"
#include "sidecar/relay_auth.h"
#include "sidecar/server_manager.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

// The application's identifier (what a desktop file and the single-instance guard name).
constexpr std::string_view kApplicationId = "ai.quibex.Quibex";

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// The zone identifier: TZ when it names one, else /etc/localtime's target, else
// /etc/timezone, else UTC.
std::string currentTimeZone(const EnvLookup& env) {
  if (auto tz = nonEmpty(env, "TZ")) {
    std::string v = *tz;
    if (v.front() == ':') v.erase(0, 1);
    if (!v.empty()) return v;
  }
  std::error_code ec;
  fs::path target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string s = target.string();
    auto pos = s.find("zoneinfo/");
    if (pos != std::string::npos) return s.substr(pos + 9);
  }
  if (FILE* f = std::fopen("/etc/timezone", "r")) {
    char buf[128] = {0};
    if (std::fgets(buf, sizeof buf, f)) {
      std::string s(buf);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      std::fclose(f);
      if (!s.empty()) return s;
    } else {
      std::fclose(f);
    }
  }
  return "UTC";
}

void printLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<double> positiveSeconds(const EnvLookup& env, const char* name) {
  auto v = nonEmpty(env, name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || *end != '\0' || !(d > 0) || d > 86400.0 * 365) return std::nullopt;
  return d;
}

ServerManagerConfig configFromEnvironment(const EnvLookup& env, const XdgPaths& xdg) {
  ServerManagerConfig c;
  c.platform = std::string(SidecarOverlay::hostPlatform);
  c.resourcesDir = packagedResourcesDirectory(env);
  c.applicationSupportDir = xdg.dataHome;
  c.overrideNodePath = nonEmpty(env, "QUIBEX_NODE_PATH");
  c.overrideServerBundlePath = nonEmpty(env, "QUIBEX_SERVER_BUNDLE");
  c.overrideAgentBundlePath = nonEmpty(env, "QUIBEX_AGENT_BUNDLE");
  c.overrideUIDistPath = nonEmpty(env, "QUIBEX_UI_DIST");
  c.overrideHelpersDir = nonEmpty(env, "QUIBEX_HELPERS_DIR");
  c.timeZone = currentTimeZone(env);
  c.runtimeFacts = currentRuntimeFacts();
  if (auto s = positiveSeconds(env, "QUIBEX_READY_TIMEOUT"))
    c.readyTimeout = std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  return c;
}

}  // namespace

int runHost(const HostOptions& options, const std::vector<std::string>& arguments) {
  EnvLookup env = processEnvironment();
  XdgPaths xdg = XdgPaths::fromEnvironment(env);

  LogManager logs(LogSettings::defaults(env));
  LogManagerLogger logger(logs);
  GlibMainLoop loop;

  // Single instance first: a later launch hands its quibex:// URLs over and leaves. The
  // guard's listener posts onto the loop, so it is declared after the loop (and so goes
  // before it) and is stopped before the loop's last turn (see the termination below).
  AppShell* shellForUrls = nullptr;
  std::function<bool()> hasVisibleWindows = [] { return false; };
  std::unique_ptr<LinuxSingleInstance> instance;
  auto runtimeDir = instanceRuntimeDirectory(xdg.runtimeDir, fs::temp_directory_path());
  if (runtimeDir) instance = std::make_unique<LinuxSingleInstance>(*runtimeDir);
  // `quibex panel toggle` and `quibex dictation start|stop` from a later run (bound to keys in
  // the compositor where no program may grab them). Set once the panel and voice exist.
  std::function<void(InstanceCommand)> commandHandler;
  if (instance) {
    instance->setCommandReceiver([&loop, &commandHandler](InstanceCommand command) {
      loop.post([&commandHandler, command] {
        if (commandHandler) commandHandler(command);
      });
    });
    // A later launch hands over its quibex:// URLs; one without any opens the application
    // again.
    auto claimed = instance->claimOrHandOver(
        quibexUrlArguments(options.urls),
        [&loop, &shellForUrls, &hasVisibleWindows](std::vector<std::string> urls) {
          loop.post([&shellForUrls, &hasVisibleWindows, urls = std::move(urls)] {
            if (!shellForUrls) return;
            if (urls.empty())
              shellForUrls->applicationShouldHandleReopen(hasVisibleWindows());
            else
              shellForUrls->openUrls(urls);
          });
        });
    if (claimed && *claimed == SingleInstance::Outcome::handedOver) {
      auto incumbent = instance->incumbent().value_or(SingleInstance::Incumbent{0, "unknown path"});
      std::string line =
          "[AppDelegate] Duplicate instance of " + std::string(kApplicationId) +
          " detected \u2014 incumbent pid=" + std::to_string(incumbent.pid) +
          " path=" + incumbent.path +
          ". Activating incumbent and terminating this launch (pid=" + std::to_string(::getpid()) +
          ").";
      logger.system(line);
      logger.app(line);
      return 0;
    }
    if (!claimed && claimed.error().kind == SingleInstanceError::Kind::noAnswer) {
      // Another launch holds the guard: a second host would run a second sidecar on the
      // same data.
      std::string line =
          "[AppDelegate] Another instance of " + std::string(kApplicationId) +
          " is running but did not take this launch: " + claimed.error().description + "; exiting";
      logger.system(line);
      logger.app(line);
      std::cerr << "quibex: another instance is running but did not take this launch: "
                << claimed.error().description << "\n";
      return 1;
    }
    if (!claimed)
      logger.system("[AppDelegate] Single-instance guard unavailable: " +
                    claimed.error().description);
  }
  LinuxProcessLauncher launcher;
  LibnotifyUserNotifier notifier("Quibex");
  DurableOverlayWriter overlayWriter;
  LoggedAlerts loggedAlerts(logger);

  ServerManagerServices services{
      loop,          logger, launcher,         notifier,
      overlayWriter, env,    realPathExists(), [] { return std::chrono::system_clock::now(); },
      printLine};
  // While the sidecar runs, logind is asked to keep the system from idling to sleep.
  LogindInhibitor systemInhibitor;
  InhibitorActivityAssertions activity(systemInhibitor, logger, "Quibex");
  services.activity = &activity;
  ServerManager server(configFromEnvironment(env, xdg), services);
  // The page's sign-in, keychain and location channels; the side panel registers them.
  HostChannels channels = makeHostChannels(loop, logger, env);
  UserDefaults defaults(xdg.configHome / "quibex" / "defaults.json");
  // The side panel and dictation need a display; without one (or with --headless) the
  // host supervises the sidecar without any window.
  std::unique_ptr<DesktopHalf> desktopHalf;
  if (!options.headless) {
    desktopHalf = openDesktopHalf({loop, logger, env, xdg, server, defaults, channels,
                                   QUIBEX_VERSION, moduleDirectory() / "web-extensions"});
    if (!desktopHalf)
      logger.system("[AppDelegate] No usable display (" + detectDisplaySession(env).describe() +
                    " session); running headless");
  }
  bool desktop = desktopHalf != nullptr;
  DesktopPanel* panel = desktop ? &desktopHalf->panel() : nullptr;
  Alerts& alerts = panel ? panel->alerts() : loggedAlerts;

  AppShellTiming timing;
  if (auto scale = positiveSeconds(env, "QUIBEX_TIME_SCALE")) {
    timing.backoffScale = *scale;
    timing.userRestartDelay = std::chrono::milliseconds(static_cast<long long>(2500 * *scale));
  }
  AppShell shell(AppShellServices{loop, logger, server, alerts, overlayWriter,
                                  [] { return std::chrono::system_clock::now(); }, printLine},
                 timing);
  shellForUrls = &shell;
  // Why the sidecar could not start, read from the end of what it last wrote.
  shell.sidecarFailureCause = [&logs, &server] {
    logs.flush();
    auto tail = readRawLogTail(logs.logDirectory() / std::string(logFileName(LogFile::relay)));
    return describeSidecarFailure(tail ? *tail : std::string(), server.port());
  };
  // What hears the shell's events, in this order: dictation, the side panel, computer use,
  // then the status menu and the browser (the face, below).
  std::vector<Subscription> subscriptions;
  if (panel) {
    // Dictation stops before the panel it talks to.
    subscriptions.push_back(
        shell.onTerminate.subscribe([&desktopHalf] { desktopHalf->teardown(); }));
    panel->attach(shell);
    hasVisibleWindows = [panel] { return panel->hasVisibleWindows(); };
  }

  // Sign-in redirects to quibex:// come back through the shell's URL intake.
  shell.onAuthCallbackUrl = [&channels](const std::string& url) {
    return channels.auth->handleCallbackUrl(url);
  };

  // Computer use: the agent's desktop actions, answered through the command channel.
  ComputerUseHost computerUse(
      loop, logger, [&server](const IpcCommand& command) { server.sendIpcCommand(command); }, "",
      options.headless);
  shell.onComputerUseAction = [&computerUse](const ComputerUseActionEvent& event) {
    computerUse.handle(event);
  };
  subscriptions.push_back(shell.onReady.subscribe(
      [&computerUse](const ReadyEvent&) { computerUse.sidecarRestarted(); }));

  // The menu's Show/Hide Sidebar drives the panel.
  SidePanelHooks panelHooks;
  if (panel) {
    panelHooks.isVisible = [panel] { return panel->controller().isShown(); };
    panelHooks.show = [panel] { panel->controller().show(); };
    panelHooks.hide = [panel] { panel->controller().hide(); };
  }

  std::unique_ptr<ShellFace> face;
  bool terminating = false;
  auto terminate = [&] {
    if (terminating) return;
    terminating = true;
    logger.system("[AppDelegate] Termination requested");
    if (face) face->willTerminate();
    shell.applicationWillTerminate();
    // Stay until the sidecar has gone (it got STOP; SIGTERM follows after the force delay),
    // so that it can finish its work before the host leaves.
    auto deadline = loop.now() + std::chrono::seconds(9);
    auto check = std::make_shared<std::function<void()>>();
    *check = [&loop, &server, &instance, deadline, weakCheck = std::weak_ptr(check)] {
      if (!server.hasUnfinishedLaunches() || loop.now() >= deadline) {
        // No hand-over is taken from here on (a later launch starts afresh instead); the
        // ones already taken were posted before the quit below and are routed first.
        instance.reset();
        // One more turn, so the shell sees the sidecar's `stopped` first.
        loop.post([&loop] { loop.quit(); });
        return;
      }
      if (auto again = weakCheck.lock())
        loop.postDelayed(std::chrono::milliseconds(50), [again] { (*again)(); });
    };
    loop.post([check] { (*check)(); });
  };
  TerminationSignalWatcher signals([&](int) { terminate(); });

  face = ShellFace::create(ShellFaceContext{loop, logger, server, shell, overlayWriter, env, xdg,
                                            defaults, packagedResourcesDirectory(env),
                                            logs.logDirectory(), desktop, moduleDirectory(),
                                            [&] { loop.post([&] { terminate(); }); }, panelHooks});
  if (panel) {
    panel->controller().onVisibilityChanged = [&face](bool shown) {
      if (StatusMenu* menu = face ? face->statusMenu() : nullptr)
        menu->sidebarVisibilityChanged(shown);
    };
    shell.onReloadSidepanel = [panel] { panel->controller().loadUI(true); };
    // Where no desktop panel shows the status item (GNOME without an extension, a bare
    // compositor), its menu is a button in the panel's title bar.
    if (StatusMenu* menu = face->statusMenu()) {
      panel->controller().offerStatusMenu([menu] { menu->popUp(); });
      menu->watchShownByDesktop(
          [panel](bool shown) { panel->controller().statusItemShownByDesktop(shown); });
    }
  }
  commandHandler = [panel, &desktopHalf, &logger](InstanceCommand command) {
    logger.system("[AppDelegate] Command from another run: " + std::string(toText(command)));
    switch (command) {
      case InstanceCommand::panelToggle:
        if (panel) panel->controller().toggle();
        return;
      case InstanceCommand::dictationStart:
      case InstanceCommand::dictationStop:
        if (!desktopHalf || !desktopHalf->reportHoldKey(command == InstanceCommand::dictationStart))
          logger.system("[VoiceHotkey] Dictation command ignored: hold-to-talk is off");
        return;
    }
  };

  std::unique_ptr<LogindSleepWatcher> sleepWatcher;
  loop.post([&] {
    shell.applicationDidFinishLaunching(arguments, logs.logDirectory().string());
    if (!options.urls.empty()) shell.openUrls(options.urls);
    if (desktopHalf) desktopHalf->applicationDidFinishLaunching();
    // After the sidecar is on its way: the system bus can take a while to answer.
    if (auto watcher = LogindSleepWatcher::start([&shell] { shell.systemDidWake(); },
                                                 [&desktopHalf] {
                                                   if (desktopHalf) desktopHalf->systemWillSleep();
                                                 })) {
      sleepWatcher = std::move(*watcher);
    } else {
      logger.system("[AppDelegate] Not watching for wake: " + watcher.error());
    }
  });
  loop.run();
  commandHandler = nullptr;
  if (panel) {
    panel->controller().onVisibilityChanged = nullptr;
    panel->controller().offerStatusMenu(nullptr);
  }
  face.reset();
  logs.flush();
  return 0;
}

}  // namespace quibex
