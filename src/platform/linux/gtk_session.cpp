#include "platform/linux/gtk_session.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quibex {

bool openDesktopSession() {
  g_set_prgname("quibex");
  gdk_set_program_class("Quibex");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
}

double desktopSpaceHeight() {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return DisplayHeight(dpy, DefaultScreen(dpy));
}

bool desktopApplicationHasFocus() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* w = windows; w && !active; w = w->next)
    active = gtk_window_is_active(GTK_WINDOW(w->data));
  g_list_free(windows);
  return active;
}

}  // namespace quibex
