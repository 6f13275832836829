// The GTK pieces of dictation: the clipboard (GtkClipboard over CLIPBOARD; every target is
// read and offered again) and the overlay panels (undecorated GTK windows that float above
// others on every workspace, refuse the focus and let clicks through). GTK must have been
// initialised on the main loop's thread before these are made. Main loop only.
#pragma once

#include <memory>

#include "base/main_loop.h"
#include "platform/clipboard.h"
#include "platform/overlay_panel.h"

namespace quibex {

/// True when GTK can run here: initialises it if that has not happened yet (which the side
/// panel's host normally did already) and reports whether a display is there.
bool ensureGtkDisplay();

class GtkClipboardAccess final : public DictationClipboard {
 public:
  GtkClipboardAccess();
  ~GtkClipboardAccess() override;
  GtkClipboardAccess(const GtkClipboardAccess&) = delete;
  GtkClipboardAccess& operator=(const GtkClipboardAccess&) = delete;

  /// Targets that do not answer within a second are left out.
  void readAll(std::function<void(ClipboardContents)> done) override;
  void setText(const std::string& text) override;
  void writeAll(const ClipboardContents& contents) override;

 private:
  std::shared_ptr<bool> alive_;
};

class GtkOverlayToolkit final : public OverlayToolkit {
 public:
  std::optional<OverlayRect> mainScreenVisibleFrame() override;
  std::unique_ptr<OverlayPanel> createPanel(const OverlayRect& frame) override;
};

}  // namespace quibex
