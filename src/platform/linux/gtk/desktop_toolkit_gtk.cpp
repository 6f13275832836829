// The module's entry point: the GTK desktop toolkit.
#include <cstring>

#include "platform/desktop_toolkit.h"
#include "platform/linux/gtk/gtk_clipboard.h"
#include "platform/linux/gtk/gtk_dialogs.h"
#include "platform/linux/gtk/status_item_gtk.h"

namespace quibex {

namespace {

class GtkDesktopToolkit final : public DesktopToolkit {
 public:
  std::unique_ptr<StatusItemRenderer> createStatusItem(const StatusItemOptions& options) override {
    return std::make_unique<AppIndicatorStatusItem>(
        AppIndicatorStatusItem::Options{options.id, options.title, options.iconThemePath});
  }
  Alerts& alerts() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }

 private:
  GtkDialogs dialogs_;
  GtkClipboardAccess clipboard_;
};

}  // namespace

}  // namespace quibex

extern "C" __attribute__((visibility("default"))) quibex::DesktopToolkit*
quibex_desktop_toolkit_create(char* error, std::size_t errorSize) {
  if (!quibex::initializeGtk()) {
    std::strncpy(error, "GTK cannot open the display", errorSize - 1);
    return nullptr;
  }
  return new quibex::GtkDesktopToolkit();
}
