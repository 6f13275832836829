#include "platform/linux/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk_panel_window.h"

namespace quibex {

namespace {

GtkWindow* parentOf(PanelWindow* window) {
  auto* gtkWindow = dynamic_cast<GtkPanelWindow*>(window);
  return gtkWindow ? static_cast<GtkWindow*>(gtkWindow->nativeWindow()) : nullptr;
}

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

void GtkDialogs::runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                               PathCompletion done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parentOf(parent), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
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
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.message.c_str(), parentOf(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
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

void GtkDialogs::runAlert(const AlertRequest& request, std::function<void(int button)> done) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", request.messageText.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           request.informativeText.c_str());
  for (size_t i = 0; i < request.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<int>(i));
  if (!request.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto* call = new std::function<void(int)>(std::move(done));
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        std::unique_ptr<std::function<void(int)>> done(static_cast<std::function<void(int)>*>(p));
        gtk_widget_destroy(GTK_WIDGET(d));
        if (*done) (*done)(response >= 0 ? response : -1);
      }),
      call);
  gtk_widget_show_all(dialog);
}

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
