// The panel's title bar as a model: which mode button is lit, the pin and push toggles,
// and what each click does. The window draws it from `look()` and reports clicks through
// `click`. Main loop only.
#pragma once

#include <functional>

#include "panel/sidepanel_state.h"
#include "platform/panel_window.h"

namespace quibex {

class SidepanelTitleBar {
 public:
  static constexpr double height = 32;
  static constexpr Rgba white{1, 1, 1, 1};
  static constexpr Rgba dimWhite{1, 1, 1, 0.6};
  static constexpr Rgba systemBlue{0, 122.0 / 255, 1, 1};

  std::function<void(SidepanelMode)> onModeChange;
  std::function<void()> onClose;
  std::function<void()> onMinimize;
  std::function<void(bool)> onAlwaysOnTopToggle;
  std::function<void(bool)> onPushToggle;
  /// Opens the status menu (shown as a button only while `menuAvailable`).
  std::function<void()> onMenu;
  /// Where a new look goes (the window's title bar).
  std::function<void(const TitleBarLook&)> render;

  SidepanelMode currentMode = SidepanelMode::dockedRight;
  bool alwaysOnTop = true;
  bool pushEnabled = true;
  /// Whether the bar offers the status menu: when no desktop panel shows the status item.
  bool menuAvailable = false;

  /// The mode button of `currentMode` white, the other two dimmed; pin and push blue
  /// when on, dimmed when off.
  TitleBarLook look() const;
  /// Re-tints the buttons (renders the current look).
  void updateModeButtons();

  void click(TitleBarButton button);
  void closeClicked();
  void minimizeClicked();
  void floatingClicked();
  void dockLeftClicked();
  void dockRightClicked();
  /// Flips the bar's own flag, re-tints, then reports the new value.
  void pushClicked();
  void pinClicked();
  void menuClicked();
};

}  // namespace quibex
