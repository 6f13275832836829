// Another application for the dictation tests: a window filling the screen with a focused
// text field, which owns the clipboard with three representations at start. It prints one
// line per event to standard output:
//   READY                        the text field has the keyboard focus
//   CLICK                        a mouse button was pressed in the window
//   REPORT <json>                answer to "report" on standard input: the field's text and
//                                every clipboard representation (target -> Base64 data)
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace {

GtkWidget* entry = nullptr;
bool announced = false;

const std::vector<std::pair<std::string, std::string>>& originalClipboard() {
  static const std::vector<std::pair<std::string, std::string>> kItems = {
      {"UTF8_STRING", "what was copied before"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"text/uri-list", "file:///home/user/picture.png\r\n"},
  };
  return kItems;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const auto& item = originalClipboard()[info];
  gtk_selection_data_set(data, gdk_atom_intern(item.first.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(item.second.data()),
                         static_cast<gint>(item.second.size()));
}

void takeClipboard() {
  std::vector<GtkTargetEntry> targets;
  for (guint i = 0; i < originalClipboard().size(); ++i)
    targets.push_back({const_cast<gchar*>(originalClipboard()[i].first.c_str()), 0, i});
  gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                              static_cast<guint>(targets.size()), offer, nullptr, nullptr);
}

void report() {
  quibex::Json out;
  out["text"] = gtk_entry_get_text(GTK_ENTRY(entry));
  quibex::Json items = quibex::Json::object();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      std::string target = name;
      g_free(name);
      if (target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" ||
          target == "SAVE_TARGETS")
        continue;
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, atoms[i]);
      if (!data) continue;
      const guchar* bytes = gtk_selection_data_get_data(data);
      gint length = gtk_selection_data_get_length(data);
      items[target] = quibex::base64Encode(std::string(
          reinterpret_cast<const char*>(bytes), length > 0 ? static_cast<std::size_t>(length) : 0));
      gtk_selection_data_free(data);
    }
    g_free(atoms);
  }
  out["clipboard"] = items;
  say("REPORT " + quibex::dumpCompact(out));
}

gboolean onStdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command = line ? line : "";
  g_free(line);
  if (command.starts_with("report")) report();
  if (command.starts_with("quit")) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  entry = gtk_entry_new();
  GtkWidget* area = gtk_event_box_new();
  gtk_widget_set_vexpand(area, TRUE);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), area, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     say("CLICK");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     if (!announced) {
                       announced = true;
                       takeClipboard();
                       say("READY");
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);

  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);
  gtk_main();
  return 0;
}
