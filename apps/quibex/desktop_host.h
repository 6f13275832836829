// The desktop half of `quibex`: the side panel on GTK, WebKitGTK and X11 or Wayland, wired into the
// shell's hooks. Built by the host's composition root only when a display is usable;
// everything here runs on the GLib main loop.
#pragma once

#include <memory>

#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/xdg_paths.h"
#include "panel/bridge_channels.h"
#include "panel/sidepanel_window_controller.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/display_session.h"
#include "shell/app_shell.h"
#include "sidecar/server_manager.h"

namespace quibex {

/// Opens the desktop session for `session`; false when there is no usable display (the
/// host then stays headless).
bool openDesktop(const DisplaySession& session);
/// One line for the log: the session and the backend the desktop runs on.
std::string desktopDescription();

class DesktopPanel {
 public:
  virtual ~DesktopPanel() = default;
  /// The alert presenter for the shell's "Server Error" alerts (a dialog, also logged).
  virtual Alerts& alerts() = 0;
  /// Hands the panel's surface to `shell` and sets the shell's panel hooks. Call before
  /// the shell's applicationDidFinishLaunching.
  virtual void attach(AppShell& shell) = 0;
  /// Whether the panel is on screen (for the shell's re-open rule).
  virtual bool hasVisibleWindows() const = 0;
  /// The side panel itself, for services that talk to its page (its webView() is the page
  /// the speech callbacks go to; null until the window exists).
  virtual SidepanelWindowController& controller() = 0;
};

struct DesktopPanelInputs {
  MainLoop& loop;
  Logger& logger;
  EnvLookup env;
  XdgPaths xdg;
  ServerManager& server;
  std::string version;
  /// The desktop's clipboard (the panel's copy actions), shared with dictation.
  Clipboard& clipboard;
  /// The serving objects of the sign-in, location and speech channels this build has.
  SidepanelChannels channels;
  /// Where the bridge's web process module lives.
  std::filesystem::path webExtensionDirectory;
};

/// Everything the panel needs, built over an open desktop session.
std::unique_ptr<DesktopPanel> makeDesktopPanel(DesktopPanelInputs inputs);

}  // namespace quibex
