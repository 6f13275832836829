#include "platform/linux/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

namespace quibex {

namespace {

struct Answer {
  std::function<void(int)> done;
};

GtkWidget* messageDialog(GtkMessageType type, const std::string& message,
                         const std::string& informative) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quibex");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

}  // namespace

void GtkToolkitDialogs::showAlert(const std::string& title, const std::string& message) {
  confirm(ConfirmationRequest{title, message, {"OK"}, ConfirmationRequest::Style::warning},
          [](int) {});
}

void GtkToolkitDialogs::confirm(ConfirmationRequest request, std::function<void(int)> done) {
  GtkWidget* dialog = messageDialog(
      request.style == ConfirmationRequest::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
      request.message, request.informativeText);
  // GTK lays buttons out right to left in the order added; the default goes last (rightmost).
  for (int i = static_cast<int>(request.buttons.size()) - 1; i >= 0; --i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), i);
  if (!request.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto* answer = new Answer{std::move(done)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        auto callback = std::move(a->done);
        a->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (callback) callback(response >= 0 ? response : -1);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkPasteboard::setString(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

}  // namespace quibex
