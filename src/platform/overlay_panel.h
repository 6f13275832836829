// Floating dictation overlays: borderless panels that float above every window on every
// workspace, never take the keyboard focus and let clicks through. The voice overlays'
// model (voice/overlays.h) decides when, where and what; a panel only shows it. Screen
// rectangles use the desktop's top-left origin. Main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quibex {

struct OverlayRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

/// What the streaming overlay shows.
struct StreamingOverlayContent {
  std::string confirmedText;
  std::string unconfirmedText;
  /// Shown instead of the texts while both are empty ("Listening...").
  std::string placeholder;
  /// The two hint lines under the text; empty when no hint is shown.
  std::string hintTitle;
  std::string hintCaption;
  friend bool operator==(const StreamingOverlayContent&, const StreamingOverlayContent&) = default;
};

/// What the copied overlay shows.
struct CopiedOverlayContent {
  std::string title;    ///< "Copied!"
  std::string caption;  ///< "Press Ctrl+V to paste"
  friend bool operator==(const CopiedOverlayContent&, const CopiedOverlayContent&) = default;
};

class OverlayPanel {
 public:
  virtual ~OverlayPanel() = default;
  /// 0 transparent ... 1 opaque.
  virtual void setAlpha(double alpha) = 0;
  /// Shows the panel above everything (without focusing it).
  virtual void orderFront() = 0;
  /// Hides the panel; it is destroyed with this object.
  virtual void orderOut() = 0;
  virtual void setContent(const StreamingOverlayContent& content) = 0;
  virtual void setContent(const CopiedOverlayContent& content) = 0;
};

class OverlayToolkit {
 public:
  virtual ~OverlayToolkit() = default;
  /// The main screen's visible frame (its work area), nullopt without a screen.
  virtual std::optional<OverlayRect> mainScreenVisibleFrame() = 0;
  /// A hidden, transparent panel at `frame`.
  virtual std::unique_ptr<OverlayPanel> createPanel(const OverlayRect& frame) = 0;
};

}  // namespace quibex
