// File dialogs and alerts. A dialog with a parent window is attached to it (a sheet);
// without one it stands free. Every dialog answers once, on the main loop, from its own
// completion, so several can be pending at once. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quibex {

class PanelWindow;

struct SaveDialogRequest {
  std::string title;
  std::string suggestedName;
  /// The kind of file to save, by its extension without the dot ("json").
  std::string fileExtension;
  bool canCreateDirectories = true;
  bool operator==(const SaveDialogRequest&) const = default;
};

struct FolderDialogRequest {
  std::string prompt;   ///< the accept button's label
  std::string message;  ///< the line above the folder list
  bool canCreateDirectories = true;
  bool operator==(const FolderDialogRequest&) const = default;
};

struct OpenDialogRequest {
  bool allowsMultipleSelection = false;
  bool canChooseDirectories = false;
  bool canChooseFiles = true;
  bool operator==(const OpenDialogRequest&) const = default;
};

/// A warning alert with buttons in order (the first is the default).
struct AlertRequest {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  bool operator==(const AlertRequest&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  /// The chosen path, or nullopt when the user cancelled.
  using PathCompletion = std::function<void(std::optional<std::string> path)>;
  virtual void runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                             PathCompletion done) = 0;
  virtual void runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                               PathCompletion done) = 0;
  /// The chosen paths, or nullopt when the user cancelled.
  virtual void runOpenDialog(const OpenDialogRequest& request,
                             std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  /// `done` gets the index of the button pressed (-1 when the alert was dismissed).
  virtual void runAlert(const AlertRequest& request, std::function<void(int button)> done) = 0;
};

}  // namespace quibex
