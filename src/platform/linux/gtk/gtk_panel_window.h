// The side panel's GTK window: undecorated, with the panel's own 32-pixel title bar (two
// window buttons, three mode buttons, push and pin), a thin border that resizes it, and an
// area below the bar for the web view. Window class "quibex" / "Quibex" (set by the
// desktop session). Frames are bottom-left coordinates at this interface and flipped to
// top-left inside. On Wayland with the layer-shell the window is a layer surface: docked,
// it is anchored to its edge at full height and keeps its width for itself; floating, it
// is placed by margins from the top-left corner. Main loop only; needs an open desktop
// session.
#pragma once

#include <memory>

#include "platform/panel_window.h"

namespace quibex {

class GtkPanelWindow final : public PanelWindow {
 public:
  GtkPanelWindow(const PanelWindowSpec& spec, PanelWindowEvents& events);
  ~GtkPanelWindow() override;

  Rect frame() const override;
  void setFrame(const Rect& frame, bool animate) override;
  void setSizeLimits(Size minSize, Size maxSize) override;
  void setDock(PanelDock dock) override;
  bool isVisible() const override;
  void orderOut() override;
  void makeKeyAndOrderFront() override;
  void miniaturize() override;
  void setFloatingLevel(bool floating) override;
  std::optional<Screen> screen() const override;
  void setTitleBarLook(const TitleBarLook& look) override;
  void close() override;

  /// The GtkBox below the title bar that the web view fills (a GtkWidget*).
  void* contentArea() const;
  /// The GtkWindow itself (a GtkWindow*), for dialogs that attach to it.
  void* nativeWindow() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class GtkPanelWindowFactory final : public PanelWindowFactory {
 public:
  std::unique_ptr<PanelWindow> createWindow(const PanelWindowSpec& spec,
                                            PanelWindowEvents& events) override {
    return std::make_unique<GtkPanelWindow>(spec, events);
  }
};

}  // namespace quibex
