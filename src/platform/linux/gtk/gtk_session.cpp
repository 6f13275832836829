#include "platform/linux/gtk/gtk_session.h"

#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>

#include "platform/linux/wayland/wayland_globals.h"

namespace quibex {

namespace {

// Set once by openDesktopSession on main's thread, read-only afterwards.
struct OpenedSession {
  DisplaySession session;
  WaylandGlobals globals;
  bool wayland = false;
  bool layerShell = false;
};
OpenedSession& opened() {
  static OpenedSession s;
  return s;
}

}  // namespace

bool openDesktopSession(const DisplaySession& session) {
  OpenedSession& s = opened();
  s.session = session;
  g_set_prgname("quibex");
  gdk_set_program_class("Quibex");
  // Wayland only where the panel can dock as a layer surface; without the layer-shell an
  // XWayland window is the better panel (the desktop still honours its place and size).
  if (session.isWayland()) s.globals = probeWaylandGlobals(session.waylandDisplay);
  bool wantWayland = session.isWayland() && s.globals.layerShell;
  gdk_set_allowed_backends(wantWayland ? "wayland" : "x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) return true;
#ifdef GDK_WINDOWING_WAYLAND
  if (wantWayland && GDK_IS_WAYLAND_DISPLAY(display)) {
    s.wayland = true;
    s.layerShell = gtk_layer_is_supported();
    return true;
  }
#endif
  return false;
}

bool openDesktopSession() { return openDesktopSession(detectDisplaySession(processEnvironment())); }

bool desktopOnWayland() { return opened().wayland; }

bool desktopHasLayerShell() { return opened().layerShell; }

std::string desktopSessionDescription() {
  const OpenedSession& s = opened();
  std::string line = "session " + s.session.describe();
  if (!s.session.desktops.empty()) line += " (" + s.session.desktops.front() + ")";
  line += s.wayland ? ", GTK on Wayland" : ", GTK on X11";
  if (s.session.isWayland())
    line += std::string(", layer-shell ") + (s.globals.layerShell ? "offered" : "not offered") +
            ", virtual keyboard " + (s.globals.virtualKeyboard ? "offered" : "not offered");
  return line;
}

double desktopSpaceHeight() {
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    return DisplayHeight(dpy, DefaultScreen(dpy));
  }
  int bottom = 0;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    bottom = std::max(bottom, g.y + g.height);
  }
  return bottom;
}

bool desktopApplicationHasFocus() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* w = windows; w && !active; w = w->next)
    active = gtk_window_is_active(GTK_WINDOW(w->data));
  g_list_free(windows);
  return active;
}

void* newDesktopLaunchContext() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gdk_display_get_app_launch_context(display) : nullptr;
}

}  // namespace quibex
