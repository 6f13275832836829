#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

namespace quibex {

namespace {

struct HtmlItem {
  std::string html, text;
};

}  // namespace

void GtkClipboardWriter::writeText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void GtkClipboardWriter::writeHtml(const std::string& html, const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  constexpr guint kHtml = 1, kText = 2;
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
  gtk_target_list_add_text_targets(list, kText);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* item = new HtmlItem{html, text};
  bool owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
        auto* item = static_cast<HtmlItem*>(p);
        if (info == kHtml)
          gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                 reinterpret_cast<const guchar*>(item->html.data()),
                                 static_cast<gint>(item->html.size()));
        else
          gtk_selection_data_set_text(data, item->text.data(),
                                      static_cast<gint>(item->text.size()));
      },
      [](GtkClipboard*, gpointer p) { delete static_cast<HtmlItem*>(p); }, item);
  if (!owned) delete item;
  gtk_target_table_free(targets, count);
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace quibex
