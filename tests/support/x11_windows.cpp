#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace quibex::test {

namespace {

// The items of a 32-bit property of `w`, empty when it is not set.
std::vector<long> longs(Display* x, Window w, const char* name, Atom kind, long most) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, most, False, kind, &type, &format,
                         &n, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<Window> clientList(Display* x) {
  std::vector<Window> out;
  for (long id : longs(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW, 1024))
    out.push_back(static_cast<Window>(id));
  return out;
}

std::vector<Window> windowsOfClass(Display* x, const char* klass, const char* instance) {
  std::vector<Window> out;
  for (Window w : clientList(x)) {
    XClassHint hint{};
    if (!XGetClassHint(x, w, &hint)) continue;
    bool match = hint.res_class && std::string(hint.res_class) == klass &&
                 (!instance || (hint.res_name && std::string(hint.res_name) == instance));
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) out.push_back(w);
  }
  return out;
}

std::optional<Window> windowOfClass(Display* x, const char* instance, const char* klass) {
  auto all = windowsOfClass(x, klass, instance);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool hasWindowType(Display* x, Window w, const char* typeAtom) {
  auto types = longs(x, w, "_NET_WM_WINDOW_TYPE", XA_ATOM, 8);
  auto wanted = static_cast<long>(XInternAtom(x, typeAtom, False));
  return std::find(types.begin(), types.end(), wanted) != types.end();
}

Rect outerFrame(Display* x, Window w) {
  Window root, child;
  int rx, ry;
  unsigned width, height, border, depth;
  XGetGeometry(x, w, &root, &rx, &ry, &width, &height, &border, &depth);
  XTranslateCoordinates(x, w, root, 0, 0, &rx, &ry, &child);
  auto e = longs(x, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);  // left, right, top, bottom
  if (e.size() != 4) e = {0, 0, 0, 0};
  return {double(rx - e[0]), double(ry - e[2]), double(width + e[0] + e[1]),
          double(height + e[2] + e[3])};
}

Rect workArea(Display* x) {
  auto v = longs(x, DefaultRootWindow(x), "_NET_WORKAREA", XA_CARDINAL, 4);
  if (v.size() != 4)
    return {0, 0, double(DisplayWidth(x, DefaultScreen(x))),
            double(DisplayHeight(x, DefaultScreen(x)))};
  return {double(v[0]), double(v[1]), double(v[2]), double(v[3])};
}

bool isViewable(Display* x, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

void sendClientMessage(Display* x, Window w, const char* type, std::array<long, 5> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, type, False);
  e.xclient.format = 32;
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
}

void closeWindow(Display* x, Window w) {
  sendClientMessage(x, w, "_NET_CLOSE_WINDOW", {0, 2, 0, 0, 0});  // 2: from a pager, the user
}

}  // namespace quibex::test
