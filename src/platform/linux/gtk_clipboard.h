// The clipboard on GTK (GtkClipboard): text, and HTML with a plain-text alternative. Main
// loop only; needs an open desktop session.
#pragma once

#include "platform/desktop.h"

namespace quibex {

class GtkClipboardWriter final : public Clipboard {
 public:
  void writeText(const std::string& text) override;
  void writeHtml(const std::string& html, const std::string& text) override;
};

}  // namespace quibex
