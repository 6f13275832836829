#include "shell_face.h"

#include <unistd.h>

#include "base/serial_queue.h"
#include "base/user_defaults.h"
#include "platform/desktop_toolkit.h"
#include "platform/linux/autostart_login_items.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/dbus/logind_inhibitor.h"
#include "platform/linux/network_info_linux.h"
#include "platform/linux/processes/browser_processes_linux.h"
#include "platform/linux/workspace_linux.h"
#include "platform/linux/x11/ewmh_window_activator.h"
#include "program_layout.h"
#include "shell/browser_connectivity.h"
#include "shell/debug_log_export.h"
#include "shell/home_hub.h"
#include "shell/sidecar_endpoint.h"
#include "shell/updates.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> setting(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

class HostShellFace final : public ShellFace {
 public:
  HostShellFace(ShellFaceContext c, std::unique_ptr<DesktopToolkit> toolkit)
      : c_(std::move(c)),
        toolkit_(std::move(toolkit)),
        endpoint_(c_.server),
        workspace_(setting(c_.env, "XDG_CURRENT_DESKTOP")),
        loginItems_(c_.xdg.configHome / "autostart", desktopFileCandidates(), launcherProgram()),
        processes_(c_.loop),
        activator_(c_.loop) {
    auto browserSetting = setting(c_.env, "QUIBEX_BROWSER");
    auto defaultBrowser = workspace_.defaultBrowserId();
    auto profile = browserProfileFor(browserSetting, defaultBrowser);
    if (!profile) {
      profile = browserProfileFor(std::nullopt, defaultBrowser);
      c_.logger.system("[AppDelegate] Unknown browser '" + *browserSetting +
                       "' in QUIBEX_BROWSER (firefox, chromium, chrome, brave, edge); using " +
                       profile->displayName);
    }
    browser_ = std::make_unique<BrowserConnectivity>(
        BrowserConnectivityServices{c_.logger, c_.server, processes_, activator_}, *profile);

    homeHub_ = std::make_unique<HomeHubManager>(HomeHubServices{
        c_.loop, c_.logger, c_.defaults, loginItems_, sleepInhibitor_, network_, workspace_,
        [this](std::function<void()> task) { utility_.async(std::move(task)); },
        setting(c_.env, "QUIBEX_NETWORK_INTERFACE")});
    c_.logger.system("[AppDelegate] Home Hub initialized");

    if (toolkit_) buildStatusItem(*profile);
    connectShell();
  }

  ~HostShellFace() override {
    c_.shell.onCloseBrowserTabs = nullptr;
    c_.shell.onActivateBrowser = nullptr;
  }

  void willTerminate() override {
    if (menu_) menu_->menuDidClose();
    homeHub_->cleanup();
  }

  StatusMenu* statusMenu() override { return menu_.get(); }

 private:
  std::vector<fs::path> desktopFileCandidates() const {
    std::vector<fs::path> out;
    if (c_.resourcesDir)
      out.push_back(c_.resourcesDir->parent_path() / "applications/quibex.desktop");
    out.push_back(c_.xdg.dataHome / "applications/quibex.desktop");
    out.push_back("/usr/local/share/applications/quibex.desktop");
    out.push_back("/usr/share/applications/quibex.desktop");
    return out;
  }

  void buildStatusItem(const BrowserProfile& profile) {
    StatusItemOptions options;
    if (c_.resourcesDir)
      options.iconThemePath = (c_.resourcesDir->parent_path() / "icons").string();
    renderer_ = toolkit_->createStatusItem(options);
    http_ = std::make_unique<CurlHttpClient>();
    Alerts& alerts = toolkit_->alerts();
    Clipboard& clipboard = toolkit_->clipboard();
    updates_ = std::make_unique<UpdateManager>(
        UpdateServices{c_.loop, c_.logger, *http_, alerts, workspace_, c_.shell, c_.server,
                       c_.overlayWriter, [] { return std::chrono::system_clock::now(); }},
        UpdateSettings{setting(c_.env, "QUIBEX_UPDATE_FEED"),
                       setting(c_.env, "QUIBEX_UPDATE_PUBLIC_KEY"), QUIBEX_VERSION});
    debugLog_ = std::make_unique<DebugLogExporter>(
        DebugLogExportServices{c_.loop, c_.logger, *http_, clipboard, endpoint_,
                               [&server = c_.server] { return server.state().relaySessionSecret; },
                               c_.logDirectory, [] { return std::chrono::system_clock::now(); }});
    menu_ = std::make_unique<StatusMenu>(
        StatusMenuServices{c_.loop, c_.logger, c_.server, endpoint_, *http_, *renderer_, clipboard,
                           workspace_, network_, alerts, c_.shell, *homeHub_, *updates_, *debugLog_,
                           [] { return std::chrono::system_clock::now(); }, c_.logDirectory,
                           c_.quit, setting(c_.env, "QUIBEX_NETWORK_INTERFACE")},
        std::string(QUIBEX_VERSION), profile, c_.panel);
    updates_->setup();
    menu_->setupMenuBar();
    updates_->onCanCheckChanged = [this] { menu_->updatesChanged(); };
    homeHub_->onChange = [this] { menu_->homeHubChanged(); };
    menu_->homeHubChanged();
  }

  void connectShell() {
    subscriptions_.push_back(c_.shell.onReady.subscribe([this](const ReadyEvent& ready) {
      endpoint_.noteReady(ready);
      if (menu_) menu_->serverDidBecomeReady(ready);
      browser_->serverDidBecomeReady();
    }));
    c_.shell.onCloseBrowserTabs = [this](const std::vector<std::string>& patterns) {
      browser_->closeTabs(patterns);
    };
    c_.shell.onActivateBrowser = [this] { browser_->activate(); };
    if (!menu_) return;
    subscriptions_.push_back(c_.shell.onServerStatusTitle.subscribe(
        [this](const std::string& title) { menu_->setServerStatusTitle(title); }));
    subscriptions_.push_back(
        c_.server.onStateChanged.subscribe([this] { menu_->serverStateChanged(); }));
    menu_->serverStateChanged();
    c_.logger.system("[AppDelegate] Subscribed to server status (menu)");
  }

  ShellFaceContext c_;
  std::unique_ptr<DesktopToolkit> toolkit_;  // before everything it makes
  SidecarEndpoint endpoint_;
  std::unique_ptr<HttpFetcher> http_;
  LinuxWorkspace workspace_;
  LinuxNetworkInfo network_;
  AutostartLoginItems loginItems_;
  LogindInhibitor sleepInhibitor_;
  LinuxBrowserProcesses processes_;
  EwmhWindowActivator activator_;
  std::unique_ptr<BrowserConnectivity> browser_;
  std::unique_ptr<HomeHubManager> homeHub_;
  std::unique_ptr<StatusItemRenderer> renderer_;
  std::unique_ptr<UpdateManager> updates_;
  std::unique_ptr<DebugLogExporter> debugLog_;
  std::unique_ptr<StatusMenu> menu_;
  std::vector<Subscription> subscriptions_;    // end before the menu and the browser go
  SerialQueue utility_{"com.quibex.utility"};  // last: drained before the rest goes
};

}  // namespace

std::unique_ptr<ShellFace> ShellFace::create(ShellFaceContext context) {
  std::unique_ptr<DesktopToolkit> toolkit;
  if (context.withStatusItem) {
    auto loaded = loadDesktopToolkit(context.moduleDirectory);
    if (loaded) {
      toolkit = std::move(*loaded);
    } else {
      context.logger.system("[AppDelegate] No status item: " + loaded.error());
    }
  }
  return std::make_unique<HostShellFace>(std::move(context), std::move(toolkit));
}

}  // namespace quibex
