// Which kind of graphical session the host runs in, read once at start from the
// environment the desktop gives every program: XDG_SESSION_TYPE, WAYLAND_DISPLAY, DISPLAY
// and XDG_CURRENT_DESKTOP. An X11 session keeps the X11 path; a Wayland session uses the
// compositor's own protocols where it has them and XWayland for the rest.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"

namespace quibex {

enum class DisplaySessionKind { none, x11, wayland };

struct DisplaySession {
  DisplaySessionKind kind = DisplaySessionKind::none;
  /// WAYLAND_DISPLAY as given (a socket name or a full path); empty outside Wayland.
  std::string waylandDisplay;
  /// DISPLAY: the X server, or XWayland's in a Wayland session; empty when there is none.
  std::string x11Display;
  /// XDG_CURRENT_DESKTOP split at ':' and lower-cased ("gnome", "kde", "sway", ...).
  std::vector<std::string> desktops;

  bool isWayland() const { return kind == DisplaySessionKind::wayland; }
  bool isX11() const { return kind == DisplaySessionKind::x11; }
  /// Whether XDG_CURRENT_DESKTOP names `name` (lower case).
  bool desktopIs(std::string_view name) const;
  /// "x11", "wayland" or "none", for logs.
  std::string describe() const;
};

/// The session from the environment. XDG_SESSION_TYPE decides when it names x11 or
/// wayland and the matching display variable is set; otherwise a WAYLAND_DISPLAY makes it
/// Wayland and a DISPLAY makes it X11. A Wayland session without WAYLAND_DISPLAY (a program
/// started from an X11 terminal on XWayland, for instance) is treated as X11.
DisplaySession detectDisplaySession(const EnvLookup& env);

}  // namespace quibex
