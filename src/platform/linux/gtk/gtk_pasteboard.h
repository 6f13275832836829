// The CLIPBOARD selection on GTK, for plain text. GTK must be initialised; main loop only.
#pragma once

#include "platform/pasteboard.h"

namespace quibex {

class GtkPasteboard final : public Pasteboard {
 public:
  void setString(const std::string& text) override;
};

}  // namespace quibex
