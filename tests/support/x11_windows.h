// What the desktop tests ask the X server and its window manager about top-level windows:
// the managed windows, their class, type and outer frame, and the EWMH requests a pager
// sends. Plain Xlib; the caller owns the Display.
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
/// Sends the EWMH client message `type` about `w` to the root window, as a pager does.
void sendClientMessage(Display* x, Window w, const char* type, std::array<long, 5> data);
/// Asks the window manager to close `w` as the user would (_NET_CLOSE_WINDOW from a pager).
void closeWindow(Display* x, Window w);

}  // namespace quibex::test
