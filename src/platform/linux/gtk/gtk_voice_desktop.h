// The GTK pieces of dictation: the overlay panels (undecorated GTK windows that float above
// others on every workspace, refuse the focus and let clicks through). GTK must have been
// initialised on the main loop's thread before these are made. Main loop only.
#pragma once

#include <memory>

#include "base/main_loop.h"
#include "platform/overlay_panel.h"

namespace quibex {

/// True when GTK can run here: initialises it if that has not happened yet (which the side
/// panel's host normally did already) and reports whether a display is there.
bool ensureGtkDisplay();

class GtkOverlayToolkit final : public OverlayToolkit {
 public:
  std::optional<OverlayRect> mainScreenVisibleFrame() override;
  std::unique_ptr<OverlayPanel> createPanel(const OverlayRect& frame) override;
};

}  // namespace quibex
