#include "platform/linux/x11/x11_cursor_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/linux/agent_cursor_face.h"
#include "platform/linux/x11/x11_computer_desktop.h"
#include "platform/linux/x11/x11_support.h"

namespace quibex {

namespace {

constexpr int kSize = kAgentCursorSize;
constexpr int kHalf = kSize / 2;

}  // namespace

struct X11CursorOverlay::State {
  std::unique_ptr<x11::Connection> connection;
  Window window = None;
  Pixmap face = None;
  Colormap colormap = None;
  bool mapped = false;

  bool usable() const { return connection && !connection->broken; }

  void drain() {
    Display* d = connection->display;
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }

  void create() {
    Display* d = connection->display;
    Window root = DefaultRootWindow(d);
    int screen = DefaultScreen(d);
    int event = 0, error = 0;
    bool composite = XCompositeQueryExtension(d, &event, &error);
    if (composite) XCompositeRedirectSubwindows(d, root, CompositeRedirectAutomatic);

    // Per-pixel alpha needs a compositing manager (the server's own automatic compositing
    // copies windows without blending); without one the window is shaped to the disc.
    std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    bool manager = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
    XVisualInfo info{};
    bool translucent = manager && XMatchVisualInfo(d, screen, 32, TrueColor, &info);
    Visual* visual = translucent ? info.visual : DefaultVisual(d, screen);
    int depth = translucent ? 32 : DefaultDepth(d, screen);
    colormap =
        translucent ? XCreateColormap(d, root, visual, AllocNone) : DefaultColormap(d, screen);

    // Drawn in memory, then copied into the window's background pixmap once. Cairo's
    // premultiplied ARGB words are what a 32-bit X visual expects; a 24-bit one ignores
    // the top byte.
    face = XCreatePixmap(d, root, kSize, kSize, static_cast<unsigned>(depth));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    drawAgentCursorFace(cr, translucent);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                                 kSize, kSize, 32, cairo_image_surface_get_stride(surface));
    GC gc = XCreateGC(d, face, 0, nullptr);
    XPutImage(d, face, gc, image, 0, 0, 0, 0, kSize, kSize);
    XFreeGC(d, gc);
    image->data = nullptr;  // owned by the cairo surface
    XDestroyImage(image);
    cairo_surface_destroy(surface);

    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = face;
    a.border_pixel = 0;
    a.colormap = colormap;
    window = XCreateWindow(d, root, 0, 0, kSize, kSize, 0, depth, InputOutput, visual,
                           CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWColormap, &a);
    // Clicks pass through: an empty input region.
    XShapeCombineRectangles(d, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (!translucent) {
      // Without per-pixel alpha the window itself takes the shape of the disc.
      std::vector<XRectangle> rows;
      double r = kHalf - 2.5;
      for (int y = 0; y < kSize; ++y) {
        double dy = y + 0.5 - kHalf;
        if (std::abs(dy) > r) continue;
        int half = static_cast<int>(std::lround(std::sqrt(r * r - dy * dy)));
        rows.push_back({static_cast<short>(kHalf - half), static_cast<short>(y),
                        static_cast<unsigned short>(2 * half), 1});
      }
      XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, rows.data(),
                              static_cast<int>(rows.size()), ShapeSet, YXBanded);
    }
    long pid = ::getpid();
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    long marker = 1;
    XChangeProperty(d, window, XInternAtom(d, "_QUIBEX_AGENT_CURSOR", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&marker), 1);
    XClassHint hint{const_cast<char*>("quibex-agent-cursor"), const_cast<char*>("Quibex")};
    XSetClassHint(d, window, &hint);
    XStoreName(d, window, "Quibex agent cursor");
    XSync(d, False);
  }
};

X11CursorOverlay::X11CursorOverlay(std::string displayName) : state_(std::make_unique<State>()) {
  state_->connection = x11::open(displayName);
}

X11CursorOverlay::~X11CursorOverlay() {
  if (!state_->usable()) return;
  Display* d = state_->connection->display;
  if (state_->window != None) XDestroyWindow(d, state_->window);
  if (state_->face != None) XFreePixmap(d, state_->face);
  XSync(d, False);
}

bool X11CursorOverlay::hasScreen() const { return state_->usable(); }

void X11CursorOverlay::showAt(ScreenPoint centre) {
  if (!state_->usable()) return;
  Display* d = state_->connection->display;
  if (state_->window == None) state_->create();
  // Points are on the main display; the window lives in screen coordinates.
  X11DisplayArea area = x11MainDisplayArea(d);
  XMoveWindow(d, state_->window, area.x + centre.x - kHalf, area.y + centre.y - kHalf);
  XMapRaised(d, state_->window);
  state_->mapped = true;
  XSync(d, False);
  state_->drain();
}

void X11CursorOverlay::hide() {
  if (!state_->usable() || state_->window == None || !state_->mapped) return;
  Display* d = state_->connection->display;
  XUnmapWindow(d, state_->window);
  state_->mapped = false;
  // Synchronous: a capture that follows must not see the cursor.
  XSync(d, False);
  state_->drain();
}

}  // namespace quibex
