// The host itself: the composition root of `quibex` / `quibex --headless`, plus the
// operator commands that share its wiring (`open`, `relay-token`, `capabilities`).
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/environment.h"
#include "base/xdg_paths.h"
#include "commands.h"
#include "logs/log_manager.h"
#include "logs/log_manager_logger.h"
#include "overlay/durable.h"
#include "platform/alerts.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/notifier_linux.h"
#include "platform/linux/process_linux.h"
#include "platform/linux/single_instance_linux.h"
#include "platform/linux/system_signals.h"
#include "shell/app_shell.h"
#include "shell/url_routing.h"
#include "sidecar/host_facts.h"
#include "sidecar/relay_auth.h"
#include "sidecar/server_manager.h"
#include "voice/voice_input_linux.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<fs::path> packagedResourcesDirectory(const EnvLookup& env) {
  if (auto v = nonEmpty(env, "QUIBEX_RESOURCES_DIR")) return fs::path(*v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path candidate = exe.parent_path().parent_path() / "share" / "quibex";
  if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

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

std::string kernelRelease() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.release;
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
  c.runtimeFacts.kernelRelease = kernelRelease();
  if (auto s = positiveSeconds(env, "QUIBEX_READY_TIMEOUT"))
    c.readyTimeout = std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  return c;
}

struct HostOptions {
  bool headless = false;
  bool useInstalledVersion = false;
  std::vector<std::string> urls;
};

int runHost(const HostOptions& options, const std::vector<std::string>& arguments) {
  EnvLookup env = processEnvironment();
  XdgPaths xdg = XdgPaths::fromEnvironment(env);

  // Single instance first: a later launch hands its URLs over and leaves.
  auto runtimeDir = instanceRuntimeDirectory(xdg.runtimeDir, fs::temp_directory_path());
  std::unique_ptr<LinuxSingleInstance> instance;
  if (runtimeDir) instance = std::make_unique<LinuxSingleInstance>(*runtimeDir);

  LogManager logs(LogSettings::defaults(env));
  LogManagerLogger logger(logs);
  GlibMainLoop loop;

  AppShell* shellForUrls = nullptr;
  if (instance) {
    auto claimed = instance->claimOrHandOver(options.urls,
                                             [&loop, &shellForUrls](std::vector<std::string> urls) {
                                               loop.post([&shellForUrls, urls = std::move(urls)] {
                                                 if (shellForUrls && !urls.empty())
                                                   shellForUrls->openUrls(urls);
                                               });
                                             });
    if (claimed && *claimed == SingleInstance::Outcome::handedOver) {
      logger.system("[AppDelegate] Another instance is running; handed over " +
                    std::to_string(options.urls.size()) + " URL(s) and exiting");
      return 0;
    }
    if (!claimed)
      logger.system("[AppDelegate] Single-instance guard unavailable: " +
                    claimed.error().description);
  }
  if (!options.headless)
    logger.system("[AppDelegate] No side panel in this build; running headless");

  LinuxProcessLauncher launcher;
  LibnotifyUserNotifier notifier("Quibex");
  DurableOverlayWriter overlayWriter;
  LoggedAlertPresenter alerts(logger);

  ServerManagerServices services{
      loop,          logger, launcher,         notifier,
      overlayWriter, env,    realPathExists(), [] { return std::chrono::system_clock::now(); },
      printLine};
  ServerManager server(configFromEnvironment(env, xdg), services);

  AppShellTiming timing;
  if (auto scale = positiveSeconds(env, "QUIBEX_TIME_SCALE")) {
    timing.backoffScale = *scale;
    timing.userRestartDelay = std::chrono::milliseconds(static_cast<long long>(2500 * *scale));
  }
  AppShell shell(AppShellServices{loop, logger, server, alerts, overlayWriter,
                                  [] { return std::chrono::system_clock::now(); }, printLine},
                 timing);
  shellForUrls = &shell;

  // Voice input: the speech service, the page's whisperSTT serving object and hold-to-talk.
  // The side panel registers voice->whisperSTT() as the channel's serving object and hands
  // over its web view (setWebViewProvider) and whether it has the focus (setHostFocusQuery).
  UserDefaults defaults(xdg.configHome / "quibex" / "defaults.json");
  std::unique_ptr<LinuxVoiceInput> voice;
  if (!options.headless)
    voice = std::make_unique<LinuxVoiceInput>(loop, logger, defaults, xdg,
                                              VoiceSettings::fromEnvironment(env), true);

  bool terminating = false;
  TerminationSignalWatcher signals([&](int) {
    if (terminating) return;
    terminating = true;
    logger.system("[AppDelegate] Termination requested");
    shell.applicationWillTerminate();
    // Stay until the sidecar has gone (it got STOP; SIGTERM follows after the force delay),
    // so that it can finish its work before the host leaves.
    auto deadline = loop.now() + std::chrono::seconds(9);
    auto check = std::make_shared<std::function<void()>>();
    *check = [&loop, &server, deadline, weakCheck = std::weak_ptr(check)] {
      if (!server.hasUnfinishedLaunches() || loop.now() >= deadline) {
        // One more turn, so the shell sees the sidecar's `stopped` first.
        loop.post([&loop] { loop.quit(); });
        return;
      }
      if (auto again = weakCheck.lock())
        loop.postDelayed(std::chrono::milliseconds(50), [again] { (*again)(); });
    };
    loop.post([check] { (*check)(); });
  });

  std::unique_ptr<LogindSleepWatcher> sleepWatcher;
  loop.post([&] {
    shell.applicationDidFinishLaunching(arguments, logs.logDirectory().string());
    if (!options.urls.empty()) shell.openUrls(options.urls);
    if (voice) voice->applicationDidFinishLaunching();
    // After the sidecar is on its way: the system bus can take a while to answer.
    if (auto watcher = LogindSleepWatcher::start([&shell] { shell.systemDidWake(); },
                                                 [&voice] {
                                                   if (voice) voice->systemWillSleep();
                                                 })) {
      sleepWatcher = std::move(*watcher);
    } else {
      logger.system("[AppDelegate] Not watching for wake: " + watcher.error());
    }
  });
  loop.run();
  logs.flush();
  return 0;
}

}  // namespace

std::function<int()> registerHostCommands(CLI::App& app) {
  auto options = std::make_shared<HostOptions>();
  app.add_flag("--headless", options->headless, "Supervise the sidecar without any window");
  app.add_flag("--use-installed-version", options->useInstalledVersion,
               "Condemn the running over-the-air bundle and use the installed version");
  app.add_option("urls", options->urls, "quibex:// URLs to open");

  auto* open = app.add_subcommand("open", "Hand quibex:// URLs to the running instance");
  auto urls = std::make_shared<std::vector<std::string>>();
  open->add_option("urls", *urls, "URLs")->required();
  open->callback([urls] {
    EnvLookup env = processEnvironment();
    XdgPaths xdg = XdgPaths::fromEnvironment(env);
    auto dir = instanceRuntimeDirectory(xdg.runtimeDir, fs::temp_directory_path());
    if (!dir) {
      std::cerr << "quibex open: " << dir.error().description << "\n";
      throw CLI::RuntimeError(1);
    }
    LinuxSingleInstance instance(*dir);
    auto r = instance.handOver(quibexUrlArguments(*urls));
    if (!r) {
      std::cerr << "quibex open: " << r.error().description << "\n";
      throw CLI::RuntimeError(1);
    }
  });

  auto* token =
      app.add_subcommand("relay-token", "Print the relay token for a secret, user and e-mail");
  auto args = std::make_shared<std::array<std::string, 3>>();
  token->add_option("secret", (*args)[0], "Relay session secret")->required();
  token->add_option("user", (*args)[1], "User identifier")->required();
  token->add_option("email", (*args)[2], "E-mail address")->required();
  token->callback(
      [args] { std::cout << RelayAuth::token((*args)[0], (*args)[1], (*args)[2]) << "\n"; });

  auto* caps = app.add_subcommand("capabilities",
                                  "Print the host's disclosure list, then its capability script");
  caps->callback([] {
    std::string platform(SidecarOverlay::hostPlatform);
    SidecarOverlay::RuntimeFacts facts;
    facts.kernelRelease = kernelRelease();
    auto list = hostCapabilitiesOf(platform, ShellSurface{}, nullptr);
    for (const auto& id : list) std::cout << id << "\n";
    std::cout << capabilitiesScriptOf(platform, list, SidecarOverlay::linuxRuntimeVersions(facts))
              << "\n";
  });

  return [options] {
    std::vector<std::string> arguments = {"quibex"};
    if (options->useInstalledVersion)
      arguments.push_back(std::string(SidecarOverlay::useInstalledVersionArgument));
    return runHost(*options, arguments);
  };
}

}  // namespace quibex
