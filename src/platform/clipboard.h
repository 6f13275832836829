// The desktop's general clipboard (X11: the CLIPBOARD selection), as text injection uses
// it: save every representation it holds, put plain text on it, put saved
// representations back. Main loop only; reading is asynchronous because the owner of the
// clipboard is usually another program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quibex {

/// One representation of the clipboard's content.
struct ClipboardItem {
  std::string target;  ///< what it is offered as ("UTF8_STRING", "image/png", ...)
  std::string type;    ///< the type of the data itself (often the same as `target`)
  int format = 8;      ///< bits per unit of `data`: 8, 16 or 32
  std::string data;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

using ClipboardContents = std::vector<ClipboardItem>;

class DictationClipboard {
 public:
  virtual ~DictationClipboard() = default;
  /// Reads every representation whose data can be read; `done` runs once on the main loop
  /// (an empty list for an empty clipboard).
  virtual void readAll(std::function<void(ClipboardContents)> done) = 0;
  /// Replaces the content with plain text.
  virtual void setText(const std::string& text) = 0;
  /// Replaces the content with `contents`, every representation offered again.
  virtual void writeAll(const ClipboardContents& contents) = 0;
};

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
