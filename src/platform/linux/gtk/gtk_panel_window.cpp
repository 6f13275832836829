#include "platform/linux/gtk/gtk_panel_window.h"

#include <algorithm>

#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <cmath>
#include <optional>
#include <vector>

#include "platform/linux/gtk/gtk_session.h"
#include "platform/linux/wayland/wayland_desktop.h"
#include "platform/linux/x11/x11_desktop.h"

namespace quibex {

namespace {

constexpr int kBorder = 4;  // the strip around the content that resizes the window
constexpr int kTitleBarHeight = 32;

const char* kCss =
    "window.quibex-panel { background-color: rgb(26,26,26); }\n"
    ".quibex-titlebar { background-color: rgb(31,31,31); }\n"
    "button.quibex-bar-button { padding: 0; margin: 0; min-width: 0; min-height: 0;"
    " border: none; background: none; box-shadow: none; outline: none; }\n"
    "label.quibex-title { color: rgba(255,255,255,0.8); font-size: 13px; font-weight: 500; }\n";

struct ButtonInfo {
  TitleBarButton kind;
  const char* name;  // accessible name and tooltip
  int size;
};

const ButtonInfo kStartButtons[] = {{TitleBarButton::close, "Close", 12},
                                    {TitleBarButton::minimize, "Minimize", 12}};
// After the two window buttons, while no desktop panel shows the status item.
const ButtonInfo kMenuButton{TitleBarButton::menu, "Quibex menu", 20};
// Packed from the right edge inwards: pin at W-30, push at W-58, ... floating at W-142.
const ButtonInfo kEndButtons[] = {{TitleBarButton::pin, "Always on top", 20},
                                  {TitleBarButton::push, "Push other windows", 20},
                                  {TitleBarButton::dockRight, "Dock right", 20},
                                  {TitleBarButton::dockLeft, "Dock left", 20},
                                  {TitleBarButton::floating, "Float", 20}};

void setColor(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The twelve-point glyphs of the title bar, drawn in a 20x20 box.
void drawIcon(cairo_t* cr, TitleBarButton kind, const Rgba& tint) {
  setColor(cr, tint);
  cairo_set_line_width(cr, 1.2);
  const double x = 4, y = 5.5, w = 12, h = 9;
  switch (kind) {
    case TitleBarButton::floating:
      roundedRect(cr, x, y, w, h, 1.5);
      cairo_stroke(cr);
      cairo_move_to(cr, x, y + 2.5);
      cairo_line_to(cr, x + w, y + 2.5);
      cairo_stroke(cr);
      break;
    case TitleBarButton::dockLeft:
    case TitleBarButton::dockRight: {
      roundedRect(cr, x, y, w, h, 1.5);
      cairo_stroke(cr);
      double fillX = kind == TitleBarButton::dockLeft ? x : x + w / 2;
      cairo_rectangle(cr, fillX, y, w / 2, h);
      cairo_fill(cr);
      break;
    }
    case TitleBarButton::push:
      roundedRect(cr, x, y, w, h, 1.5);
      cairo_stroke(cr);
      cairo_move_to(cr, x + w / 2, y);
      cairo_line_to(cr, x + w / 2, y + h);
      cairo_stroke(cr);
      break;
    case TitleBarButton::pin:
      cairo_arc(cr, 10, 7, 3, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_move_to(cr, 6.5, 10.5);
      cairo_line_to(cr, 13.5, 10.5);
      cairo_stroke(cr);
      cairo_move_to(cr, 10, 10.5);
      cairo_line_to(cr, 10, 16);
      cairo_stroke(cr);
      break;
    case TitleBarButton::menu:
      for (double line : {6.0, 10.0, 14.0}) {
        cairo_move_to(cr, 4, line);
        cairo_line_to(cr, 16, line);
      }
      cairo_stroke(cr);
      break;
    default:
      break;
  }
}

}  // namespace

struct GtkPanelWindow::Impl {
  PanelWindowEvents* events;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;
  std::vector<std::pair<TitleBarButton, GtkWidget*>> glyphs;
  GtkWidget* menuButton = nullptr;
  TitleBarLook look;
  Size minSize, maxSize;
  Rect frame;  // the last frame asked for or reported, bottom-left coordinates
  double alpha = 1.0;
  std::optional<Rect> reported;
  // On Wayland with the layer-shell the window is a layer surface: the compositor places it
  // from its anchors and margins, and a docked one keeps its width for itself (the
  // exclusive zone), so other windows are laid out beside it.
  bool layer = false;
  PanelDock dock = PanelDock::none;

  // The monitor a layer surface is on (top-left coordinates): the one under the frame's
  // top-left corner.
  GdkRectangle layerMonitor(const Rect& topLeft) const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m =
        gdk_display_get_monitor_at_point(display, int(std::lround(topLeft.x)), int(topLeft.y));
    if (!m) m = gdk_display_get_monitor(display, 0);
    GdkRectangle g{0, 0, 0, 0};
    if (m) gdk_monitor_get_geometry(m, &g);
    return g;
  }

  // Where the compositor put the layer surface: its size is the one asked for (a layer
  // surface is never resized by the user) and its place follows from its anchors.
  Rect layerFrame() const {
    double h = desktopSpaceHeight();
    Rect topLeft = flipped(frame, h);
    GdkRectangle m = layerMonitor(topLeft);
    Rect r = topLeft;
    if (dock == PanelDock::left) r = {double(m.x), double(m.y), frame.width, double(m.height)};
    if (dock == PanelDock::right)
      r = {double(m.x + m.width) - frame.width, double(m.y), frame.width, double(m.height)};
    return flipped(r, h);
  }

  void placeLayer(const Rect& to) {
    GtkWindow* w = GTK_WINDOW(window);
    int width = int(std::lround(to.width)), height = int(std::lround(to.height));
    bool docked = dock != PanelDock::none;
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_BOTTOM, docked);
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, dock != PanelDock::right);
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_RIGHT, dock == PanelDock::right);
    int left = 0, top = 0;
    if (!docked) {
      Rect topLeft = flipped(to, desktopSpaceHeight());
      GdkRectangle m = layerMonitor(topLeft);
      left = std::max(0, int(std::lround(topLeft.x)) - m.x);
      top = std::max(0, int(std::lround(topLeft.y)) - m.y);
    }
    gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_LEFT, left);
    gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_TOP, top);
    gtk_layer_set_exclusive_zone(w, docked ? width : 0);
    // A docked surface takes its height from its two anchors.
    gtk_widget_set_size_request(window, width, docked ? -1 : height);
    gtk_window_resize(w, width, docked ? 1 : height);
  }

  Rect currentFrame() const {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk || !gtk_widget_get_visible(window)) return frame;
    if (layer) return layerFrame();
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return flipped({double(r.x), double(r.y), double(r.width), double(r.height)},
                   desktopSpaceHeight());
  }

  void applyHints(Size lo, Size hi) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(lo.width);
    g.min_height = static_cast<int>(lo.height);
    g.max_width = static_cast<int>(hi.width);
    g.max_height = static_cast<int>(hi.height);
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window), nullptr, &g,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Rect now = self->currentFrame();
    if (self->reported && *self->reported == now) return FALSE;
    std::optional<Rect> before = self->reported;
    self->reported = now;
    self->frame = now;
    if (!before || !self->events) return FALSE;
    bool moved = before->x != now.x || before->y != now.y;
    bool resized = before->width != now.width || before->height != now.height;
    if (moved) self->events->windowDidMove();
    if (resized && self->events) self->events->windowDidResize();
    return FALSE;
  }

  // The window's opacity goes to the window manager with the X window, so it can only be
  // set once the window exists (_NET_WM_WINDOW_OPACITY).
  // Puts the window at `frame`. GTK leaves out a move to the place it asked for last,
  // even when the user has dragged the window away since; `force` sends the request to
  // the window itself as well (for a window coming back from hidden).
  void place(const Rect& frame, bool force) {
    if (layer) return placeLayer(frame);
    Rect topLeft = flipped(frame, desktopSpaceHeight());
    int x = int(std::lround(topLeft.x)), y = int(std::lround(topLeft.y));
    int w = int(std::lround(frame.width)), h = int(std::lround(frame.height));
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_resize(GTK_WINDOW(window), w, h);
    if (!force) return;
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_move_resize(gdk, x, y, w, h);
  }

  static gboolean onPointerEnter(GtkWidget* widget, GdkEventCrossing*, gpointer) {
    gtk_layer_set_keyboard_mode(GTK_WINDOW(widget), GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    return FALSE;
  }

  static void onRealize(GtkWidget* widget, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_opacity(gdk, d->alpha);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events) self->events->windowWillClose();
    return TRUE;  // the owner decides; the window stays
  }

  static gboolean onTitleBarPress(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(self->window), e->button, int(e->x_root), int(e->y_root),
                               e->time);
    return TRUE;
  }

  std::optional<GdkWindowEdge> edgeAt(double x, double y) const {
    int w = gtk_widget_get_allocated_width(window), h = gtk_widget_get_allocated_height(window);
    const double grip = kBorder + 2;
    bool left = x<grip, right = x> w - grip, top = y<grip, bottom = y> h - grip;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    return std::nullopt;
  }

  static gboolean onBorderPress(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
    auto edge = self->edgeAt(e->x, e->y);
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(self->window), *edge, e->button, int(e->x_root),
                                 int(e->y_root), e->time);
    return TRUE;
  }

  static gboolean onBorderMotion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || e->window != gdk) return FALSE;
    auto edge = self->edgeAt(e->x, e->y);
    const char* name = nullptr;
    if (edge) {
      switch (*edge) {
        case GDK_WINDOW_EDGE_WEST:
        case GDK_WINDOW_EDGE_EAST:
          name = "ew-resize";
          break;
        case GDK_WINDOW_EDGE_NORTH:
        case GDK_WINDOW_EDGE_SOUTH:
          name = "ns-resize";
          break;
        case GDK_WINDOW_EDGE_NORTH_WEST:
        case GDK_WINDOW_EDGE_SOUTH_EAST:
          name = "nwse-resize";
          break;
        default:
          name = "nesw-resize";
      }
    }
    GdkCursor* cursor =
        name ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), name) : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
  }

  struct Glyph {
    Impl* self;
    TitleBarButton kind;
  };

  static gboolean onDrawGlyph(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* g = static_cast<Glyph*>(data);
    const TitleBarLook& look = g->self->look;
    switch (g->kind) {
      case TitleBarButton::close:
      case TitleBarButton::minimize: {
        Rgba c =
            g->kind == TitleBarButton::close ? Rgba{1.0, 0.38, 0.36, 1} : Rgba{1.0, 0.74, 0.22, 1};
        setColor(cr, c);
        double side = gtk_widget_get_allocated_width(area);
        cairo_arc(cr, side / 2, side / 2, side / 2, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
      }
      case TitleBarButton::floating:
        drawIcon(cr, g->kind, look.floating);
        break;
      case TitleBarButton::dockLeft:
        drawIcon(cr, g->kind, look.dockLeft);
        break;
      case TitleBarButton::dockRight:
        drawIcon(cr, g->kind, look.dockRight);
        break;
      case TitleBarButton::push:
        drawIcon(cr, g->kind, look.push);
        break;
      case TitleBarButton::pin:
        drawIcon(cr, g->kind, look.pin);
        break;
      case TitleBarButton::menu:
        drawIcon(cr, g->kind, Rgba{1, 1, 1, 0.8});
        break;
    }
    return TRUE;
  }

  static void onClicked(GtkButton*, gpointer data) {
    auto* g = static_cast<Glyph*>(data);
    if (g->self->events) g->self->events->titleBarClicked(g->kind);
  }

  GtkWidget* makeButton(const ButtonInfo& info) {
    GtkWidget* button = gtk_button_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "quibex-bar-button");
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_tooltip_text(button, info.name);
    atk_object_set_name(gtk_widget_get_accessible(button), info.name);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, info.size, info.size);
    auto* glyph = new Glyph{this, info.kind};
    g_signal_connect_data(area, "draw", G_CALLBACK(onDrawGlyph), glyph, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(onClicked), glyph,
        [](gpointer data, GClosure*) { delete static_cast<Glyph*>(data); }, GConnectFlags(0));
    gtk_container_add(GTK_CONTAINER(button), area);
    glyphs.emplace_back(info.kind, area);
    return button;
  }

  GtkWidget* makeTitleBar() {
    GtkWidget* bar = gtk_event_box_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "quibex-titlebar");
    gtk_widget_set_size_request(bar, -1, kTitleBarHeight);
    g_signal_connect(bar, "button-press-event", G_CALLBACK(onTitleBarPress), this);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(row, 12 - kBorder);
    gtk_widget_set_margin_end(row, 10 - kBorder);
    for (const auto& info : kStartButtons)
      gtk_box_pack_start(GTK_BOX(row), makeButton(info), FALSE, FALSE, 0);
    menuButton = makeButton(kMenuButton);
    gtk_widget_show_all(menuButton);  // its glyph; the button itself shows only when offered
    gtk_widget_set_no_show_all(menuButton, TRUE);
    gtk_widget_set_visible(menuButton, look.menu);
    gtk_box_pack_start(GTK_BOX(row), menuButton, FALSE, FALSE, 0);
    for (const auto& info : kEndButtons)
      gtk_box_pack_end(GTK_BOX(row), makeButton(info), FALSE, FALSE, 0);
    GtkWidget* title = gtk_label_new("Quibex");
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "quibex-title");
    gtk_box_set_center_widget(GTK_BOX(row), title);
    gtk_container_add(GTK_CONTAINER(bar), row);
    return bar;
  }
};

GtkPanelWindow::GtkPanelWindow(const PanelWindowSpec& spec, PanelWindowEvents& events)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.events = &events;
  d.look = spec.titleBar;
  d.minSize = spec.minSize;
  d.maxSize = spec.maxSize;
  d.frame = spec.frame;
  d.dock = spec.dock;

  static bool cssLoaded = false;
  if (!cssLoaded) {
    cssLoaded = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(d.window);
  GtkWindow* w = GTK_WINDOW(d.window);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, spec.floatingLevel);
  if (desktopHasLayerShell()) {
    d.layer = true;
    gtk_layer_init_for_window(w);
    gtk_layer_set_namespace(w, "quibex");
    gtk_layer_set_layer(
        w, spec.floatingLevel ? GTK_LAYER_SHELL_LAYER_TOP : GTK_LAYER_SHELL_LAYER_BOTTOM);
    // Showing the panel leaves the keyboard with the window the user works in (a layer
    // surface that takes it on mapping keeps it until the user clicks elsewhere, and
    // dictation would then go to the page); once the pointer comes into the panel a click
    // gives it the keyboard.
    gtk_layer_set_keyboard_mode(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_widget_add_events(d.window, GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(d.window, "enter-notify-event", G_CALLBACK(Impl::onPointerEnter), &d);
  }
  gtk_window_stick(w);  // on every workspace
  gtk_style_context_add_class(gtk_widget_get_style_context(d.window), "quibex-panel");
  gtk_container_set_border_width(GTK_CONTAINER(d.window), kBorder);
  d.alpha = std::clamp(spec.alpha, 0.0, 1.0);
  gtk_widget_set_opacity(d.window, d.alpha);
  gtk_widget_add_events(d.window,
                        GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_STRUCTURE_MASK);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), d.makeTitleBar(), FALSE, FALSE, 0);
  d.content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), d.content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(d.window), column);

  g_signal_connect(d.window, "configure-event", G_CALLBACK(Impl::onConfigure), &d);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(Impl::onDelete), &d);
  g_signal_connect(d.window, "realize", G_CALLBACK(Impl::onRealize), &d);
  g_signal_connect(d.window, "button-press-event", G_CALLBACK(Impl::onBorderPress), &d);
  g_signal_connect(d.window, "motion-notify-event", G_CALLBACK(Impl::onBorderMotion), &d);

  setFrame(spec.frame, false);
  setSizeLimits(spec.minSize, spec.maxSize);
}

GtkPanelWindow::~GtkPanelWindow() { close(); }

Rect GtkPanelWindow::frame() const { return impl_->currentFrame(); }

void GtkPanelWindow::setFrame(const Rect& frame, bool) {
  Impl& d = *impl_;
  if (!d.window) return;
  // Limits set for the old frame must not clip the new one; the caller sets the new
  // limits right after.
  Size lo{std::min(d.minSize.width, frame.width), std::min(d.minSize.height, frame.height)};
  Size hi{std::max(d.maxSize.width, frame.width), std::max(d.maxSize.height, frame.height)};
  d.applyHints(lo, hi);
  d.frame = frame;
  d.place(frame, false);
}

void GtkPanelWindow::setDock(PanelDock dock) { impl_->dock = dock; }

void GtkPanelWindow::setSizeLimits(Size minSize, Size maxSize) {
  impl_->minSize = minSize;
  impl_->maxSize = maxSize;
  if (impl_->window) impl_->applyHints(minSize, maxSize);
}

bool GtkPanelWindow::isVisible() const {
  if (!impl_->window || !gtk_widget_get_visible(impl_->window)) return false;
  // A minimised panel is not in sight: the hotkey and the menu show it again.
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkPanelWindow::orderOut() {
  Impl& d = *impl_;
  if (!d.window || !gtk_widget_get_visible(d.window)) return;
  d.frame = d.currentFrame();
  if (d.layer)
    gtk_layer_set_keyboard_mode(GTK_WINDOW(d.window), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_widget_hide(d.window);
}

void GtkPanelWindow::makeKeyAndOrderFront() {
  Impl& d = *impl_;
  if (!d.window) return;
  if (!gtk_widget_get_visible(d.window)) {
    // A hidden window comes back where it was last put.
    d.place(d.frame, true);
    gtk_widget_show_all(d.window);
    d.place(d.frame, true);
  }
  gtk_window_present(GTK_WINDOW(d.window));
}

void GtkPanelWindow::miniaturize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void GtkPanelWindow::setFloatingLevel(bool floating) {
  if (!impl_->window) return;
  if (impl_->layer)
    gtk_layer_set_layer(GTK_WINDOW(impl_->window),
                        floating ? GTK_LAYER_SHELL_LAYER_TOP : GTK_LAYER_SHELL_LAYER_BOTTOM);
  else
    gtk_window_set_keep_above(GTK_WINDOW(impl_->window), floating);
}

std::optional<Screen> GtkPanelWindow::screen() const {
  GdkWindow* gdk = impl_->window ? gtk_widget_get_window(impl_->window) : nullptr;
  if (!gdk) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor)
      return desktopOnWayland() ? waylandMonitorScreen(i) : x11MonitorScreen(i);
  return std::nullopt;
}

void GtkPanelWindow::setTitleBarLook(const TitleBarLook& look) {
  impl_->look = look;
  if (impl_->menuButton) gtk_widget_set_visible(impl_->menuButton, look.menu);
  for (auto& [kind, area] : impl_->glyphs) gtk_widget_queue_draw(area);
}

void GtkPanelWindow::close() {
  Impl& d = *impl_;
  d.events = nullptr;
  if (!d.window) return;
  GtkWidget* window = d.window;
  d.window = nullptr;
  d.content = nullptr;
  d.glyphs.clear();
  g_signal_handlers_disconnect_by_data(window, &d);
  gtk_widget_destroy(window);
  g_object_unref(window);
}

void* GtkPanelWindow::contentArea() const { return impl_->content; }

void* GtkPanelWindow::nativeWindow() const { return impl_->window; }

}  // namespace quibex
