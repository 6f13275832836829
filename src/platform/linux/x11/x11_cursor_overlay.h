// The agent cursor on X11: a 38-pixel override-redirect window with an empty input shape
// (clicks go through it), drawn once into its background so the server repaints it without
// help. Before it is first shown the root's children are redirected automatically through
// Composite: every window then keeps its own contents, so taking the cursor off the screen
// leaves the pixels beneath it intact at once and captures never see it. Under a
// compositing manager the window has a 32-bit visual and a soft shadow; without one it is
// shaped to the disc.
// Main loop only.
#pragma once

#include <memory>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

class X11CursorOverlay final : public CursorOverlayWindow {
 public:
  /// `displayName` empty: $DISPLAY. Without a display the overlay has no screen.
  explicit X11CursorOverlay(std::string displayName);
  ~X11CursorOverlay() override;

  bool hasScreen() const override;
  void showAt(ScreenPoint centre) override;
  void hide() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quibex
