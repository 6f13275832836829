#include "desktop_host.h"

#include "panel/accessibility_service.h"
#include "panel/sidepanel_window_controller.h"
#include "panel/web_view_host.h"
#include "platform/linux/dbus/atspi_probe.h"
#include "platform/linux/gtk/gtk_dialogs.h"
#include "platform/linux/gtk/gtk_panel_window.h"
#include "platform/linux/gtk/gtk_session.h"
#include "platform/linux/wayland/wayland_desktop.h"
#include "platform/linux/wayland/wayland_hotkey.h"
#include "platform/linux/webkit/webkit_web_view.h"
#include "platform/linux/workspace_linux.h"
#include "platform/linux/x11/x11_desktop.h"
#include "platform/logged_alerts.h"

namespace quibex {

bool openDesktop(const DisplaySession& session) { return openDesktopSession(session); }

std::string desktopDescription() { return desktopSessionDescription(); }

namespace {

// The desktop facilities the panel uses: X11's when GTK runs on X11 (XWayland included),
// Wayland's when it runs on Wayland.
struct PanelDesktop {
  std::unique_ptr<DesktopScreens> screens;
  std::unique_ptr<WindowManager> windowManager;
  std::unique_ptr<GlobalHotkey> hotkey;

  PanelDesktop(MainLoop& loop, Logger& logger) {
    if (desktopOnWayland()) {
      screens = std::make_unique<WaylandScreens>();
      windowManager = std::make_unique<WaylandWindowManager>();
      hotkey = std::make_unique<PortalGlobalHotkey>(
          loop, logger, "panel-toggle", "Show or hide the Quibex panel", "<Super><Shift>p");
    } else {
      screens = std::make_unique<X11Screens>();
      windowManager = std::make_unique<X11WindowManager>(loop);
      hotkey = std::make_unique<X11GlobalHotkey>(loop);
    }
  }
};

class GtkDesktopPanel final : public DesktopPanel {
 public:
  explicit GtkDesktopPanel(DesktopPanelInputs in)
      : in_(std::move(in)),
        desktop_(in_.loop, in_.logger),
        screens_(*desktop_.screens),
        windowManager_(*desktop_.windowManager),
        hotkey_(*desktop_.hotkey),
        probe_(in_.loop),
        accessibility_(in_.loop, in_.logger, probe_, dialogs_, workspace_),
        // EWMH moves need no accessibility grant.
        tiling_(in_.logger, windowManager_, screens_, accessibility_, false),
        webViews_(in_.logger, in_.xdg.dataHome / "quibex" / "webkit",
                  in_.xdg.cacheHome / "quibex" / "webkit", in_.webExtensionDirectory),
        alerts_(in_.logger, &dialogs_) {
    ServerManager& server = in_.server;
    SidepanelServices services{
        in_.loop,
        in_.logger,
        in_.env,
        in_.xdg.dataHome,
        windows_,
        webViews_,
        screens_,
        windowManager_,
        workspace_,
        hotkey_,
        dialogs_,
        in_.clipboard,
        probe_,
        accessibility_,
        tiling_,
        [&server] { return server.capabilitiesScript(); },
        [&server] { return server.state().relaySessionSecret; },
        {in_.version, in_.version, WebViewHost::preferredLanguageTag(in_.env)}};
    services.fileWrites = &fileWrites_;
    panel_ = std::make_unique<SidepanelWindowController>(services, in_.channels);
  }

  Alerts& alerts() override { return alerts_; }
  bool hasVisibleWindows() const override { return panel_->isShown(); }
  SidepanelWindowController& controller() override { return *panel_; }

  void attach(AppShell& shell) override {
    SidepanelWindowController& panel = *panel_;
    shell.shellSurface = shellSurfaceFor(in_.channels);
    shell.onSidepanelInitialize = [this, &panel] {
      // The interface is loaded only from the port a READY of this launch names.
      panel.registerHotkey();
      panel.registerAppTrackingObserver();
      in_.logger.system("[SidepanelWindow] Initialized with port " +
                        std::to_string(in_.server.port()));
      // The web view's processes start while the sidecar does, so the page can paint
      // soon after READY.
      panel.prepareWindow();
    };
    subscriptions_.push_back(shell.onReady.subscribe([this, &panel](const ReadyEvent& ready) {
      // The sidecar may listen on a port of its own choosing (QUIBEX_RELAY_PORT=0).
      panel.setPort(ready.port > 0 ? ready.port : in_.server.port());
      if (ready.relaySessionSecret) panel.injectRelaySessionSecret(*ready.relaySessionSecret);
    }));
    shell.onFirstReady = [&panel] { panel.show(); };
    shell.onHubInstall = [&panel](const HubInstallRequest& install) {
      panel.triggerHubInstall(install.packageId, install.name);
    };
    shell.onWake = [&panel] { panel.resumePage(); };
    shell.onReopen = [&panel] { panel.show(); };
    shell.onSidecarStopped = [&panel] { panel.sidecarStopped(); };
    shell.onSidecarGaveUp = [&panel](const std::string& cause) { panel.showUnavailable(cause); };
    panel.onRetrySidecar = [&shell] { shell.restartServer(); };
    subscriptions_.push_back(shell.onTerminate.subscribe([&panel] { panel.destroy(); }));
  }

 private:
  DesktopPanelInputs in_;
  PanelDesktop desktop_;
  DesktopScreens& screens_;
  WindowManager& windowManager_;
  // Launches carry GDK's startup notification (an activation token on Wayland).
  LinuxWorkspace workspace_{std::nullopt, newDesktopLaunchContext};
  GlobalHotkey& hotkey_;
  GtkDialogs dialogs_{[](PanelWindow* window) -> void* {
    auto* gtkWindow = dynamic_cast<GtkPanelWindow*>(window);
    return gtkWindow ? gtkWindow->nativeWindow() : nullptr;
  }};
  AtspiAccessibilityProbe probe_;
  AccessibilityService accessibility_;
  WindowTilingService tiling_;
  GtkPanelWindowFactory windows_;
  WebKitPanelWebViewFactory webViews_;
  // "Server Error" and friends: logged, and shown as a dialog.
  LoggedAlerts alerts_;
  // Files the page saves are written here; it outlives the panel, so a write under way
  // when the panel goes still completes.
  SerialQueue fileWrites_{"ai.quibex.file-writes"};
  std::unique_ptr<SidepanelWindowController> panel_;
  std::vector<Subscription> subscriptions_;  // before the panel goes
};

}  // namespace

std::unique_ptr<DesktopPanel> makeDesktopPanel(DesktopPanelInputs inputs) {
  return std::make_unique<GtkDesktopPanel>(std::move(inputs));
}

}  // namespace quibex
