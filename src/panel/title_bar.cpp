#include "panel/title_bar.h"

namespace quibex {

TitleBarLook SidepanelTitleBar::look() const {
  TitleBarLook l;
  l.floating = currentMode == SidepanelMode::floating ? white : dimWhite;
  l.dockLeft = currentMode == SidepanelMode::dockedLeft ? white : dimWhite;
  l.dockRight = currentMode == SidepanelMode::dockedRight ? white : dimWhite;
  l.push = pushEnabled ? systemBlue : dimWhite;
  l.pin = alwaysOnTop ? systemBlue : dimWhite;
  l.menu = menuAvailable && onMenu;
  return l;
}

void SidepanelTitleBar::updateModeButtons() {
  if (render) render(look());
}

void SidepanelTitleBar::click(TitleBarButton button) {
  switch (button) {
    case TitleBarButton::close:
      return closeClicked();
    case TitleBarButton::minimize:
      return minimizeClicked();
    case TitleBarButton::floating:
      return floatingClicked();
    case TitleBarButton::dockLeft:
      return dockLeftClicked();
    case TitleBarButton::dockRight:
      return dockRightClicked();
    case TitleBarButton::push:
      return pushClicked();
    case TitleBarButton::pin:
      return pinClicked();
    case TitleBarButton::menu:
      return menuClicked();
  }
}

void SidepanelTitleBar::closeClicked() {
  if (onClose) onClose();
}
void SidepanelTitleBar::minimizeClicked() {
  if (onMinimize) onMinimize();
}
void SidepanelTitleBar::floatingClicked() {
  if (onModeChange) onModeChange(SidepanelMode::floating);
}
void SidepanelTitleBar::dockLeftClicked() {
  if (onModeChange) onModeChange(SidepanelMode::dockedLeft);
}
void SidepanelTitleBar::dockRightClicked() {
  if (onModeChange) onModeChange(SidepanelMode::dockedRight);
}
void SidepanelTitleBar::pushClicked() {
  pushEnabled = !pushEnabled;
  updateModeButtons();
  if (onPushToggle) onPushToggle(pushEnabled);
}
void SidepanelTitleBar::menuClicked() {
  if (menuAvailable && onMenu) onMenu();
}
void SidepanelTitleBar::pinClicked() {
  alwaysOnTop = !alwaysOnTop;
  updateModeButtons();
  if (onAlwaysOnTopToggle) onAlwaysOnTopToggle(alwaysOnTop);
}

}  // namespace quibex
