// The clipboard on GTK 3 (GtkClipboard over CLIPBOARD): plain text, HTML with a plain-text
// alternative, and every target of another program's content read and offered again. On
// Wayland GTK speaks the compositor's data device, so the same code serves both sessions.
// GTK must have been initialised on the main loop's thread before any call. Main loop only.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace quibex {

class GtkClipboardAccess final : public Clipboard {
 public:
  GtkClipboardAccess();
  ~GtkClipboardAccess() override;
  GtkClipboardAccess(const GtkClipboardAccess&) = delete;
  GtkClipboardAccess& operator=(const GtkClipboardAccess&) = delete;

  void setText(const std::string& text) override;
  void setHtml(const std::string& html, const std::string& text) override;
  /// Targets that do not answer within a second are left out.
  void readAll(std::function<void(ClipboardContents)> done) override;
  void writeAll(const ClipboardContents& contents) override;

 private:
  std::shared_ptr<bool> alive_;
};

}  // namespace quibex
