#include "platform/linux/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

namespace quibex {

namespace {

struct Answer {
  std::function<void(int)> done;
};

struct ChooserCall {
  std::function<void(GtkFileChooserNative*, gint)> onResponse;
};

// Shows `dialog` and hands its response to `onResponse` once; the dialog is released after.
void runChooser(GtkFileChooserNative* dialog,
                std::function<void(GtkFileChooserNative*, gint)> onResponse) {
  auto* call = new ChooserCall{std::move(onResponse)};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(p));
                     auto* chooser = GTK_FILE_CHOOSER_NATIVE(d);
                     call->onResponse(chooser, response);
                     g_object_unref(chooser);
                   }),
                   call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> chosenPath(GtkFileChooserNative* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  if (!path) return std::nullopt;
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace

void GtkDialogs::runAlert(const AlertRequest& request, std::function<void(int)> done) {
  GtkMessageType type =
      request.style == AlertRequest::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", request.messageText.c_str());
  if (!request.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             request.informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quibex");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The action area lays buttons out left to right in the order they are added: the least
  // important first, so the default ends up at the right. Each answers with its index.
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

void GtkDialogs::runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                               PathCompletion done) {
  auto* native = static_cast<GtkWindow*>(parent && nativeParent_ ? nativeParent_(parent) : nullptr);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), native, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, request.canCreateDirectories);
  gtk_file_chooser_set_current_name(chooser, request.suggestedName.c_str());
  GtkFileFilter* kind = gtk_file_filter_new();
  std::string pattern = "*." + request.fileExtension;
  gtk_file_filter_set_name(kind, (request.fileExtension + " files").c_str());
  gtk_file_filter_add_pattern(kind, pattern.c_str());
  gtk_file_chooser_add_filter(chooser, kind);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  runChooser(dialog, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
    done(chosenPath(c, response));
  });
}

void GtkDialogs::runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                                 PathCompletion done) {
  auto* native = static_cast<GtkWindow*>(parent && nativeParent_ ? nativeParent_(parent) : nullptr);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.message.c_str(), native,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                             request.prompt.c_str(), "_Cancel");
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), request.canCreateDirectories);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  runChooser(dialog, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
    done(chosenPath(c, response));
  });
}

void GtkDialogs::runOpenDialog(const OpenDialogRequest& request,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
  // GTK chooses files or folders, not both; files are always allowed.
  auto action = request.canChooseDirectories && !request.canChooseFiles
                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Open", nullptr, action, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.allowsMultipleSelection);
  runChooser(dialog, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c));
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (paths.empty()) return done(std::nullopt);
    done(std::move(paths));
  });
}

}  // namespace quibex
