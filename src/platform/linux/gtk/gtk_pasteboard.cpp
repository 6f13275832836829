#include "platform/linux/gtk/gtk_pasteboard.h"

#include <gtk/gtk.h>

namespace quibex {

void GtkPasteboard::setString(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

}  // namespace quibex
