// A small GTK 3 window for the desktop tests of computer use: a button, a text field, a
// pad that reports clicks (with their click counts and modifiers), drags, scrolls and a
// context menu, and a canvas of known solid colours. Every observation is one JSON line on
// standard output; the first line, {"ready":...}, gives each part's place on the screen.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* gWindow;
GtkWidget* gButton;
GtkWidget* gEntry;
GtkWidget* gPad;
GtkWidget* gCanvas;
GtkWidget* gMenu;
bool gReported = false;
double gPressX = 0, gPressY = 0;
bool gDragging = false;
bool gMoved = false;

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string quote(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string modifiers(guint state) {
  std::string out;
  auto add = [&](const char* name) { out += (out.empty() ? "" : "+") + std::string(name); };
  if (state & GDK_SHIFT_MASK) add("shift");
  if (state & GDK_CONTROL_MASK) add("ctrl");
  if (state & GDK_MOD1_MASK) add("alt");
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) add("super");
  return quote(out.c_str());
}

// Screen rectangle of a widget as [x, y, width, height].
std::string rect(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(gWindow), &ox, &oy);
  int wx = 0, wy = 0;
  gtk_widget_translate_coordinates(widget, gWindow, 0, 0, &wx, &wy);
  return "[" + std::to_string(ox + wx) + "," + std::to_string(oy + wy) + "," +
         std::to_string(a.width) + "," + std::to_string(a.height) + "]";
}

gboolean reportGeometry(gpointer) {
  emit("{\"ready\":true,\"button\":" + rect(gButton) + ",\"entry\":" + rect(gEntry) +
       ",\"pad\":" + rect(gPad) + ",\"canvas\":" + rect(gCanvas) + "}");
  return G_SOURCE_REMOVE;
}

// Reports the layout once the window has settled where the window manager put it.
gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer) {
  static guint pending = 0;
  if (pending) g_source_remove(pending);
  pending = g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        pending = 0;
        reportGeometry(nullptr);
        gReported = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return FALSE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
  emit("{\"event\":\"key\",\"name\":" + quote(gdk_keyval_name(event->keyval)) +
       ",\"modifiers\":" + modifiers(event->state) + "}");
  return FALSE;
}

gboolean onPadPress(GtkWidget*, GdkEventButton* event, gpointer) {
  int count = event->type == GDK_2BUTTON_PRESS ? 2 : event->type == GDK_3BUTTON_PRESS ? 3 : 1;
  emit("{\"event\":\"press\",\"button\":" + std::to_string(event->button) + ",\"count\":" +
       std::to_string(count) + ",\"x\":" + std::to_string(static_cast<int>(event->x_root)) +
       ",\"y\":" + std::to_string(static_cast<int>(event->y_root)) +
       ",\"modifiers\":" + modifiers(event->state) + "}");
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    gPressX = event->x_root;
    gPressY = event->y_root;
    gDragging = true;
    gMoved = false;
  }
  if (event->type == GDK_BUTTON_PRESS && event->button == 3) {
    gtk_menu_popup_at_pointer(GTK_MENU(gMenu), reinterpret_cast<GdkEvent*>(event));
    emit("{\"event\":\"menu-shown\"}");
  }
  return TRUE;
}

gboolean onPadMotion(GtkWidget*, GdkEventMotion* event, gpointer) {
  if (gDragging && (event->state & GDK_BUTTON1_MASK)) gMoved = true;
  return TRUE;
}

gboolean onPadRelease(GtkWidget*, GdkEventButton* event, gpointer) {
  emit("{\"event\":\"release\",\"button\":" + std::to_string(event->button) +
       ",\"x\":" + std::to_string(static_cast<int>(event->x_root)) +
       ",\"y\":" + std::to_string(static_cast<int>(event->y_root)) + "}");
  if (event->button == 1 && gDragging) {
    gDragging = false;
    if (gMoved)
      emit("{\"event\":\"drag\",\"from\":[" + std::to_string(static_cast<int>(gPressX)) + "," +
           std::to_string(static_cast<int>(gPressY)) + "],\"to\":[" +
           std::to_string(static_cast<int>(event->x_root)) + "," +
           std::to_string(static_cast<int>(event->y_root)) +
           "],\"modifiers\":" + modifiers(event->state) + "}");
  }
  return TRUE;
}

gboolean onPadScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  const char* names[] = {"up", "down", "left", "right", "smooth"};
  emit("{\"event\":\"scroll\",\"direction\":\"" + std::string(names[event->direction]) +
       "\",\"modifiers\":" + modifiers(event->state) + "}");
  return TRUE;
}

gboolean drawCanvas(GtkWidget* widget, cairo_t* cr, gpointer) {
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const double colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    cairo_rectangle(cr, w * i / 3, 0, w * (i + 1) / 3 - w * i / 3, h);
    cairo_fill(cr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gWindow), "Computer use test");
  gtk_window_move(GTK_WINDOW(gWindow), 40, 40);
  g_signal_connect(gWindow, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(gWindow, "key-press-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect(gWindow, "configure-event", G_CALLBACK(onConfigure), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(gWindow), box);

  gButton = gtk_button_new_with_label("Press me");
  g_signal_connect(gButton, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer) { emit("{\"event\":\"clicked\"}"); }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), gButton, FALSE, FALSE, 0);

  gEntry = gtk_entry_new();
  g_signal_connect(gEntry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer) {
                     gchar* text = gtk_editable_get_chars(editable, 0, -1);
                     emit("{\"event\":\"text\",\"text\":" + quote(text) + "}");
                     g_free(text);
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), gEntry, FALSE, FALSE, 0);

  gPad = gtk_event_box_new();
  gtk_widget_set_size_request(gPad, 360, 120);
  gtk_widget_add_events(gPad, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(gPad), gtk_label_new("click pad"));
  g_signal_connect(gPad, "button-press-event", G_CALLBACK(onPadPress), nullptr);
  g_signal_connect(gPad, "button-release-event", G_CALLBACK(onPadRelease), nullptr);
  g_signal_connect(gPad, "motion-notify-event", G_CALLBACK(onPadMotion), nullptr);
  g_signal_connect(gPad, "scroll-event", G_CALLBACK(onPadScroll), nullptr);
  gtk_box_pack_start(GTK_BOX(box), gPad, FALSE, FALSE, 0);

  gMenu = gtk_menu_new();
  for (const char* label : {"First item", "Second item"}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(
        item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer) {
          emit("{\"event\":\"menu-item\",\"label\":" + quote(gtk_menu_item_get_label(item)) + "}");
        }),
        nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(gMenu), item);
  }
  gtk_widget_show_all(gMenu);
  gtk_widget_add_events(gtk_widget_get_toplevel(gMenu), GDK_STRUCTURE_MASK);
  g_signal_connect(gtk_widget_get_toplevel(gMenu), "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     emit("{\"event\":\"menu-mapped\"}");
                     return FALSE;
                   }),
                   nullptr);

  gCanvas = gtk_drawing_area_new();
  gtk_widget_set_size_request(gCanvas, 360, 120);
  g_signal_connect(gCanvas, "draw", G_CALLBACK(drawCanvas), nullptr);
  gtk_box_pack_start(GTK_BOX(box), gCanvas, FALSE, FALSE, 0);

  gtk_widget_show_all(gWindow);
  gtk_main();
  return 0;
}
