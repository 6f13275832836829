// What the desktop tests ask an X server (Xvfb with openbox, or XWayland under a Wayland
// compositor) and its window manager about top-level windows: the managed windows, their
// class, type, frame and visibility, the work area, and the EWMH requests a pager sends.
// Plain Xlib reads on a Display the test opened, on the thread that owns it.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace quibex::test {

/// The windows the window manager manages (_NET_CLIENT_LIST), oldest first.
std::vector<Window> clientList(Display* x);
/// The managed windows whose WM_CLASS class is `klass` (and instance `instance`, if given).
std::vector<Window> windowsOfClass(Display* x, const char* klass, const char* instance = nullptr);
std::optional<Window> windowOfClass(Display* x, const char* instance, const char* klass);
/// Whether `w` says it is of the EWMH window type `typeAtom` ("_NET_WM_WINDOW_TYPE_DIALOG").
bool hasWindowType(Display* x, Window w, const char* typeAtom);
/// The outer frame (the window manager's decorations included) in root coordinates.
Rect outerFrame(Display* x, Window w);
/// The work area of the first desktop (_NET_WORKAREA): the screen less the desktop's own
/// panels, top-left origin; the whole screen when the window manager names none.
Rect workArea(Display* x);
/// Whether `w` (an existing window) is mapped and all its ancestors are: it can be seen.
bool isViewable(Display* x, Window w);
/// Sends the EWMH client message `type` about `w` to the root window, as a pager does.
void sendClientMessage(Display* x, Window w, const char* type, std::array<long, 5> data);
/// Asks the window manager to close `w` as the user would (_NET_CLOSE_WINDOW from a pager).
void closeWindow(Display* x, Window w);

}  // namespace quibex::test
