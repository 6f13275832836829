// The two ways dictation puts a transcript into another program: typed straight into the
// focused text field, or pasted from the clipboard with the paste shortcut. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quibex {

/// Types text straight into the focused text field, where the desktop lets a program see
/// that field (the accessibility bus's editable text). The work is done away from the main
/// loop: the field's program may need this one's answers while it inserts.
class FocusedTextInsertion {
 public:
  virtual ~FocusedTextInsertion() = default;
  /// `done` runs once on the main loop (never after this object is gone) with the way the
  /// text went in at the caret (or over the selection) of the focused field ("accessibility",
  /// "virtual keyboard"), or nullopt when there is no such field or it takes no insertion.
  using Done = std::function<void(std::optional<std::string> way)>;
  virtual void insert(const std::string& text, Done done) = 0;
};

/// Sends the paste shortcut to the focused window.
class PasteKeystroke {
 public:
  virtual ~PasteKeystroke() = default;
  enum class Result { posted, sourceUnavailable, keysUnavailable };
  /// True when this desktop lets the host synthesise key presses (automatic paste).
  virtual bool available() = 0;
  virtual Result sendPaste() = 0;
  /// The shortcut as a user presses it ("Ctrl+V").
  virtual std::string shortcutLabel() const = 0;
};

}  // namespace quibex
