// Alerts and file dialogs. An alert is a modal question with buttons ("Enable" / "Cancel",
// or a lone "OK"); a file dialog with a parent window is attached to it (a sheet), without
// one it stands free. Every dialog answers once, on the main loop, from its own completion,
// so several can be pending at once. Main loop only.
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

/// An alert's buttons are listed by importance: the first is the default (the affirmative
/// answer), the last usually the way out ("Cancel", "Not Now"). Where each one stands on
/// screen is the toolkit's convention, not the order here.
struct AlertRequest {
  enum class Style { informational, warning };
  std::string messageText;      ///< the bold first line
  std::string informativeText;  ///< the explanation under it
  std::vector<std::string> buttons;
  Style style = Style::warning;
  bool operator==(const AlertRequest&) const = default;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  /// `done` (may be empty) gets the index of the button pressed in `request.buttons`, or -1
  /// when the alert was dismissed without one.
  virtual void runAlert(const AlertRequest& request, std::function<void(int button)> done) = 0;
  /// A warning with `title` as its message, `message` as informative text and one "OK".
  void showAlert(const std::string& title, const std::string& message) {
    runAlert({title, message, {"OK"}, AlertRequest::Style::warning}, nullptr);
  }
};

class Dialogs : public Alerts {
 public:
  /// The chosen path, or nullopt when the user cancelled.
  using PathCompletion = std::function<void(std::optional<std::string> path)>;
  virtual void runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                             PathCompletion done) = 0;
  virtual void runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                               PathCompletion done) = 0;
  /// The chosen paths, or nullopt when the user cancelled.
  virtual void runOpenDialog(const OpenDialogRequest& request,
                             std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

}  // namespace quibex
