// A host without windows for the shell's tests: a real ServerManager over simulated child
// processes (the test plays the sidecar), the AppShell, and the shell's face (home hub,
// updates, debug-log export, browser connectivity and the status menu) over the sim
// desktop, wired the way the composition root wires them. Virtual time throughout.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/virtual_main_loop.h"
#include "platform/sim/sim_alerts.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_shell_desktop.h"
#include "shell/app_shell.h"
#include "shell/browser_connectivity.h"
#include "shell/debug_log_export.h"
#include "shell/home_hub.h"
#include "shell/sidecar_endpoint.h"
#include "shell/status_menu.h"
#include "shell/updates.h"

namespace quibex::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quibex-shell-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class NullNotifier : public UserNotifier {
 public:
  void present(UserNotification, std::function<void(NotificationResult)> done) override {
    done({});
  }
};

/// 2025-03-01T12:00:00Z.
inline SystemTime fixedWallClock() { return SystemTime(std::chrono::seconds(1740830400)); }

struct ShellHost {
  explicit ShellHost(UpdateSettings updateSettings = {}, SidePanelHooks panel = {}) {
    fs::create_directories(root.path() / "res/relay");
    std::ofstream(root.path() / "res/relay/server-bundle.cjs") << "//";
    fs::create_directories(logDir);
    ServerManagerConfig config;
    config.resourcesDir = root.path() / "res";
    config.applicationSupportDir = root.path() / "support";
    config.overrideNodePath = "/usr/bin/node";
    server = std::make_unique<ServerManager>(
        config, ServerManagerServices{
                    loop, log, launcher, notifier, writer, fixedEnvironment({}),
                    [](const std::string& p) { return p == "/usr/bin/node" || fs::exists(p); },
                    fixedWallClock, [](const std::string&) {}});
    shell = std::make_unique<AppShell>(AppShellServices{loop, log, *server, alerts, writer,
                                                        fixedWallClock, [](const std::string&) {}});
    network.entries = {{"lo", "127.0.0.1", true, true, false, false},
                       {"eth0", "192.168.1.20", true, false, true, false}};
    network.macs["eth0"] = "AA:BB:CC:00:11:22";
    hub = std::make_unique<HomeHubManager>(HomeHubServices{
        loop, log, defaults, loginItems, inhibitor, network, workspace,
        [this](std::function<void()> task) { loop.post(std::move(task)); }, std::nullopt});
    endpoint = std::make_unique<SidecarEndpoint>(*server);
    updateSettings.currentVersion = "1.4.2";
    updates = std::make_unique<UpdateManager>(
        UpdateServices{loop, log, http, alerts, workspace, *shell, *server, writer, fixedWallClock},
        updateSettings);
    debugLog = std::make_unique<DebugLogExporter>(DebugLogExportServices{
        loop, log, http, clipboard, *endpoint,
        [this] { return server->state().relaySessionSecret; }, logDir, fixedWallClock});
    browser = std::make_unique<BrowserConnectivity>(
        BrowserConnectivityServices{log, *server, processes, activator},
        *browserProfileFor(std::nullopt));
    menu = std::make_unique<StatusMenu>(
        StatusMenuServices{loop, log, *server, *endpoint, http, renderer, clipboard, workspace,
                           network, alerts, *shell, *hub, *updates, *debugLog,
                           [this] { return wallNow; }, logDir, [this] { ++quits; }, std::nullopt},
        std::string("1.4.2"), *browserProfileFor(std::nullopt), std::move(panel));
    // The wiring of the composition root.
    updates->setup();
    menu->setupMenuBar();
    updates->onCanCheckChanged = [this] { menu->updatesChanged(); };
    hub->onChange = [this] { menu->homeHubChanged(); };
    menu->homeHubChanged();
    subscriptions.push_back(shell->onReady.subscribe([this](const ReadyEvent& ready) {
      endpoint->noteReady(ready);
      menu->serverDidBecomeReady(ready);
      browser->serverDidBecomeReady();
    }));
    shell->onCloseBrowserTabs = [this](const std::vector<std::string>& p) {
      browser->closeTabs(p);
    };
    shell->onActivateBrowser = [this] { browser->activate(); };
    subscriptions.push_back(shell->onServerStatusTitle.subscribe(
        [this](const std::string& t) { menu->setServerStatusTitle(t); }));
    shell->onReloadSidepanel = [this] { ++reloads; };
    subscriptions.push_back(
        server->onStateChanged.subscribe([this] { menu->serverStateChanged(); }));
    menu->serverStateChanged();
    loop.runUntilIdle();
  }
  ~ShellHost() {
    for (auto& child : launcher.launches)
      if (child) child->terminate({9, TerminationReason::uncaughtSignal});
    loop.runUntilIdle();
    menu.reset();
    browser.reset();
    debugLog.reset();
    updates.reset();
    hub.reset();
    shell.reset();
    server.reset();
  }

  void launch() {
    shell->applicationDidFinishLaunching({"quibex"}, logDir.string());
    loop.runUntilIdle();
  }
  void feed(const std::string& line) {
    launcher.last()->feedStdout(line + "\n");
    loop.runUntilIdle();
  }
  void ready(int port = 3847, const std::string& secret = "s3cret") {
    feed("{\"type\":\"READY\",\"port\":" + std::to_string(port) + ",\"httpsPort\":" +
         std::to_string(port + 1) + ",\"relaySessionSecret\":\"" + secret + "\"}");
  }
  void exit(int status) {
    launcher.last()->terminate({status, TerminationReason::exit});
    loop.runUntilIdle();
  }
  std::string stdinOfLast() const { return launcher.last()->stdinWritten(); }

  /// The item with `id` as the renderer last showed it.
  const MenuEntry* item(std::string_view id) const { return find(renderer.last.items, id); }
  std::string title(std::string_view id) const {
    const MenuEntry* e = item(id);
    return e ? e->title : "<missing>";
  }
  static const MenuEntry* find(const std::vector<MenuEntry>& items, std::string_view id) {
    for (const auto& e : items) {
      if (e.id == id) return &e;
      if (const MenuEntry* inner = find(e.submenu, id)) return inner;
    }
    return nullptr;
  }

  ScratchDir root;
  fs::path logDir = root.path() / "logs";
  VirtualMainLoop loop;
  RecordingLogger log;
  SimProcessLauncher launcher;
  NullNotifier notifier;
  DurableOverlayWriter writer;
  SimAlerts alerts;
  SimHttpFetcher http;
  SimStatusItemRenderer renderer;
  SimClipboard clipboard;
  SimWorkspace workspace;
  SimNetworkInfo network;
  SimLoginItems loginItems;
  SimSleepInhibitor inhibitor{&loop};
  SimBrowserProcesses processes;
  SimWindowActivator activator;
  UserDefaults defaults{root.path() / "config/defaults.json"};
  std::unique_ptr<ServerManager> server;
  std::unique_ptr<AppShell> shell;
  std::unique_ptr<HomeHubManager> hub;
  std::unique_ptr<SidecarEndpoint> endpoint;
  std::unique_ptr<UpdateManager> updates;
  std::unique_ptr<DebugLogExporter> debugLog;
  std::unique_ptr<BrowserConnectivity> browser;
  std::unique_ptr<StatusMenu> menu;
  std::vector<Subscription> subscriptions;  // end before the menu goes
  SystemTime wallNow = fixedWallClock();    ///< the menu's clock (sync ages)
  int quits = 0;
  int reloads = 0;
};

}  // namespace quibex::testing
