#include "platform/linux/x11/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "platform/linux/gtk/gtk_session.h"

namespace quibex {

namespace {

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
Window xroot() { return DefaultRootWindow(xdisplay()); }
Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }

// Reads a 32-bit-format property as longs (the way Xlib hands them out).
std::vector<long> longProperty(Window w, const char* name, Atom type) {
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  int status = XGetWindowProperty(xdisplay(), w, atom(name), 0, 4096, False, type, &actualType,
                                  &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (status == Success && data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The work area of the current desktop, top-left coordinates; nullopt without one.
std::optional<Rect> workAreaTopLeft() {
  auto area = longProperty(xroot(), "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() < 4) return std::nullopt;
  auto current = longProperty(xroot(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  size_t desktop = current.empty() ? 0 : static_cast<size_t>(current[0]);
  if ((desktop + 1) * 4 > area.size()) desktop = 0;
  const long* a = area.data() + desktop * 4;
  return Rect{static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2]),
              static_cast<double>(a[3])};
}

struct WindowFacts {
  Window window = 0;
  int pid = 0;
  std::string instance;  // WM_CLASS first part
  std::string klass;     // WM_CLASS second part
};

WindowFacts factsOf(Window w) {
  WindowFacts f;
  f.window = w;
  auto pid = longProperty(w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid.empty()) f.pid = static_cast<int>(pid[0]);
  XClassHint hint{};
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (XGetClassHint(xdisplay(), w, &hint)) {
    if (hint.res_name) f.instance = hint.res_name;
    if (hint.res_class) f.klass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return f;
}

// Desktop files by what a window's class can match: StartupWMClass, then the file's id.
class DesktopFileIndex {
 public:
  GAppInfo* find(const WindowFacts& f) {
    load();
    for (const std::string& key : {f.klass, f.instance}) {
      if (key.empty()) continue;
      auto it = byKey_.find(lower(key));
      if (it != byKey_.end()) return it->second;
    }
    return nullptr;
  }
  ~DesktopFileIndex() {
    for (GAppInfo* info : all_) g_object_unref(info);
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    GList* infos = g_app_info_get_all();
    for (GList* l = infos; l; l = l->next) {
      auto* info = G_APP_INFO(l->data);
      all_.push_back(info);
      if (!G_IS_DESKTOP_APP_INFO(info)) continue;
      if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info)))
        byKey_.emplace(lower(wmClass), info);
    }
    for (GAppInfo* info : all_) {
      const char* id = g_app_info_get_id(info);
      if (!id) continue;
      std::string key = lower(id);
      if (key.size() > 8 && key.ends_with(".desktop")) key.resize(key.size() - 8);
      byKey_.emplace(key, info);  // StartupWMClass entries win
    }
    g_list_free(infos);
  }
  bool loaded_ = false;
  std::vector<GAppInfo*> all_;
  std::map<std::string, GAppInfo*> byKey_;
};

}  // namespace

// ---- screens ----

std::optional<Screen> x11MonitorScreen(int index) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_monitor(display, index);
  if (!monitor) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  Rect frame{static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.width),
             static_cast<double>(g.height)};
  Rect visible = frame;
  if (auto area = workAreaTopLeft()) {
    Rect overlap = intersection(frame, *area);
    if (overlap.width > 0 && overlap.height > 0) visible = overlap;
  }
  double h = desktopSpaceHeight();
  return Screen{flipped(frame, h), flipped(visible, h)};
}

std::optional<Screen> X11Screens::mainScreen() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == primary) return x11MonitorScreen(i);
  return x11MonitorScreen(0);
}

std::vector<Screen> X11Screens::screens() {
  std::vector<Screen> out;
  int n = gdk_display_get_n_monitors(gdk_display_get_default());
  for (int i = 0; i < n; ++i)
    if (auto s = x11MonitorScreen(i)) out.push_back(*s);
  return out;
}

// ---- other applications' windows ----

struct X11WindowManager::Impl {
  MainLoop& loop;
  DesktopFileIndex desktopFiles;
  std::function<void(const RunningApplication&)> handler;
  bool filtering = false;
  std::optional<std::pair<int, std::string>> lastActive;

  explicit Impl(MainLoop& l) : loop(l) {}

  std::vector<Window> clientList() {
    std::vector<Window> out;
    for (long w : longProperty(xroot(), "_NET_CLIENT_LIST", XA_WINDOW))
      out.push_back(static_cast<Window>(w));
    return out;
  }

  // The client windows from the top of the stack down (the window manager's stacking
  // list read backwards), else in client-list order.
  std::vector<Window> clientsTopFirst() {
    auto stacking = longProperty(xroot(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (stacking.empty()) return clientList();
    std::vector<Window> out;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
      out.push_back(static_cast<Window>(*it));
    return out;
  }

  // A window that has gone, or that names no application at all, is nobody's.
  static bool namesAnApplication(const WindowFacts& f) {
    return !f.klass.empty() || !f.instance.empty();
  }

  RunningApplication applicationOf(const WindowFacts& f) {
    RunningApplication app;
    app.pid = f.pid;
    if (!f.klass.empty()) app.bundleIdentifier = f.klass;
    if (GAppInfo* info = desktopFiles.find(f)) {
      app.localizedName = g_app_info_get_name(info);
      if (const char* id = g_app_info_get_id(info)) app.desktopId = id;
    } else {
      app.localizedName = !f.klass.empty() ? f.klass : f.instance;
    }
    return app;
  }

  static bool belongsTo(const WindowFacts& f, const RunningApplication& app) {
    std::optional<std::string> klass;
    if (!f.klass.empty()) klass = f.klass;
    return f.pid == app.pid && klass == app.bundleIdentifier;
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type == PropertyNotify && e->xproperty.window == xroot() &&
        e->xproperty.atom == atom("_NET_ACTIVE_WINDOW"))
      self->activeWindowChanged();
    return GDK_FILTER_CONTINUE;
  }

  void activeWindowChanged() {
    auto active = longProperty(xroot(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return;
    WindowFacts f = factsOf(static_cast<Window>(active[0]));
    if (!namesAnApplication(f)) return;
    std::pair<int, std::string> key{f.pid, f.klass};
    if (lastActive == key) return;
    lastActive = key;
    RunningApplication app = applicationOf(f);
    if (handler) handler(app);
  }
};

X11WindowManager::X11WindowManager(MainLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}

X11WindowManager::~X11WindowManager() { setActivationHandler(nullptr); }

std::vector<RunningApplication> X11WindowManager::runningApplications() {
  std::vector<RunningApplication> out;
  for (Window w : impl_->clientList()) {
    WindowFacts f = factsOf(w);
    bool known = std::any_of(out.begin(), out.end(), [&](const RunningApplication& app) {
      return Impl::belongsTo(f, app);
    });
    if (!known) out.push_back(impl_->applicationOf(f));
  }
  return out;
}

tl::expected<std::vector<WindowManager::WindowId>, std::string> X11WindowManager::windowsOf(
    const RunningApplication& app) {
  auto list = impl_->clientsTopFirst();
  if (list.empty() && longProperty(xroot(), "_NET_SUPPORTED", XA_ATOM).empty())
    return tl::unexpected(std::string("the window manager does not list its windows (no EWMH)"));
  std::vector<WindowId> out;
  for (Window w : list)
    if (Impl::belongsTo(factsOf(w), app)) out.push_back(w);
  return out;
}

namespace {

// (left, right, top, bottom) of the window manager's frame around `w`.
std::array<long, 4> frameExtents(Window w) {
  auto e = longProperty(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (e.size() < 4) return {0, 0, 0, 0};
  return {e[0], e[1], e[2], e[3]};
}

tl::expected<void, std::string> moveResize(Window w, long flags, long x, long y, long width,
                                           long height) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes;
  bool exists = XGetWindowAttributes(xdisplay(), w, &attributes) != 0;
  if (exists) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    // North-west gravity, the fields in `flags`, sent as a pager (source 2) so the window
    // manager treats it as the user's own request.
    event.xclient.data.l[0] = NorthWestGravity | flags | (2L << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    XSendEvent(xdisplay(), xroot(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(xdisplay());
  }
  int error = gdk_x11_display_error_trap_pop(display);
  if (!exists || error == BadWindow) return tl::unexpected(std::string("BadWindow"));
  if (error) return tl::unexpected("X error " + std::to_string(error));
  return {};
}

}  // namespace

tl::expected<void, std::string> X11WindowManager::setWindowPosition(WindowId window,
                                                                    const Rect& frame) {
  Rect topLeft = flipped(frame, desktopSpaceHeight());
  return moveResize(window, (1L << 8) | (1L << 9), static_cast<long>(topLeft.x),
                    static_cast<long>(topLeft.y), 0, 0);
}

tl::expected<void, std::string> X11WindowManager::setWindowSize(WindowId window, Size size) {
  // The request sizes the client; the frame the user sees is the client plus decorations.
  auto [left, right, top, bottom] = frameExtents(window);
  long width = std::max(1L, static_cast<long>(size.width) - left - right);
  long height = std::max(1L, static_cast<long>(size.height) - top - bottom);
  return moveResize(window, (1L << 10) | (1L << 11), 0, 0, width, height);
}

std::optional<RunningApplication> X11WindowManager::frontmostApplication() {
  auto active = longProperty(xroot(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active[0] == 0) return std::nullopt;
  WindowFacts f = factsOf(static_cast<Window>(active[0]));
  if (!Impl::namesAnApplication(f)) return std::nullopt;
  return impl_->applicationOf(f);
}

void X11WindowManager::setActivationHandler(
    std::function<void(const RunningApplication&)> handler) {
  impl_->handler = std::move(handler);
  GdkWindow* root = gdk_get_default_root_window();
  if (impl_->handler && !impl_->filtering) {
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &Impl::filter, impl_.get());
    impl_->filtering = true;
    // What is active now is the starting point; only changes are reported.
    auto active = longProperty(xroot(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != 0) {
      WindowFacts f = factsOf(static_cast<Window>(active[0]));
      impl_->lastActive = std::pair{f.pid, f.klass};
    }
  } else if (!impl_->handler && impl_->filtering) {
    gdk_window_remove_filter(root, &Impl::filter, impl_.get());
    impl_->filtering = false;
  }
}

// ---- the hotkey ----

struct X11GlobalHotkey::Impl {
  MainLoop& loop;
  std::function<void()> onPress;
  KeyCode keycode = 0;
  unsigned base = 0;
  std::vector<unsigned> grabbed;
  bool down = false;

  explicit Impl(MainLoop& l) : loop(l) {}

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if ((e->type != KeyPress && e->type != KeyRelease) || e->xkey.keycode != self->keycode)
      return GDK_FILTER_CONTINUE;
    if (e->type == KeyRelease) {
      self->down = false;
      return GDK_FILTER_REMOVE;
    }
    if ((e->xkey.state & self->base) != self->base || self->down) return GDK_FILTER_REMOVE;
    self->down = true;  // held keys repeat; one press toggles once
    if (self->onPress) {
      auto press = self->onPress;
      self->loop.post([press] { press(); });
    }
    return GDK_FILTER_REMOVE;
  }
};

namespace {

// The modifier bit Super_L is on (Mod4 on almost every keymap).
unsigned superMask() {
  Display* dpy = xdisplay();
  KeyCode super = XKeysymToKeycode(dpy, XK_Super_L);
  unsigned mask = Mod4Mask;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return mask;
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (super && map->modifiermap[m * map->max_keypermod + k] == super) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

X11GlobalHotkey::X11GlobalHotkey(MainLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}

X11GlobalHotkey::~X11GlobalHotkey() { release(); }

tl::expected<void, std::string> X11GlobalHotkey::grab(std::function<void()> onPress) {
  release();
  Display* dpy = xdisplay();
  GdkDisplay* display = gdk_display_get_default();
  impl_->keycode = XKeysymToKeycode(dpy, XK_p);
  if (!impl_->keycode) return tl::unexpected(std::string("the keymap has no P key"));
  impl_->base = superMask() | ShiftMask;
  // Other modifiers may be down as well (Caps Lock, Num Lock, Alt, Control, ...): a passive
  // grab matches exact states, so every combination is grabbed.
  std::vector<unsigned> extras;
  for (unsigned m :
       {unsigned(LockMask), unsigned(ControlMask), unsigned(Mod1Mask), unsigned(Mod2Mask),
        unsigned(Mod3Mask), unsigned(Mod4Mask), unsigned(Mod5Mask)})
    if (!(m & impl_->base)) extras.push_back(m);
  XkbSetDetectableAutoRepeat(dpy, True, nullptr);
  gdk_x11_display_error_trap_push(display);
  for (unsigned subset = 0; subset < (1u << extras.size()); ++subset) {
    unsigned mods = impl_->base;
    for (size_t i = 0; i < extras.size(); ++i)
      if (subset & (1u << i)) mods |= extras[i];
    XGrabKey(dpy, impl_->keycode, mods, xroot(), False, GrabModeAsync, GrabModeAsync);
    impl_->grabbed.push_back(mods);
  }
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(display)) {
    release();
    return tl::unexpected(std::string("another program holds the key"));
  }
  impl_->onPress = std::move(onPress);
  gdk_window_add_filter(gdk_get_default_root_window(), &Impl::filter, impl_.get());
  return {};
}

void X11GlobalHotkey::release() {
  if (!impl_->onPress && impl_->grabbed.empty()) return;
  if (impl_->onPress)
    gdk_window_remove_filter(gdk_get_default_root_window(), &Impl::filter, impl_.get());
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (unsigned mods : impl_->grabbed) XUngrabKey(xdisplay(), impl_->keycode, mods, xroot());
  XSync(xdisplay(), False);
  gdk_x11_display_error_trap_pop_ignored(display);
  impl_->grabbed.clear();
  impl_->onPress = nullptr;
  impl_->down = false;
}

}  // namespace quibex
