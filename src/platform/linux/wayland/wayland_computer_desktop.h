// The Wayland desktop for computer use: a worker thread with its own connection to the
// compositor that captures the main output through wlr-screencopy and synthesises input
// through a wlr virtual pointer and a virtual keyboard whose keymap it writes itself (every
// symbol the agent types gets a key of its own, so any Unicode text types exactly whatever
// the user's layout). What the compositor does not offer is named in the error of the
// action that needs it; nothing is ever reported done that was not. The main display is
// the output at the layout's origin (or the first one); points are its pixels from its
// top-left corner. Created by the composition root; `run` may be called from any thread;
// destruction stops the worker after its queue and releases every key and button the agent
// still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/computer_desktop.h"
#include "platform/linux/wayland/virtual_keyboard_keymap.h"

namespace quibex {

class AtspiBus;

/// The compositor's globals that computer use can use.
struct WaylandFacilities {
  bool screencopy = false;       // zwlr_screencopy_manager_v1
  bool virtualPointer = false;   // zwlr_virtual_pointer_manager_v1
  bool virtualKeyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool idleNotify = false;       // ext_idle_notifier_v1 or org_kde_kwin_idle
};

/// The fixed texts of what a Wayland desktop lacks.
namespace WaylandTexts {
inline constexpr std::string_view noCapture =
    "the desktop offers no screen capture to other programs (the compositor has no "
    "wlr-screencopy, and Quibex does not use the desktop's screenshot portal yet)";
inline constexpr std::string_view noRemoteInput =
    "the desktop offers no remote input (the compositor has neither a wlr virtual pointer nor "
    "a virtual keyboard, and Quibex does not use the desktop's RemoteDesktop portal yet)";
inline constexpr std::string_view noPointer =
    "the desktop offers no remote pointer (the compositor has no wlr virtual pointer)";
inline constexpr std::string_view noKeyboard =
    "the desktop offers no remote keyboard (the compositor has no virtual keyboard)";
inline constexpr std::string_view noInputWatch =
    "the desktop does not let Quibex notice your own input (the compositor has no idle "
    "notification), so raw input, which must stop the moment you take over, is refused";
inline constexpr std::string_view connectionLost = "the connection to the compositor was lost";
}  // namespace WaylandTexts

/// When the agent last posted an input event, for the input watch to tell the agent's
/// activity from the user's. Thread-safe.
class WaylandAgentActivity {
 public:
  using Clock = std::chrono::steady_clock;
  void note();
  std::optional<Clock::time_point> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> last_;
};

struct WaylandDesktopOptions {
  /// WAYLAND_DISPLAY as given (a name in XDG_RUNTIME_DIR or a full path); empty: the
  /// environment's.
  std::string waylandDisplay;
  /// The accessibility bus; made from the environment's session bus when null.
  std::shared_ptr<AtspiBus> accessibilityBus;
  /// sway's IPC socket (SWAYSOCK) when the compositor is sway: it says which window is on
  /// top at a point, which lets accessibility hit tests find the element there and keeps
  /// clicks off the host's own windows. Empty elsewhere: no accessible hit tests (clicks
  /// go through the pointer) and no such check.
  std::string swaySocket;
};

class WaylandComputerDesktop final : public ComputerDesktop {
 public:
  /// Connects to the compositor and reads its outputs and globals; an error text when it
  /// cannot connect or has no output.
  static tl::expected<std::unique_ptr<WaylandComputerDesktop>, std::string> open(
      const WaylandDesktopOptions& options);
  ~WaylandComputerDesktop() override;

  ScreenSize displaySize() const override;
  void run(std::function<void(DesktopWorkerContext&)> job) override;
  std::string rawInputUnavailable() const override;

  const WaylandFacilities& facilities() const;
  const std::shared_ptr<WaylandAgentActivity>& agentActivity() const;

  struct Worker;

 private:
  explicit WaylandComputerDesktop(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace quibex
