// The desktop session of a `quibex` that shows its side panel: GTK on an X11 display, with
// the window class "quibex" / "Quibex". Call `openDesktopSession` once from main's thread
// before any other desktop object is made; without a usable X display it returns false and
// nothing of GTK may be used.
#pragma once

namespace quibex {

/// Opens the X display for GTK. False when there is none (or it cannot be opened).
bool openDesktopSession();

/// The height of the X screen in pixels: the space bottom-left coordinates are flipped in.
double desktopSpaceHeight();

/// Whether one of this program's windows has the keyboard focus.
bool desktopApplicationHasFocus();

}  // namespace quibex
