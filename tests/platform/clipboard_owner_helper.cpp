// Another program on the clipboard test's desktop: it owns the clipboard with the
// representations named on its command line (`clipboard_owner_helper TARGET BASE64 ...`,
// each offered as its target with the decoded bytes), prints "owned" once it holds the
// clipboard, and prints "lost" and exits when another program takes it.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Item {
  std::string target, data;
};

std::vector<Item> items;

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

void offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const Item& item = items.at(info);
  gtk_selection_data_set(data, gdk_atom_intern(item.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(item.data.data()),
                         static_cast<gint>(item.data.size()));
}

void lost(GtkClipboard*, gpointer) {
  say("lost");
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fputs("usage: clipboard_owner_helper TARGET BASE64 [TARGET BASE64 ...]\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(argv[i + 1], &size);
    items.push_back({argv[i], std::string(reinterpret_cast<char*>(bytes), size)});
    g_free(bytes);
  }
  std::vector<GtkTargetEntry> targets;
  for (guint i = 0; i < items.size(); ++i)
    targets.push_back({const_cast<gchar*>(items[i].target.c_str()), 0, i});
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                   static_cast<guint>(targets.size()), offer, lost, nullptr))
    return 4;
  say("owned");
  gtk_main();
  return 0;
}
