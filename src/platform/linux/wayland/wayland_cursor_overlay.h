// The agent cursor on Wayland: a 38-pixel surface on the compositor's overlay layer
// (wlr-layer-shell), anchored to the main output's top-left corner and placed by its
// margins, with an empty input region so clicks go through it and no keyboard focus. Hiding
// destroys the surface and waits until the compositor has taken it away, so a capture after
// `hide` never sees it. Desktops without layer-shell (GNOME) have no screen for it. Uses a
// connection of its own; main loop only.
#pragma once

#include <memory>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

class WaylandCursorOverlay final : public CursorOverlayWindow {
 public:
  /// `display` empty: $WAYLAND_DISPLAY. Connects on first use.
  explicit WaylandCursorOverlay(std::string display);
  ~WaylandCursorOverlay() override;

  /// False when the compositor cannot be reached or offers no layer-shell.
  bool hasScreen() const override;
  void showAt(ScreenPoint centre) override;
  void hide() override;

  struct State;

 private:
  std::string display_;
  std::unique_ptr<State> state_;
};

}  // namespace quibex
