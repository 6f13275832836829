#include "platform/linux/gtk/gtk_voice_desktop.h"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quibex {

namespace {

constexpr const char* kCss = R"css(
.quibex-overlay { color: #ffffff; }
.quibex-transcript { font-size: 22px; text-shadow: 0 1px 3px rgba(0, 0, 0, 0.45); }
.quibex-placeholder { font-size: 20px; color: rgba(255, 255, 255, 0.85); }
.quibex-hint { font-size: 14px; }
.quibex-caption { font-size: 11px; color: rgba(255, 255, 255, 0.7); }
.quibex-headline { font-size: 15px; font-weight: bold; }
)css";

void installCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// A wrapping label exactly `width` wide, so long text grows the panel down, never wider.
GtkWidget* label(const char* cssClass, int width) {
  GtkWidget* l = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
  gtk_widget_set_size_request(l, width, -1);
  gtk_style_context_add_class(gtk_widget_get_style_context(l), cssClass);
  return l;
}

void setText(GtkWidget* l, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(l), text.c_str());
  gtk_widget_set_visible(l, !text.empty());
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

gboolean drawCheckmark(GtkWidget* widget, cairo_t* cr, gpointer) {
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  double r = std::min(w, h) / 2;
  cairo_set_source_rgb(cr, 0.20, 0.78, 0.35);
  cairo_arc(cr, w / 2, h / 2, r, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, r * 0.22);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, w / 2 - r * 0.45, h / 2 + r * 0.02);
  cairo_line_to(cr, w / 2 - r * 0.1, h / 2 + r * 0.35);
  cairo_line_to(cr, w / 2 + r * 0.48, h / 2 - r * 0.32);
  cairo_stroke(cr);
  return FALSE;
}

bool onWaylandWithLayerShell() {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && gtk_layer_is_supported();
#else
  return false;
#endif
}

class GtkOverlayPanel final : public OverlayPanel {
 public:
  explicit GtkOverlayPanel(const OverlayRect& frame) {
    installCss();
    // A popup (override-redirect) window: no window manager frames it, so it never gets the
    // focus and its empty input shape lets clicks reach the window below it; it shows on
    // every workspace and is placed exactly where asked.
    //
    // On Wayland a window without a parent is not a popup but an ordinary window that the
    // compositor would give the keyboard to; there the panel is a layer surface above all
    // others instead, placed by margins, which never takes the keyboard.
    bool layer = onWaylandWithLayerShell();
    window_ = gtk_window_new(layer ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    if (layer) {
      gtk_layer_init_for_window(w);
      gtk_layer_set_namespace(w, "quibex-dictation");
      gtk_layer_set_layer(w, GTK_LAYER_SHELL_LAYER_OVERLAY);
      gtk_layer_set_keyboard_mode(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
      gtk_layer_set_exclusive_zone(w, -1);
      gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
      gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
      GdkRectangle m{0, 0, 0, 0};
      if (GdkMonitor* monitor =
              gdk_display_get_monitor_at_point(gdk_display_get_default(), frame.x, frame.y))
        gdk_monitor_get_geometry(monitor, &m);
      gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, int(frame.x) - m.x));
      gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, int(frame.y) - m.y));
    }
    gtk_window_set_title(w, "Quibex dictation");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_stick(w);
    width_ = frame.width;
    gtk_window_set_default_size(w, frame.width, frame.height);
    gtk_widget_set_size_request(window_, frame.width, frame.height);
    gtk_window_move(w, frame.x, frame.y);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_, rgba);
      composited_ = true;
    }
    // The panel paints its own rounded background (onDraw); the children draw on top.
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "quibex-overlay");
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkOverlayPanel::onDraw), this);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(box_, GTK_ALIGN_START);
    gtk_widget_set_halign(box_, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    g_signal_connect(box_, "size-allocate", G_CALLBACK(&GtkOverlayPanel::onBoxAllocated), this);
  }

  ~GtkOverlayPanel() override {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void setAlpha(double alpha) override { gtk_widget_set_opacity(window_, alpha); }

  void orderFront() override {
    gtk_widget_show_all(window_);
    refreshVisibility();
    clickThrough();
  }

  void orderOut() override { gtk_widget_hide(window_); }

  void setContent(const StreamingOverlayContent& c) override {
    if (!transcript_) {
      gtk_widget_set_margin_top(box_, 20);
      gtk_widget_set_margin_bottom(box_, 20);
      gtk_widget_set_margin_start(box_, 20);
      gtk_widget_set_margin_end(box_, 20);
      int inner = width_ - 40;
      transcript_ = label("quibex-transcript", inner);
      placeholder_ = label("quibex-placeholder", inner);
      GtkWidget* hint = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
      hintTitle_ = label("quibex-hint", inner);
      hintCaption_ = label("quibex-caption", inner);
      gtk_box_pack_start(GTK_BOX(hint), hintTitle_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(hint), hintCaption_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), transcript_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), placeholder_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), hint, FALSE, FALSE, 0);
    }
    std::string markup;
    if (!c.confirmedText.empty()) {
      gchar* e = g_markup_escape_text(c.confirmedText.c_str(), -1);
      markup += e;
      g_free(e);
    }
    if (!c.unconfirmedText.empty()) {
      gchar* e = g_markup_escape_text(c.unconfirmedText.c_str(), -1);
      markup += std::string(markup.empty() ? "" : " ") +
                "<span alpha=\"50%\" foreground=\"#c8cfdc\">" + e + "</span>";
      g_free(e);
    }
    gtk_label_set_markup(GTK_LABEL(transcript_), markup.c_str());
    gtk_widget_set_visible(transcript_, !markup.empty());
    setText(placeholder_, c.placeholder);
    setText(hintTitle_, c.hintTitle);
    setText(hintCaption_, c.hintCaption);
    refreshVisibility();
  }

  void setContent(const CopiedOverlayContent& c) override {
    if (!copiedTitle_) {
      gtk_box_set_spacing(GTK_BOX(box_), 8);
      gtk_widget_set_valign(box_, GTK_ALIGN_FILL);
      GtkWidget* check = gtk_drawing_area_new();
      gtk_widget_set_size_request(check, 32, 32);
      gtk_widget_set_halign(check, GTK_ALIGN_CENTER);
      gtk_widget_set_margin_top(check, 14);
      g_signal_connect(check, "draw", G_CALLBACK(drawCheckmark), nullptr);
      copiedTitle_ = label("quibex-headline", width_ - 16);
      copiedCaption_ = label("quibex-caption", width_ - 16);
      gtk_box_pack_start(GTK_BOX(box_), check, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), copiedTitle_, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box_), copiedCaption_, FALSE, FALSE, 0);
    }
    setText(copiedTitle_, c.title);
    setText(copiedCaption_, c.caption);
  }

 private:
  // Labels with no text stay hidden even after show_all.
  void refreshVisibility() {
    for (GtkWidget* l : {transcript_, placeholder_, hintTitle_, hintCaption_}) {
      if (!l) continue;
      const char* text = gtk_label_get_text(GTK_LABEL(l));
      gtk_widget_set_visible(l, text && *text);
    }
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer user) {
    auto* self = static_cast<GtkOverlayPanel*>(user);
    GtkAllocation box;
    gtk_widget_get_allocation(self->box_, &box);
    if (self->composited_) {
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    int top = self->copiedTitle_ ? 0 : box.y - 20;
    int height = self->copiedTitle_ ? gtk_widget_get_allocated_height(widget) : box.height + 40;
    roundedRect(cr, 0, top, gtk_widget_get_allocated_width(widget), height, 18);
    cairo_set_source_rgba(cr, 28 / 255.0, 38 / 255.0, 62 / 255.0, self->composited_ ? 0.86 : 1.0);
    cairo_fill(cr);
    return FALSE;
  }

  // An empty input shape: clicks go through to whatever lies below. Set on the shown
  // window and again after every shape change, which may reset it.
  void clickThrough() {
    GdkWindow* window = gtk_widget_get_window(window_);
    if (!window) return;
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    cairo_region_destroy(none);
  }

  // Without a compositor the window's shape is the rounded box, so nothing around it shows.
  static void onBoxAllocated(GtkWidget*, GdkRectangle* allocation, gpointer user) {
    auto* self = static_cast<GtkOverlayPanel*>(user);
    if (self->composited_) return;
    int width = gtk_widget_get_allocated_width(self->window_);
    int top = self->copiedTitle_ ? 0 : allocation->y - 20;
    int height = self->copiedTitle_ ? gtk_widget_get_allocated_height(self->window_)
                                    : allocation->height + 40;
    if (width <= 0 || height <= 0) return;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, top + height);
    cairo_t* cr = cairo_create(mask);
    roundedRect(cr, 0, top, width, height, 18);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(self->window_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
    self->clickThrough();
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* transcript_ = nullptr;
  GtkWidget* placeholder_ = nullptr;
  GtkWidget* hintTitle_ = nullptr;
  GtkWidget* hintCaption_ = nullptr;
  GtkWidget* copiedTitle_ = nullptr;
  GtkWidget* copiedCaption_ = nullptr;
  bool composited_ = false;
  int width_ = 0;
};

}  // namespace

bool ensureGtkDisplay() { return gtk_init_check(nullptr, nullptr) && gdk_display_get_default(); }

std::optional<OverlayRect> GtkOverlayToolkit::mainScreenVisibleFrame() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return OverlayRect{area.x, area.y, area.width, area.height};
}

std::unique_ptr<OverlayPanel> GtkOverlayToolkit::createPanel(const OverlayRect& frame) {
  return std::make_unique<GtkOverlayPanel>(frame);
}

}  // namespace quibex
