// Reading an X server's top-level windows the way a window manager lists them, for the
// desktop tests (Xvfb with openbox, or XWayland under a Wayland compositor). Plain Xlib
// reads on a Display* the test opened; call them on the thread that owns that display.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace quibex::test {

/// The window manager's client list (_NET_CLIENT_LIST), oldest first; empty without one.
std::vector<Window> clientList(Display* x);
/// The managed windows whose WM_CLASS class is `klass`.
std::vector<Window> windowsOfClass(Display* x, const char* klass);
/// The first managed window whose WM_CLASS is `instance` / `klass`.
std::optional<Window> windowOfClass(Display* x, const char* instance, const char* klass);
/// The outer frame (the window with its decorations, _NET_FRAME_EXTENTS) in root
/// coordinates, top-left origin.
Rect outerFrame(Display* x, Window w);
/// The work area of the first desktop (_NET_WORKAREA): the screen less the desktop's own
/// panels, top-left origin; the whole screen when the window manager names none.
Rect workArea(Display* x);
/// Whether `w` (an existing window) is mapped and all its ancestors are: it can be seen.
bool isViewable(Display* x, Window w);

}  // namespace quibex::test
