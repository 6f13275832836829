// File dialogs and alerts on GTK (GtkFileChooserNative, GtkMessageDialog) and the
// clipboard (GtkClipboard, text and HTML). Dialogs run without blocking the main loop and
// answer from their response signal. Main loop only; needs an open desktop session.
#pragma once

#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace quibex {

class GtkDialogs final : public Dialogs {
 public:
  void runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                     PathCompletion done) override;
  void runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                       PathCompletion done) override;
  void runOpenDialog(const OpenDialogRequest& request,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void runAlert(const AlertRequest& request, std::function<void(int button)> done) override;
};

class GtkClipboardWriter final : public Clipboard {
 public:
  void writeText(const std::string& text) override;
  void writeHtml(const std::string& html, const std::string& text) override;
};

}  // namespace quibex
