#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace quibex::test {

std::vector<Window> clientList(Display* x) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST", False), 0,
                         1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* ids = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Window>(ids[i]));
  }
  if (data) XFree(data);
  return out;
}

namespace {

// Whether `w`'s WM_CLASS has class `klass` and, when given, instance `instance`.
bool hasClass(Display* x, Window w, const char* instance, const char* klass) {
  XClassHint hint{};
  if (!XGetClassHint(x, w, &hint)) return false;
  bool match = hint.res_class && std::string(hint.res_class) == klass &&
               (!instance || (hint.res_name && std::string(hint.res_name) == instance));
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

}  // namespace

std::vector<Window> windowsOfClass(Display* x, const char* klass) {
  std::vector<Window> out;
  for (Window w : clientList(x))
    if (hasClass(x, w, nullptr, klass)) out.push_back(w);
  return out;
}

std::optional<Window> windowOfClass(Display* x, const char* instance, const char* klass) {
  for (Window w : clientList(x))
    if (hasClass(x, w, instance, klass)) return w;
  return std::nullopt;
}

Rect outerFrame(Display* x, Window w) {
  Window root, child;
  int rx, ry;
  unsigned width, height, border, depth;
  XGetGeometry(x, w, &root, &rx, &ry, &width, &height, &border, &depth);
  XTranslateCoordinates(x, w, root, 0, 0, &rx, &ry, &child);
  long e[4] = {0, 0, 0, 0};  // left, right, top, bottom
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 4)
    std::copy_n(reinterpret_cast<long*>(data), 4, e);
  if (data) XFree(data);
  return {double(rx - e[0]), double(ry - e[2]), double(width + e[0] + e[1]),
          double(height + e[2] + e[3])};
}

Rect workArea(Display* x) {
  Rect area{0, 0, double(DisplayWidth(x, DefaultScreen(x))),
            double(DisplayHeight(x, DefaultScreen(x)))};
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_WORKAREA", False), 0, 4,
                         False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 4) {
    auto* v = reinterpret_cast<long*>(data);
    area = {double(v[0]), double(v[1]), double(v[2]), double(v[3])};
  }
  if (data) XFree(data);
  return area;
}

bool isViewable(Display* x, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

}  // namespace quibex::test
