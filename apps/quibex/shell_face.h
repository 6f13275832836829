// The shell's face, composed for the host: browser connectivity and home hub in every run,
// and with a display the status item (AppIndicator), its menu, updates, the debug-log
// export and the dialogs. Built by runHost after the AppShell; everything here lives on the
// main loop and is torn down before the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/environment.h"
#include "base/logger.h"
#include "base/user_defaults.h"
#include "base/xdg_paths.h"
#include "overlay/durable.h"
#include "platform/linux/glib_main_loop.h"
#include "shell/app_shell.h"
#include "shell/status_menu.h"
#include "sidecar/server_manager.h"

namespace quibex {

struct ShellFaceContext {
  GlibMainLoop& loop;
  Logger& logger;
  ServerManager& server;
  AppShell& shell;
  OverlayWriter& overlayWriter;
  const EnvLookup& env;
  const XdgPaths& xdg;
  /// The host's one settings store (defaults.json), shared with the side panel.
  UserDefaults& defaults;
  std::optional<std::filesystem::path> resourcesDir;
  std::filesystem::path logDirectory;
  /// Whether to show the status item (a display and no --headless).
  bool withStatusItem = false;
  /// Where the desktop toolkit module is (loaded only for the status item).
  std::filesystem::path moduleDirectory;
  /// The quit flow of the composition root (the menu's "Quit Quibex").
  std::function<void()> quit;
  /// The side panel, when there is one; the lead connects the panel controller here.
  SidePanelHooks panel;
};

class ShellFace {
 public:
  /// Builds the face and connects it to the shell's hooks. Call before the launch order
  /// runs (`applicationDidFinishLaunching`), so the menu exists when the sidecar starts.
  static std::unique_ptr<ShellFace> create(ShellFaceContext context);
  virtual ~ShellFace() = default;
  /// Termination, before the shell stops the sidecar: stops the menu's refresh and gives
  /// back the home hub's sleep lock.
  virtual void willTerminate() = 0;
  /// The status menu when there is one (the panel reports its visibility here).
  virtual StatusMenu* statusMenu() = 0;
};

}  // namespace quibex
