// The desktop's general clipboard (X11: the CLIPBOARD selection), one facility for the
// whole host: the status menu and the debug-log export put text on it, the side panel
// copies HTML with a plain-text alternative, and dictation saves every representation the
// user had, pastes its transcript, then puts the saved ones back. Main loop only; reading is
// asynchronous because the owner of the clipboard is usually another program.
#pragma once

#include <functional>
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

/// Every write replaces the whole content and takes ownership of the clipboard; what is
/// written is also offered to a clipboard manager, so it outlives this program.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// Replaces the content with plain UTF-8 text.
  virtual void setText(const std::string& text) = 0;
  /// Replaces the content with one item offered as HTML ("text/html") and as plain text.
  virtual void setHtml(const std::string& html, const std::string& text) = 0;
  /// Reads every representation whose data can be read; `done` runs once on the main loop,
  /// never after this object is gone (an empty list for an empty clipboard).
  virtual void readAll(std::function<void(ClipboardContents)> done) = 0;
  /// Replaces the content with `contents`, every representation offered again. An empty
  /// list leaves the clipboard as it is.
  virtual void writeAll(const ClipboardContents& contents) = 0;
};

}  // namespace quibex
