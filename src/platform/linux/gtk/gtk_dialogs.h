// Alerts and file dialogs on GTK (GtkMessageDialog, GtkFileChooserNative). Every dialog runs
// without blocking the main loop (no nested loop) and answers from its response signal.
// GTK must be initialised; main loop only.
//
// Alerts follow GTK's layout: the default (affirmative) button stands at the right, the
// way out at the left, and Return presses the default. The same source serves the desktop
// toolkit module and the side panel.
#pragma once

#include <functional>

#include "platform/dialogs.h"

namespace quibex {

class GtkDialogs final : public Dialogs {
 public:
  /// The GtkWindow a file dialog is attached to, for a panel window (null: stands free).
  using NativeParent = std::function<void*(PanelWindow*)>;
  explicit GtkDialogs(NativeParent nativeParent = {}) : nativeParent_(std::move(nativeParent)) {}

  void runAlert(const AlertRequest& request, std::function<void(int button)> done) override;
  void runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                     PathCompletion done) override;
  void runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                       PathCompletion done) override;
  void runOpenDialog(const OpenDialogRequest& request,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override;

 private:
  NativeParent nativeParent_;
};

}  // namespace quibex
