// The desktop session of a `quibex` that shows its side panel: GTK with the window class
// "quibex" / "Quibex". In an X11 session GTK uses X11. In a Wayland session whose
// compositor offers the layer-shell (wlroots, KDE) GTK uses Wayland and the panel becomes
// a layer surface docked at a screen edge; elsewhere (GNOME) GTK stays on XWayland, where
// the panel is an ordinary X window. Call `openDesktopSession` once from main's thread
// before any other desktop object is made; when it returns false nothing of GTK may be
// used.
#pragma once

#include <string>

#include "platform/display_session.h"

namespace quibex {

/// Opens the display for GTK, choosing the backend for `session` as above. False when
/// there is none (or it cannot be opened).
bool openDesktopSession(const DisplaySession& session);
/// The same for the session this process's environment describes.
bool openDesktopSession();

/// Whether GTK runs on a Wayland display: no X11 call may be made on GDK's display then.
bool desktopOnWayland();
/// Whether the panel is a layer surface (GTK on Wayland with the compositor's layer-shell).
bool desktopHasLayerShell();
/// One line for the log: the session, the backend GTK uses and the compositor's offer.
std::string desktopSessionDescription();

/// The height of the desktop space in pixels: the space bottom-left coordinates are
/// flipped in (the X screen, or the union of the monitors on Wayland).
double desktopSpaceHeight();

/// Whether one of this program's windows has the keyboard focus.
bool desktopApplicationHasFocus();

/// A new GAppLaunchContext of GDK's display (startup notification, and the activation token
/// on Wayland) for programs this one starts; null without a display.
void* newDesktopLaunchContext();

}  // namespace quibex
