// The side panel's own window: a frame in bottom-left coordinates, size limits, levels,
// a title bar of seven buttons (and, where no desktop panel shows the status item, an eighth
// that opens its menu), and the events the window reports back. The GTK window
// lives in platform/linux, the recording one in platform/sim. Main loop only; events are
// delivered on the main loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/geometry.h"

namespace quibex {

enum class TitleBarButton { close, minimize, floating, dockLeft, dockRight, push, pin, menu };

struct Rgba {
  double r = 1, g = 1, b = 1, a = 1;
  bool operator==(const Rgba&) const = default;
};

/// The tints of the five icon buttons of the title bar, and whether the menu button shows.
struct TitleBarLook {
  Rgba floating, dockLeft, dockRight, push, pin;
  bool menu = false;
  bool operator==(const TitleBarLook&) const = default;
};

/// What the window tells its owner.
class PanelWindowEvents {
 public:
  virtual ~PanelWindowEvents() = default;
  virtual void windowDidMove() = 0;
  virtual void windowDidResize() = 0;
  /// The user asked to close the window (the window itself stays until `close`).
  virtual void windowWillClose() = 0;
  virtual void titleBarClicked(TitleBarButton button) = 0;
};

/// The screen edge a docked panel keeps, or none while it floats. Where the desktop docks
/// panels itself (a layer surface on Wayland) the window takes its place from this and
/// keeps other windows out of its space; elsewhere the frame alone places it.
enum class PanelDock { none, left, right };

struct PanelWindowSpec {
  std::string title;
  Rect frame;
  PanelDock dock = PanelDock::none;
  Size minSize;
  Size maxSize;
  double alpha = 1.0;
  bool floatingLevel = true;
  TitleBarLook titleBar;
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  /// The window's frame, bottom-left coordinates.
  virtual Rect frame() const = 0;
  virtual void setFrame(const Rect& frame, bool animate) = 0;
  virtual void setSizeLimits(Size minSize, Size maxSize) = 0;
  /// Docks the window at an edge or lets it float; call before `setFrame`.
  virtual void setDock(PanelDock dock) = 0;
  /// Shown and not minimised.
  virtual bool isVisible() const = 0;
  /// Hides the window; it keeps its content.
  virtual void orderOut() = 0;
  /// Shows the window, raises it, gives it the keyboard and activates the application.
  virtual void makeKeyAndOrderFront() = 0;
  virtual void miniaturize() = 0;
  /// Keeps the window above normal windows (true) or not.
  virtual void setFloatingLevel(bool floating) = 0;
  /// The monitor the window is on, if it is on one.
  virtual std::optional<Screen> screen() const = 0;
  virtual void setTitleBarLook(const TitleBarLook& look) = 0;
  /// Destroys the window. Nothing is reported afterwards.
  virtual void close() = 0;
};

class PanelWindowFactory {
 public:
  virtual ~PanelWindowFactory() = default;
  /// A new, hidden window. `events` must outlive it.
  virtual std::unique_ptr<PanelWindow> createWindow(const PanelWindowSpec& spec,
                                                    PanelWindowEvents& events) = 0;
};

}  // namespace quibex
