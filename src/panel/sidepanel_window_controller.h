// SidepanelWindowController: the side panel. It owns the panel window, its title bar, the
// web view that shows the sidecar's interface and the bridge channels the page calls; it
// docks the panel against a side of the monitor's work area or lets it float, pushes the
// window the user was working in (and the chosen browser) into the space beside itself,
// remembers its settings in "sidepanel-window.json", answers the global hotkey, loads the
// interface with retries, keeps the page on the local interface and sends external links
// to the browser. Built once by the composition root; everything runs on the main loop,
// and every delayed task holds the controller weakly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "base/weak_guard.h"
#include "panel/accessibility_service.h"
#include "panel/bridge_actions.h"
#include "panel/bridge_channels.h"
#include "panel/sidepanel_state.h"
#include "panel/title_bar.h"
#include "panel/web_view_host.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/panel_web_view.h"
#include "platform/panel_window.h"

namespace quibex {

struct SidepanelServices {
  MainLoop& loop;
  Logger& logger;
  EnvLookup env;
  /// Where the data directory lives by default ($XDG_DATA_HOME); nullopt when unknown.
  std::optional<std::filesystem::path> applicationSupportDir;
  PanelWindowFactory& windowFactory;
  PanelWebViewFactory& webViewFactory;
  DesktopScreens& screens;
  WindowManager& windowManager;
  Workspace& workspace;
  GlobalHotkey& hotkey;
  Dialogs& dialogs;
  Clipboard& clipboard;
  AccessibilityProbe& accessibilityProbe;
  AccessibilityService& accessibility;
  WindowTilingService& tiling;
  /// The server manager's capability script and its current relay session secret.
  std::function<std::string()> capabilitiesScript;
  std::function<std::optional<std::string>()> currentRelaySecret;
  WebViewHost::AppInfo appInfo;
  std::string platform = "linux";
  /// This application as the window manager names it (its window class).
  std::optional<std::string> ownBundleIdentifier = std::string("Quibex");
  /// Where files the page hands over are written (they are made durable, which can take a
  /// while); the answer comes back on the loop. Null: written on the loop itself.
  SerialQueue* fileWrites = nullptr;
};

class SidepanelWindowController final : public PanelWindowEvents,
                                        public WebViewEvents,
                                        public PanelActionsHost {
 public:
  static constexpr double minWidth = 320;
  static constexpr double maxWidth = 10000;
  static constexpr double minHeight = 400;
  static constexpr int maxRetries = 10;
  static constexpr std::chrono::seconds requestTimeout{60};

  /// Loads the state file. `channels` are the serving objects from outside the panel; the
  /// controller keeps them for its life.
  SidepanelWindowController(SidepanelServices services, SidepanelChannels channels);
  ~SidepanelWindowController() override;
  SidepanelWindowController(const SidepanelWindowController&) = delete;
  SidepanelWindowController& operator=(const SidepanelWindowController&) = delete;

  // ---- what the shell and the menu call ----
  /// Creates the window on first use, docks it afresh and brings it to the front; starts
  /// loading the interface if a prepared window has not yet.
  void show();
  /// Builds the window and its web view without showing them and without loading the
  /// interface, so that the page's processes are running by the time it is first shown.
  void prepareWindow();
  /// Hides the window (it keeps its page).
  void hide();
  /// Hides the panel when it is shown, else shows it (the hotkey and `quibex panel toggle`).
  void toggle();
  bool isShown() const { return window_ && window_->isVisible(); }
  void setMode(SidepanelMode mode);
  void setAlwaysOnTop(bool flag);
  void setPushEnabled(bool flag);
  void tileBrowserToSidepanel();
  void pushFrontmostWindow();
  /// Final teardown at application termination.
  void destroy();
  void registerHotkey();
  void unregisterHotkey();
  void registerAppTrackingObserver();
  void registerAppActivationObserver();
  void unregisterAppActivationObserver();
  /// The port a READY of the current launch named: from now on the interface may be loaded
  /// from it (and only from it); a change reloads a page that is already shown.
  void setPort(std::int64_t port);
  /// The sidecar stopped: nothing is loaded from its port until the next READY.
  void sidecarStopped();
  /// The sidecar could not be started: the panel shows the local page with `cause` and a
  /// Retry button (which calls onRetrySidecar).
  void showUnavailable(const std::string& cause);
  std::function<void()> onRetrySidecar;
  /// Loads the interface again, optionally after clearing the web view's caches.
  void loadUI(bool clearCache);
  void injectRelaySessionSecret(const std::string& secret);
  void triggerHubInstall(const std::string& packageId, const std::optional<std::string>& name);
  /// Calls the page's resume hook after the machine woke.
  void resumePage();
  Rect getDockedFrame();
  /// Told after every show and hide, whoever asked (hotkey, close button, menu, re-open).
  std::function<void(bool shown)> onVisibilityChanged;

  // ---- PanelActionsHost ----
  void openURLInBrowserTiled(const std::string& url) override;
  void setSelectedBrowserApp(const std::string& appName) override { selectedBrowserApp_ = appName; }
  PanelWindow* dialogParent() override { return window_.get(); }

  // ---- PanelWindowEvents ----
  void windowDidMove() override;
  void windowDidResize() override;
  void windowWillClose() override;
  void titleBarClicked(TitleBarButton button) override;

  // ---- WebViewEvents ----
  void didStartProvisionalNavigation(const std::optional<std::string>& url) override;
  void didFinishNavigation(const std::optional<std::string>& url) override;
  void didFailProvisionalNavigation(const NavigationError& error) override;
  void didFailNavigation(const NavigationError& error) override;
  void webContentProcessDidTerminate() override;
  bool allowNavigation(const NavigationAction& action) override;
  bool allowMainFrameDocument(const std::string& url, bool hostInitiated) override;
  void didCommitUntrustedDocument(const std::string& url) override;
  void createWebView(const NavigationAction& action) override;
  void runOpenPanel(const FileInputRequest& request,
                    std::function<void(std::optional<std::vector<std::string>>)> done) override;
  bool allowMediaCapture(const std::string& origin) override;

  // ---- read back ----
  const SidepanelState& state() const { return state_; }
  const std::optional<std::filesystem::path>& stateFileURL() const { return stateFileURL_; }
  const std::string& selectedBrowserApp() const { return selectedBrowserApp_; }
  int retryCount() const { return retryCount_; }
  std::int64_t port() const { return port_; }
  PanelWindow* window() const { return window_.get(); }
  const std::shared_ptr<PanelWebView>& webView() const { return webView_; }
  const std::optional<std::string>& lastActiveAppName() const { return lastActiveAppName_; }
  const std::optional<std::string>& relaySessionSecret() const { return relaySessionSecret_; }
  bool isAppActivationObserverRegistered() const { return appActivationObserver_; }
  bool isHotkeyRegistered() const { return hotkeyRegistered_; }
  const SidepanelTitleBar& titleBar() const { return titleBar_; }
  /// The title bar's menu button opens the status menu through `open`; it shows while no
  /// desktop panel shows the status item (`shownByDesktop` false).
  void offerStatusMenu(std::function<void()> open);
  void statusItemShownByDesktop(bool shownByDesktop);
  /// The channel names handed to the web view, in registration order.
  std::vector<std::string> registeredHandlerNames() const;

 private:
  void loadState();
  void saveState();
  void createWindow(bool loadInterface);
  void applyFloatingMode();
  void applyDockedMode();
  void saveFloatingFrame();
  void debouncedSaveFloatingFrame(Duration delay);
  void debouncedPushOnResize(Duration delay);
  void startLoad(bool cacheCleared);
  void updateActivationHandler();
  void applicationActivated(const RunningApplication& app);
  bool isOwnApplication(const RunningApplication& app) const;
  std::optional<Screen> panelScreen();
  bool acceptsBridgeMessages(const BridgeMessage& message);
  std::string trustedOrigin() const;
  /// Opens `url` with the desktop's default browser; tells the user when there is none.
  void openWithDefaultBrowser(const std::string& url);
  void after(Duration delay, void (SidepanelWindowController::*method)());

  SidepanelServices s_;
  SidepanelChannels channels_;
  std::unique_ptr<PanelWindow> window_;
  std::shared_ptr<PanelWebView> webView_;
  std::optional<std::string> relaySessionSecret_;
  SidepanelTitleBar titleBar_;
  std::shared_ptr<PanelBridgeActions> actions_;
  SidepanelState state_;
  std::optional<std::filesystem::path> stateFileURL_;
  bool hotkeyRegistered_ = false;
  TimerHandle saveDebounceTimer_;
  TimerHandle pushDebounceTimer_;
  bool appActivationObserver_ = false;
  bool appTrackingObserver_ = false;
  std::optional<std::string> lastActiveAppName_;
  std::vector<std::string> handlerNames_;
  bool interfaceRequested_ = false;
  int retryCount_ = 0;
  std::chrono::milliseconds retryInterval_{1000};
  std::int64_t port_ = 3847;
  /// A READY of the current launch named port_ and the sidecar has not stopped since.
  bool interfaceAvailable_ = false;
  std::optional<std::string> unavailableCause_;
  /// Hub installs that came before the interface was shown, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> pendingHubInstalls_;
  /// What links open in: a browser's application name, or the user's default browser when
  /// it is not one of the known browsers.
  static constexpr const char* kDefaultBrowserName = "the default browser";
  std::string selectedBrowserApp_ = kDefaultBrowserName;
  std::optional<std::string> defaultBrowserId_;
  bool destroyed_ = false;
  WeakFactory<SidepanelWindowController> weakFactory_{this};  // last member
};

}  // namespace quibex
