// What the host shows on a display: the side panel and dictation, opened together when a
// display is usable. The header names no toolkit type, so the host's composition compiles
// the same for both programs it is built into: the desktop program links the GTK half
// (desktop_half.cpp), the headless program a stand-in that never opens anything
// (headless_half.cpp) and so never maps GTK or WebKit.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "base/xdg_paths.h"
#include "desktop_host.h"
#include "host_channels.h"
#include "sidecar/server_manager.h"

namespace quibex {

class DesktopHalf {
 public:
  virtual ~DesktopHalf() = default;
  /// The side panel.
  virtual DesktopPanel& panel() = 0;
  /// After the shell finished launching: dictation sets itself up (hold-to-talk, model).
  virtual void applicationDidFinishLaunching() = 0;
  /// The system is about to sleep: dictation lets go of the microphone.
  virtual void systemWillSleep() = 0;
  /// Dictation stops with the panel it talks to, before the panel goes.
  virtual void teardown() = 0;
  /// The hold-to-talk key as a command reports it (`quibex dictation start|stop`); false
  /// when hold-to-talk is off.
  virtual bool reportHoldKey(bool down) = 0;
};

struct DesktopHalfInputs {
  MainLoop& loop;
  Logger& logger;
  EnvLookup env;
  XdgPaths xdg;
  ServerManager& server;
  UserDefaults& defaults;
  HostChannels& channels;
  std::string version;
  /// Where the bridge's web process module lives.
  std::filesystem::path webExtensionDirectory;
};

/// Opens the display and builds the panel and dictation over it; null when no display is
/// usable (the host then stays headless) or when this program has no desktop half.
std::unique_ptr<DesktopHalf> openDesktopHalf(DesktopHalfInputs inputs);

}  // namespace quibex
