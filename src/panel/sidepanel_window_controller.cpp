#include "panel/sidepanel_window_controller.h"

#include "base/js_escape.h"
#include "base/origin.h"
#include "base/url.h"

#include <cstdio>
#include <system_error>

#include "base/durable_file.h"
#include "platform/browsers.h"

namespace quibex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lets a message through only while `accept` says so; the channel's own handler comes next.
class GuardedScriptMessageHandler final : public BridgeMessageHandler {
 public:
  GuardedScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> inner,
                              std::function<bool(const BridgeMessage&)> accept)
      : inner_(std::move(inner)), accept_(std::move(accept)) {}
  void didReceiveScriptMessage(const BridgeMessage& message) override {
    if (accept_(message)) inner_->didReceiveScriptMessage(message);
  }

 private:
  std::shared_ptr<BridgeMessageHandler> inner_;
  std::function<bool(const BridgeMessage&)> accept_;
};

std::string decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string milliseconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

SidepanelWindowController::SidepanelWindowController(SidepanelServices services,
                                                     SidepanelChannels channels)
    : s_(std::move(services)), channels_(std::move(channels)) {
  actions_ = std::make_shared<PanelBridgeActions>(
      PanelBridgeActionsServices{s_.logger, s_.dialogs, s_.clipboard, s_.workspace,
                                 s_.accessibilityProbe, s_.accessibility, channels_.voiceHotkey,
                                 &s_.loop, s_.fileWrites},
      *this);
  // Links go to the user's default browser until the page chooses one.
  defaultBrowserId_ = s_.workspace.defaultBrowserId();
  if (defaultBrowserId_)
    if (const BrowserApp* known = browserForDesktopId(*defaultBrowserId_))
      selectedBrowserApp_ = known->appName;
  loadState();
}

SidepanelWindowController::~SidepanelWindowController() {
  if (!destroyed_) destroy();
}

// ---- state file ----

void SidepanelWindowController::loadState() {
  auto dir = sidepanelDataDirectory(s_.env, s_.applicationSupportDir);
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);  // a failure shows up when the file is written
  stateFileURL_ = *dir / kSidepanelStateFileName;
  if (!fs::exists(*stateFileURL_, ec)) return;
  auto text = readFile(*stateFileURL_);
  if (!text) {
    s_.logger.system("[SidepanelWindow] Failed to load state: cannot read " +
                     stateFileURL_->string());
    return;
  }
  auto decoded = SidepanelState::decode(*text);
  if (!decoded) {
    s_.logger.system("[SidepanelWindow] Failed to load state: " + decoded.error());
    return;
  }
  std::optional<Rect> workArea;
  if (auto screens = s_.screens.screens(); !screens.empty())
    workArea = screens.front().visibleFrame;
  state_ = decoded->withinLimits(workArea);
  if (!(state_ == *decoded)) {
    s_.logger.system("[SidepanelWindow] Saved settings were out of range; using " +
                     state_.encode());
    saveState();
  }
}

void SidepanelWindowController::saveState() {
  if (!stateFileURL_) return;
  // Written whole through a temporary file, so a crash never leaves half a file behind.
  if (auto written = writeFileDurably(*stateFileURL_, state_.encode()); !written)
    s_.logger.system("[SidepanelWindow] Failed to save state: " + written.error());
}

// ---- window ----

namespace {
PanelDock dockOf(SidepanelMode mode) {
  switch (mode) {
    case SidepanelMode::dockedLeft:
      return PanelDock::left;
    case SidepanelMode::dockedRight:
      return PanelDock::right;
    case SidepanelMode::floating:
      break;
  }
  return PanelDock::none;
}
}  // namespace

std::optional<Screen> SidepanelWindowController::panelScreen() {
  if (window_)
    if (auto screen = window_->screen()) return screen;
  return s_.screens.mainScreen();
}

Rect SidepanelWindowController::getDockedFrame() {
  std::optional<Screen> screen = panelScreen();
  if (!screen) {
    auto all = s_.screens.screens();
    if (!all.empty()) screen = all.front();
  }
  if (!screen) return state_.floatingFrame;
  return dockedFrame(state_.mode, screen->visibleFrame, state_.dockedWidth);
}

void SidepanelWindowController::createWindow(bool loadInterface) {
  bool docked = isDocked(state_.mode);
  Rect frame = docked ? getDockedFrame() : state_.floatingFrame;
  PanelWindowSpec spec;
  spec.title = "Quibex";
  spec.frame = frame;
  spec.dock = dockOf(state_.mode);
  spec.minSize = docked ? Size{minWidth, frame.height} : Size{minWidth, minHeight};
  spec.maxSize = docked ? Size{maxWidth, frame.height} : Size{maxWidth, maxWidth};
  spec.alpha = state_.opacity;
  spec.floatingLevel = state_.alwaysOnTop;

  auto ref = weakFactory_.weakRef();
  titleBar_.onModeChange = [ref](SidepanelMode mode) {
    if (auto* self = ref.get()) self->setMode(mode);
  };
  titleBar_.onClose = [ref] {
    if (auto* self = ref.get()) self->hide();
  };
  titleBar_.onMinimize = [ref] {
    if (auto* self = ref.get(); self && self->window_) self->window_->miniaturize();
  };
  titleBar_.onAlwaysOnTopToggle = [ref](bool flag) {
    if (auto* self = ref.get()) self->setAlwaysOnTop(flag);
  };
  titleBar_.onPushToggle = [ref](bool flag) {
    if (auto* self = ref.get()) self->setPushEnabled(flag);
  };
  titleBar_.currentMode = state_.mode;
  titleBar_.alwaysOnTop = state_.alwaysOnTop;
  titleBar_.pushEnabled = state_.pushEnabled;
  spec.titleBar = titleBar_.look();

  window_ = s_.windowFactory.createWindow(spec, *this);
  titleBar_.render = [ref](const TitleBarLook& look) {
    if (auto* self = ref.get(); self && self->window_) self->window_->setTitleBarLook(look);
  };
  titleBar_.updateModeButtons();

  // The web view: gated channels in declaration order, then the bare ones; each behind
  // the check that the message comes from the local interface.
  WebViewSettings settings;
  webView_ = s_.webViewFactory.createWebView(*window_, settings, *this);
  webView_->setTrustedOrigin(trustedOrigin());
  auto accept = [ref](const BridgeMessage& message) {
    auto* self = ref.get();
    return self && self->acceptsBridgeMessages(message);
  };
  handlerNames_.clear();
  for (const auto& channel : servedChannels(channels_)) {
    std::weak_ptr<BridgeMessageHandler> delegate = actions_;
    if (channel.name == "auth") delegate = channels_.auth->handler;
    if (channel.name == "location") delegate = channels_.location->handler;
    if (channel.name == "whisperSTT") delegate = channels_.whisperSTT->handler;
    auto gate = std::make_shared<ActionGatedScriptMessageHandler>(
        channel.name, channel.acceptedActions, delegate, s_.logger);
    webView_->addScriptMessageHandler(std::make_shared<GuardedScriptMessageHandler>(gate, accept),
                                      channel.name);
    handlerNames_.push_back(channel.name);
  }
  for (const auto& name : bareChannels()) {
    auto bare = std::make_shared<WeakScriptMessageHandler>(actions_);
    webView_->addScriptMessageHandler(std::make_shared<GuardedScriptMessageHandler>(bare, accept),
                                      name);
    handlerNames_.push_back(name);
  }

  std::optional<std::string> secret = relaySessionSecret_;
  if (!secret && s_.currentRelaySecret) secret = s_.currentRelaySecret();
  std::string capabilities = s_.capabilitiesScript ? s_.capabilitiesScript() : std::string();
  webView_->addUserScript(
      WebViewHost::bootstrapScript(s_.platform, s_.appInfo, capabilities, secret));
  if (secret)
    s_.logger.app("[Sidepanel] createWindow: relay secret present, parked at document start");
  else
    s_.logger.app(
        "[Sidepanel] createWindow: relay secret MISSING \u2014 page will sign with the bootstrap "
        "constant until injected");
  if (loadInterface && interfaceAvailable_)
    startLoad(false);
  else if (unavailableCause_)
    webView_->loadLocalPage(WebViewHost::unavailablePage(*unavailableCause_));
  else
    webView_->load("about:blank", requestTimeout);  // starts the page's processes
  s_.logger.system("[SidepanelWindow] Window created");
}

void SidepanelWindowController::prepareWindow() {
  if (destroyed_ || window_) return;
  createWindow(false);
}

std::string SidepanelWindowController::trustedOrigin() const { return loopbackOrigin(port_); }

bool SidepanelWindowController::acceptsBridgeMessages(const BridgeMessage& message) {
  std::optional<std::string> url = webView_ ? webView_->url() : std::nullopt;
  if (url && isDocumentOf(*url, trustedOrigin())) return true;
  s_.logger.system("[SidepanelWindow] Dropped a message on " + message.channel + " from " +
                   (url ? *url : std::string("no page")) + ": not the local interface");
  return false;
}

std::vector<std::string> SidepanelWindowController::registeredHandlerNames() const {
  return handlerNames_;
}

void SidepanelWindowController::applyFloatingMode() {
  if (!window_) return;
  window_->setDock(PanelDock::none);
  window_->setFrame(state_.floatingFrame, true);
  window_->setSizeLimits({minWidth, minHeight}, {maxWidth, maxWidth});
  titleBar_.currentMode = SidepanelMode::floating;
  titleBar_.updateModeButtons();
}

void SidepanelWindowController::applyDockedMode() {
  if (!window_) return;
  Rect frame = getDockedFrame();
  window_->setDock(dockOf(state_.mode));
  window_->setFrame(frame, false);
  window_->setSizeLimits({minWidth, frame.height}, {maxWidth, frame.height});
  titleBar_.currentMode = state_.mode;
  titleBar_.updateModeButtons();
}

void SidepanelWindowController::after(Duration delay, void (SidepanelWindowController::*method)()) {
  s_.loop.postDelayed(
      delay, weakFactory_.bind([method](SidepanelWindowController& self) { (self.*method)(); }));
}

void SidepanelWindowController::show() {
  if (destroyed_) return;
  if (!window_)
    createWindow(true);
  else if (!interfaceRequested_ && interfaceAvailable_)
    startLoad(false);
  if (isDocked(state_.mode)) applyDockedMode();
  window_->makeKeyAndOrderFront();
  if (state_.pushEnabled && isDocked(state_.mode)) {
    registerAppActivationObserver();
    s_.loop.postDelayed(150ms, weakFactory_.bind([](SidepanelWindowController& self) {
      self.pushFrontmostWindow();
      self.tileBrowserToSidepanel();
    }));
  }
  if (onVisibilityChanged) onVisibilityChanged(true);
}

void SidepanelWindowController::toggle() {
  // Through show and hide, so that whoever follows the panel (the menu) hears of it.
  if (isShown())
    hide();
  else
    show();
}

void SidepanelWindowController::hide() {
  if (!window_) return;
  window_->orderOut();
  if (onVisibilityChanged) onVisibilityChanged(false);
}

void SidepanelWindowController::setMode(SidepanelMode mode) {
  state_.mode = mode;
  saveState();
  if (isDocked(mode))
    applyDockedMode();
  else
    applyFloatingMode();
  after(200ms, &SidepanelWindowController::tileBrowserToSidepanel);
  if (state_.pushEnabled && isDocked(mode)) {
    registerAppActivationObserver();
    after(300ms, &SidepanelWindowController::pushFrontmostWindow);
  } else {
    unregisterAppActivationObserver();
  }
}

void SidepanelWindowController::setAlwaysOnTop(bool flag) {
  state_.alwaysOnTop = flag;
  saveState();
  if (titleBar_.alwaysOnTop != flag) {
    titleBar_.alwaysOnTop = flag;
    titleBar_.updateModeButtons();
  }
  if (window_) window_->setFloatingLevel(flag);
}

void SidepanelWindowController::setPushEnabled(bool flag) {
  state_.pushEnabled = flag;
  saveState();
  if (titleBar_.pushEnabled != flag) {
    titleBar_.pushEnabled = flag;
    titleBar_.updateModeButtons();
  }
  if (flag && isDocked(state_.mode)) {
    registerAppActivationObserver();
    pushFrontmostWindow();
  } else {
    unregisterAppActivationObserver();
  }
}

bool SidepanelWindowController::isOwnApplication(const RunningApplication& app) const {
  return sameApplication(app.bundleIdentifier, s_.ownBundleIdentifier);
}

void SidepanelWindowController::pushFrontmostWindow() {
  if (!state_.pushEnabled || !isDocked(state_.mode) || !window_ || !window_->isVisible()) return;
  auto screen = panelScreen();
  if (!screen) return;
  std::optional<std::string> name;
  auto front = s_.windowManager.frontmostApplication();
  if (front && !isOwnApplication(*front) && !front->localizedName.empty())
    name = front->localizedName;
  else
    name = lastActiveAppName_;
  if (!name) return;
  auto placement = sideSpacePlacement(window_->frame(), screen->visibleFrame);
  s_.tiling.tileWindow(*name, placement.target);
  s_.logger.system("[SidepanelWindow] Pushed " + *name + " window (push mode)");
}

void SidepanelWindowController::tileBrowserToSidepanel() {
  if (!window_ || !window_->isVisible()) return;
  auto screen = panelScreen();
  if (!screen) return;
  auto placement = sideSpacePlacement(window_->frame(), screen->visibleFrame);
  if (!placement.roomy) return;
  s_.tiling.tileWindow(selectedBrowserApp_, placement.target);
  s_.logger.system("[SidepanelWindow] Re-tiled " + selectedBrowserApp_ + " after mode change");
}

// ---- observers and the hotkey ----

void SidepanelWindowController::updateActivationHandler() {
  if (appTrackingObserver_ || appActivationObserver_) {
    s_.windowManager.setActivationHandler(
        weakFactory_.bind([](SidepanelWindowController& self, const RunningApplication& app) {
          self.applicationActivated(app);
        }));
  } else {
    s_.windowManager.setActivationHandler(nullptr);
  }
}

void SidepanelWindowController::applicationActivated(const RunningApplication& app) {
  if (app.localizedName.empty()) return;  // a window that names no application
  bool other = !isOwnApplication(app);
  if (appTrackingObserver_ && other) lastActiveAppName_ = app.localizedName;
  if (appActivationObserver_ && other && state_.pushEnabled && isDocked(state_.mode))
    after(300ms, &SidepanelWindowController::pushFrontmostWindow);
}

void SidepanelWindowController::registerAppTrackingObserver() {
  if (appTrackingObserver_) return;
  appTrackingObserver_ = true;
  updateActivationHandler();
  // The application in front now was activated before we listened: it is the last one.
  if (auto front = s_.windowManager.frontmostApplication(); front && !isOwnApplication(*front))
    lastActiveAppName_ = front->localizedName;
}

void SidepanelWindowController::registerAppActivationObserver() {
  if (appActivationObserver_) return;
  appActivationObserver_ = true;
  updateActivationHandler();
  s_.logger.system("[SidepanelWindow] App activation observer registered");
}

void SidepanelWindowController::unregisterAppActivationObserver() {
  if (!appActivationObserver_) return;
  appActivationObserver_ = false;
  updateActivationHandler();
  s_.logger.system("[SidepanelWindow] App activation observer removed");
}

void SidepanelWindowController::registerHotkey() {
  if (hotkeyRegistered_) return;
  auto grabbed =
      s_.hotkey.grab(weakFactory_.bind([](SidepanelWindowController& self) { self.toggle(); }));
  if (!grabbed) {
    s_.logger.system("[SidepanelWindow] Hotkey not registered (Super+Shift+P): " + grabbed.error());
    return;
  }
  hotkeyRegistered_ = true;
  s_.logger.system("[SidepanelWindow] Hotkey registered: Super+Shift+P");
}

void SidepanelWindowController::unregisterHotkey() {
  if (!hotkeyRegistered_) return;
  s_.hotkey.release();
  hotkeyRegistered_ = false;
}

void SidepanelWindowController::destroy() {
  destroyed_ = true;
  if (channels_.voiceHotkey) channels_.voiceHotkey->stop();
  unregisterHotkey();
  unregisterAppActivationObserver();
  appTrackingObserver_ = false;
  updateActivationHandler();
  saveDebounceTimer_.cancel();
  pushDebounceTimer_.cancel();
  if (webView_) {
    for (const auto& name : handlerNames_) webView_->removeScriptMessageHandler(name);
    webView_->close();
    webView_.reset();
  }
  handlerNames_.clear();
  if (window_) {
    window_->close();
    window_.reset();
  }
}

// ---- window events ----

void SidepanelWindowController::saveFloatingFrame() {
  if (!window_) return;
  if (isDocked(state_.mode))
    state_.dockedWidth = window_->frame().width;
  else
    state_.floatingFrame = window_->frame();
  saveState();
}

void SidepanelWindowController::debouncedSaveFloatingFrame(Duration delay) {
  saveDebounceTimer_.cancel();
  saveDebounceTimer_ = s_.loop.postDelayed(
      delay, weakFactory_.bind([](SidepanelWindowController& self) { self.saveFloatingFrame(); }));
}

void SidepanelWindowController::debouncedPushOnResize(Duration delay) {
  pushDebounceTimer_.cancel();
  pushDebounceTimer_ = s_.loop.postDelayed(
      delay,
      weakFactory_.bind([](SidepanelWindowController& self) { self.pushFrontmostWindow(); }));
}

void SidepanelWindowController::windowDidMove() { debouncedSaveFloatingFrame(500ms); }

void SidepanelWindowController::windowDidResize() {
  debouncedSaveFloatingFrame(500ms);
  debouncedPushOnResize(300ms);
}

void SidepanelWindowController::windowWillClose() { hide(); }

void SidepanelWindowController::titleBarClicked(TitleBarButton button) { titleBar_.click(button); }

void SidepanelWindowController::offerStatusMenu(std::function<void()> open) {
  titleBar_.onMenu = std::move(open);
  titleBar_.menuAvailable = true;
  if (titleBar_.onMenu)
    s_.logger.app(
        "[SidepanelWindow] Status menu offered in the title bar until the desktop's "
        "panel shows the status item");
  titleBar_.updateModeButtons();
}

void SidepanelWindowController::statusItemShownByDesktop(bool shownByDesktop) {
  if (titleBar_.menuAvailable == !shownByDesktop) return;
  titleBar_.menuAvailable = !shownByDesktop;
  s_.logger.app(std::string("[SidepanelWindow] Status menu ") +
                (shownByDesktop ? "shown by the desktop's panel"
                                : "not shown by the desktop: offered in the title bar"));
  titleBar_.updateModeButtons();
}

// ---- loading ----

void SidepanelWindowController::setPort(std::int64_t port) {
  bool changed = port != port_;
  bool wasAvailable = interfaceAvailable_;
  port_ = port;
  interfaceAvailable_ = true;
  unavailableCause_.reset();
  if (!webView_) return;
  webView_->setTrustedOrigin(trustedOrigin());
  if (changed && interfaceRequested_) {
    s_.logger.system("[SidepanelWindow] Interface port is now " + std::to_string(port) +
                     "; reloading");
    loadUI(false);
  } else if (!wasAvailable && (interfaceRequested_ || isShown()) &&
             !webView_->showsTrustedDocument()) {
    // The sidecar is back after the panel was told it had stopped: show its page again.
    startLoad(false);
  }
}

void SidepanelWindowController::sidecarStopped() {
  interfaceAvailable_ = false;
  retryCount_ = 0;
}

void SidepanelWindowController::showUnavailable(const std::string& cause) {
  interfaceAvailable_ = false;
  unavailableCause_ = cause;
  s_.logger.system("[SidepanelWindow] The sidecar could not start: " + cause);
  if (destroyed_) return;
  if (!window_) {
    createWindow(false);  // shows the local page
  } else if (webView_) {
    webView_->loadLocalPage(WebViewHost::unavailablePage(cause));
  }
  show();
}

void SidepanelWindowController::loadUI(bool clearCache) {
  if (!webView_) return;
  if (!clearCache) return startLoad(false);
  webView_->removeCachedData(weakFactory_.bind([](SidepanelWindowController& self) {
    if (self.webView_) self.startLoad(true);
  }));
}

void SidepanelWindowController::startLoad(bool cacheCleared) {
  interfaceRequested_ = true;
  if (!interfaceAvailable_) {
    // Whatever listens on the port now is not known to be this launch's sidecar.
    s_.logger.system(
        "[SidepanelWindow] Not loading the interface: the sidecar has not said "
        "READY");
    return;
  }
  std::string address = WebViewHost::interfaceAddress(port_);
  webView_->load(address, requestTimeout);
  s_.logger.system("[SidepanelWindow] Loading UI from " + address +
                   (cacheCleared ? " (cache cleared)" : ""));
}

void SidepanelWindowController::didStartProvisionalNavigation(
    const std::optional<std::string>& url) {
  s_.logger.system("[SidepanelWindow] \U0001F535 Started loading: " + url.value_or("unknown"));
}

void SidepanelWindowController::didFinishNavigation(const std::optional<std::string>& url) {
  s_.logger.system("[SidepanelWindow] \u2705 Finished loading: " + url.value_or("unknown"));
  retryCount_ = 0;
  if (webView_ && webView_->showsTrustedDocument() && !pendingHubInstalls_.empty()) {
    auto pending = std::move(pendingHubInstalls_);
    pendingHubInstalls_.clear();
    for (const auto& [id, name] : pending) triggerHubInstall(id, name);
  }
}

void SidepanelWindowController::didFailProvisionalNavigation(const NavigationError& error) {
  s_.logger.system("[SidepanelWindow] \u274C Failed provisional navigation: " + error.description);
  s_.logger.system("[SidepanelWindow] \u274C Error domain: " + error.domain +
                   ", code: " + std::to_string(error.code));
  if (error.failure == NavigationError::Failure::none) return;
  if (!interfaceAvailable_) return;
  if (retryCount_ < maxRetries) {
    ++retryCount_;
    s_.logger.system("[SidepanelWindow] \U0001F504 Retrying in " +
                     decimal(retryInterval_.count() / 1000.0) + "s (attempt " +
                     std::to_string(retryCount_) + "/" + std::to_string(maxRetries) + ")");
    s_.loop.postDelayed(retryInterval_, weakFactory_.bind([](SidepanelWindowController& self) {
      if (self.webView_) self.startLoad(false);
    }));
    return;
  }
  s_.logger.system("[SidepanelWindow] \u274C Max retries reached (" + std::to_string(maxRetries) +
                   "), giving up");
}

void SidepanelWindowController::didFailNavigation(const NavigationError& error) {
  s_.logger.system("[SidepanelWindow] \u274C Failed navigation: " + error.description);
  s_.logger.system("[SidepanelWindow] \u274C Error domain: " + error.domain +
                   ", code: " + std::to_string(error.code));
  s_.logger.system("[SidepanelWindow] \u274C Error userInfo: " + error.userInfo);
}

void SidepanelWindowController::webContentProcessDidTerminate() {
  s_.logger.system("[SidepanelWindow] Web content process terminated, reloading...");
  if (webView_) startLoad(false);
}

bool SidepanelWindowController::allowNavigation(const NavigationAction& action) {
  if (action.url && *action.url == WebViewHost::retryAddress) {
    s_.logger.system("[SidepanelWindow] Retry asked for on the local page");
    if (onRetrySidecar) onRetrySidecar();
    return false;
  }
  switch (WebViewHost::navigationPolicy(action, trustedOrigin())) {
    case WebViewHost::NavigationDecision::allow:
      return true;
    case WebViewHost::NavigationDecision::openInBrowser:
      s_.logger.system("[SidepanelWindow] \U0001F310 Redirecting external navigation to " +
                       selectedBrowserApp_ + ": " + *action.url);
      openURLInBrowserTiled(*action.url);
      return false;
    case WebViewHost::NavigationDecision::refuse:
      s_.logger.system("[SidepanelWindow] Refused a navigation to " +
                       action.url.value_or("an unknown address"));
      return false;
  }
  return false;
}

bool SidepanelWindowController::allowMainFrameDocument(const std::string& url, bool hostInitiated) {
  if (isDocumentOf(url, trustedOrigin()) || hostInitiated) return true;
  // The panel keeps the sidecar's page; the web's pages go to the browser.
  if (isWebAddress(url)) {
    s_.logger.system("[SidepanelWindow] \U0001F310 Redirecting external navigation to " +
                     selectedBrowserApp_ + ": " + url);
    openURLInBrowserTiled(url);
  } else {
    s_.logger.system("[SidepanelWindow] Refused to show " + url + " in the panel");
  }
  return false;
}

void SidepanelWindowController::didCommitUntrustedDocument(const std::string& url) {
  s_.logger.system("[SidepanelWindow] The panel showed " + url + "; going back to the interface");
  if (interfaceAvailable_)
    startLoad(false);
  else if (unavailableCause_ && webView_)
    webView_->loadLocalPage(WebViewHost::unavailablePage(*unavailableCause_));
  else if (webView_)
    webView_->load("about:blank", requestTimeout);
}

void SidepanelWindowController::createWebView(const NavigationAction& action) {
  if (action.hasTargetFrame || !action.url) return;
  s_.logger.system("[SidepanelWindow] Opening external URL in " + selectedBrowserApp_ + ": " +
                   *action.url);
  openURLInBrowserTiled(*action.url);
}

void SidepanelWindowController::runOpenPanel(
    const FileInputRequest& request,
    std::function<void(std::optional<std::vector<std::string>>)> done) {
  OpenDialogRequest dialog;
  dialog.allowsMultipleSelection = request.allowsMultipleSelection;
  dialog.canChooseDirectories = request.allowsDirectories;
  dialog.canChooseFiles = true;
  s_.dialogs.runOpenDialog(dialog, std::move(done));
}

bool SidepanelWindowController::allowMediaCapture(const std::string& origin) {
  if (isDocumentOf(origin, trustedOrigin())) return true;
  s_.logger.system("[SidepanelWindow] Denied media capture for untrusted origin: " + origin);
  return false;
}

// ---- pushing into the page ----

void SidepanelWindowController::injectRelaySessionSecret(const std::string& secret) {
  relaySessionSecret_ = secret;
  s_.logger.app(std::string("[Sidepanel] injectRelaySessionSecret: webView=") +
                (webView_ ? "present" : "nil"));
  if (!webView_) return;
  webView_->addUserScript(WebViewHost::relaySecretUserScript(secret));
  webView_->evaluateJavaScript(WebViewHost::relaySecretInjectionScript(secret), nullptr);
}

void SidepanelWindowController::triggerHubInstall(const std::string& packageId,
                                                  const std::optional<std::string>& name) {
  // The texts come from a link: escaped, so they cannot forge or break log lines.
  s_.logger.app("[Sidepanel] triggerHubInstall(packageId=" + escapeForJS(packageId) +
                ", name=" + (name ? escapeForJS(*name) : std::string("<nil>")) +
                ") \u2014 webView=" + (webView_ ? "ready" : "nil"));
  show();
  if (!webView_ || !webView_->showsTrustedDocument()) {
    // Delivered once the interface has loaded (a link that started the application comes
    // long before the page).
    s_.logger.app(
        "[Sidepanel] triggerHubInstall: the interface is not shown yet \u2014 "
        "delivering once it has loaded");
    pendingHubInstalls_.emplace_back(packageId, name);
    return;
  }
  std::string script = WebViewHost::hubInstallScript(packageId, name);
  webView_->evaluateJavaScriptWithResult(
      script, [&logger = s_.logger](tl::expected<Json, std::string> result) {
        if (!result) {
          logger.system("[Sidepanel] triggerHubInstall JS error: " + result.error());
          logger.app("[Sidepanel] triggerHubInstall JS error: " + result.error());
          return;
        }
        std::string text = result->is_string() ? result->get<std::string>() : dumpCompact(*result);
        logger.app("[Sidepanel] triggerHubInstall JS evaluated successfully, result=" + text);
      });
}

void SidepanelWindowController::resumePage() {
  if (webView_) webView_->evaluateJavaScript("window.__QuibexResume?.()", nullptr);
}

// ---- links ----

void SidepanelWindowController::openWithDefaultBrowser(const std::string& url) {
  // The logger and dialogs outlive every launch (composition root).
  s_.workspace.openUrl(url, [&logger = s_.logger, &dialogs = s_.dialogs,
                             url](WorkspaceOutcome outcome) {
    if (outcome) return;
    // Nothing opened the link: say so rather than leave the click without an answer.
    logger.system("[SidepanelWindow] No browser opened " + url);
    AlertRequest alert;
    alert.messageText = "No browser to open the link";
    alert.informativeText = "Quibex could not open " + url +
                            " because this desktop has no default web browser. Choose one in "
                            "your desktop's settings under Default Applications, then try again.";
    alert.buttons = {"OK"};
    dialogs.runAlert(alert, nullptr);
  });
}

void SidepanelWindowController::openURLInBrowserTiled(const std::string& url) {
  const SteadyTime start = s_.loop.now();
  auto parts = splitUrl(url);
  std::string browser = selectedBrowserApp_;
  s_.logger.app("[Sidepanel] openURLInBrowserTiled enter browser=" + browser +
                " urlHost=" + (parts && !parts->host.empty() ? parts->host : std::string("?")));
  if (!window_) {
    s_.logger.app(
        "[Sidepanel] openURLInBrowserTiled no window \u2014 opening with the default handler "
        "(fallback)");
    openWithDefaultBrowser(url);
    return;
  }
  auto screen = panelScreen();
  if (!screen) {
    openWithDefaultBrowser(url);
    return;
  }
  Rect panel = window_->frame();
  auto placement = sideSpacePlacement(panel, screen->visibleFrame);
  if (placement.roomy)
    s_.logger.system("[SidepanelWindow] Tiling " + browser + " to " +
                     (placement.target.minX() < panel.minX() ? "LEFT" : "RIGHT") +
                     " of sidepanel (space: " + decimal(placement.space) + ")");
  const BrowserApp* known = browserForApplication(browser);
  std::vector<std::string> desktopIds = known ? known->desktopIds : std::vector<std::string>{};
  if (!known && browser == kDefaultBrowserName && defaultBrowserId_)
    desktopIds = {*defaultBrowserId_};
  auto application = s_.workspace.findApplication(desktopIds);
  if (!application) {
    std::string where;
    for (const auto& id : desktopIds) where += (where.empty() ? "" : ", ") + id;
    if (where.empty()) where = "(no desktop file for Linux)";
    s_.logger.system("[SidepanelWindow] " + browser + " not found at " + where +
                     ", using default browser");
    openWithDefaultBrowser(url);
    return;
  }
  const SteadyTime openCall = s_.loop.now();
  s_.logger.app("[Sidepanel] openURLInBrowserTiled calling open withApplicationAt=" + *application +
                " (entry+" + milliseconds(openCall - start) + "ms)");
  s_.workspace.openURLWithApplication(
      url, *application,
      [ref = weakFactory_.weakRef(), &loop = s_.loop, &logger = s_.logger,
       &workspace = s_.workspace, start, openCall, browser, url, target = placement.target](
          std::optional<std::string> app, std::optional<std::string> error) {
        SteadyTime now = loop.now();
        logger.app("[Sidepanel] openURLInBrowserTiled launch completion fired at entry+" +
                   milliseconds(now - start) + "ms (open call+" + milliseconds(now - openCall) +
                   "ms) app=" + app.value_or("<nil>") + " error=" + error.value_or("<nil>"));
        if (error) {
          logger.system("[SidepanelWindow] Failed to open " + browser + ": " + *error);
          logger.app(
              "[Sidepanel] openURLInBrowserTiled launch failed \u2014 falling back to the default "
              "handler");
          if (auto* self = ref.get())
            self->openWithDefaultBrowser(url);
          else
            workspace.openUrl(url, nullptr);
          return;
        }
        if (!ref.get()) return;
        loop.postDelayed(300ms, [ref, browser, target] {
          if (auto* self = ref.get()) self->s_.tiling.tileWindow(browser, target);
        });
      });
}

}  // namespace quibex
