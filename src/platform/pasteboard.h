// The general pasteboard (the desktop's clipboard) for plain text. Main loop only.
#pragma once

#include <string>

namespace quibex {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  /// Clears the clipboard, then offers `text` as plain UTF-8 text.
  virtual void setString(const std::string& text) = 0;
};

}  // namespace quibex
