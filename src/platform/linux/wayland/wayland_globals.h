// What a Wayland compositor offers, asked once over a connection of our own before GTK
// opens its display: the layer-shell (a panel docked at a screen edge with space of its
// own) and the virtual keyboard (a paste typed into the focused window). Any thread; the
// connection is closed before the call returns.
#pragma once

#include <string>

namespace quibex {

struct WaylandGlobals {
  /// A connection to the compositor could be made.
  bool connected = false;
  /// zwlr_layer_shell_v1 (wlroots compositors, KDE).
  bool layerShell = false;
  /// zwp_virtual_keyboard_manager_v1 (wlroots compositors).
  bool virtualKeyboard = false;
};

/// The globals of the compositor at `display` (a socket name or a full path; empty:
/// WAYLAND_DISPLAY). All false when it cannot be reached.
WaylandGlobals probeWaylandGlobals(const std::string& display);

}  // namespace quibex
