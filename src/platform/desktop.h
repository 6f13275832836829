// The desktop around the side panel: monitors and their work areas, the other
// applications' windows (listed, activated, moved), opening URLs and settings, the global
// hotkey and the accessibility bus. One interface per facility; the X11/GTK
// implementations live in platform/linux, the in-memory ones in platform/sim. Everything
// is called on the main loop, and every callback is delivered there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/geometry.h"
#include "platform/workspace.h"

namespace quibex {

/// One monitor: its whole frame and its visible frame (the work area: the frame less
/// panels and docks). Bottom-left coordinates.
struct Screen {
  Rect frame;
  Rect visibleFrame;
  bool operator==(const Screen&) const = default;
};

class DesktopScreens {
 public:
  virtual ~DesktopScreens() = default;
  /// The primary monitor; nullopt when there is none.
  virtual std::optional<Screen> mainScreen() = 0;
  /// Every monitor, in the display's order.
  virtual std::vector<Screen> screens() = 0;
};

/// An application that owns at least one top-level window.
struct RunningApplication {
  /// What a user calls it: the Name of its desktop file, else its window class.
  std::string localizedName;
  /// The window class (WM_CLASS class part); what tells two applications apart.
  std::optional<std::string> bundleIdentifier;
  /// Its desktop file's id ("firefox-esr.desktop") when one matches its windows.
  std::optional<std::string> desktopId;
  int pid = 0;
  bool operator==(const RunningApplication&) const = default;
};

/// Two optional identifiers name the same application when both are absent or both are
/// present and equal.
inline bool sameApplication(const std::optional<std::string>& a,
                            const std::optional<std::string>& b) {
  return a == b;
}

/// Other applications' top-level windows, through the window manager.
class WindowManager {
 public:
  using WindowId = unsigned long;
  virtual ~WindowManager() = default;
  /// Applications with top-level windows, each once, in the order their first window
  /// appears in the window manager's client list.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  /// The application's top-level windows, the one on top of the others first (the one the
  /// user works in), or why they could not be read.
  virtual tl::expected<std::vector<WindowId>, std::string> windowsOf(
      const RunningApplication& app) = 0;
  /// Asks the window manager to put the window's top-left corner at the top-left corner
  /// of `frame` (bottom-left coordinates, converted here).
  virtual tl::expected<void, std::string> setWindowPosition(WindowId window, const Rect& frame) = 0;
  virtual tl::expected<void, std::string> setWindowSize(WindowId window, Size size) = 0;
  /// The application of the active window; nullopt when there is none, when it has gone,
  /// or when it names no application (no class).
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  /// `handler` runs each time the active window passes to another application (this one
  /// included). An empty function stops the reports.
  virtual void setActivationHandler(std::function<void(const RunningApplication&)> handler) = 0;
};

/// The panel's global hotkey: Super+Shift+P, other modifiers allowed.
class GlobalHotkey {
 public:
  virtual ~GlobalHotkey() = default;
  /// Starts reporting presses to `onPress`; an error text when the key is taken.
  virtual tl::expected<void, std::string> grab(std::function<void()> onPress) = 0;
  virtual void release() = 0;
};

/// The answer of a real accessibility call, in the terms the bookkeeping needs.
struct AccessibilityQueryResult {
  enum class Outcome { success, attributeUnsupported, noValue, apiDisabled, cannotComplete, other };
  Outcome outcome = Outcome::success;
  /// The failure's code as the platform names it (for log lines).
  std::string code;
};

/// Accessibility and input access. On this desktop "trusted" means the AT-SPI bus answers.
class AccessibilityProbe {
 public:
  virtual ~AccessibilityProbe() = default;
  /// Whether the accessibility bus answers; never starts anything.
  virtual bool isTrusted() = 0;
  /// Asks the session to start its accessibility bus, then answers like isTrusted.
  virtual bool requestTrust() = 0;
  /// Reads the focused application through the accessibility bus.
  virtual AccessibilityQueryResult queryFocusedApplication() = 0;
  /// Whether this process can listen to raw input events; never prompts.
  virtual bool inputMonitoringPreflight() = 0;
  /// The same after asking for access where the desktop has such a request.
  virtual bool requestInputMonitoring() = 0;
};

}  // namespace quibex
