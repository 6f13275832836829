#include "platform/linux/wayland/wayland_desktop.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk/gtk_session.h"

namespace quibex {

namespace {
constexpr const char* kNoWindowAccess =
    "a Wayland client cannot see or move other applications' windows";
}

std::optional<Screen> waylandMonitorScreen(int index) {
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), index);
  if (!monitor) return std::nullopt;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  double h = desktopSpaceHeight();
  Rect frame{double(g.x), double(g.y), double(g.width), double(g.height)};
  Rect visible{double(w.x), double(w.y), double(w.width), double(w.height)};
  if (visible.width <= 0 || visible.height <= 0) visible = frame;
  return Screen{flipped(frame, h), flipped(visible, h)};
}

std::optional<Screen> WaylandScreens::mainScreen() {
  // Wayland names no primary monitor; GDK's first one stands in for it.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == primary) return waylandMonitorScreen(i);
  return waylandMonitorScreen(0);
}

std::vector<Screen> WaylandScreens::screens() {
  std::vector<Screen> out;
  for (int i = 0, n = gdk_display_get_n_monitors(gdk_display_get_default()); i < n; ++i)
    if (auto s = waylandMonitorScreen(i)) out.push_back(*s);
  return out;
}

tl::expected<std::vector<WindowManager::WindowId>, std::string> WaylandWindowManager::windowsOf(
    const RunningApplication&) {
  return tl::unexpected(std::string(kNoWindowAccess));
}

tl::expected<void, std::string> WaylandWindowManager::setWindowPosition(WindowId, const Rect&) {
  return tl::unexpected(std::string(kNoWindowAccess));
}

tl::expected<void, std::string> WaylandWindowManager::setWindowSize(WindowId, Size) {
  return tl::unexpected(std::string(kNoWindowAccess));
}

}  // namespace quibex
