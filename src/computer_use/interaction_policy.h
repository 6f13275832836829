// Which way a pointer action goes: through the accessibility tree (no pointer movement) or
// as raw input. Pure; safe on any thread.
#pragma once

namespace quibex {

enum class ComputerUsePointerAction {
  primaryClick,
  secondaryClick,
  middleClick,
  doubleClick,
  tripleClick,
  drag,
  mouseDown,
  mouseUp,
  scroll
};

enum class ComputerUseExecutionPath { accessibilityPress, accessibilityShowMenu, hidFallback };

namespace ComputerUseInteractionPolicy {
/// Modifiers always force raw input; a plain primary click presses, a plain secondary click
/// shows the menu; everything else is raw input.
constexpr ComputerUseExecutionPath preferredPath(ComputerUsePointerAction action,
                                                 bool hasModifiers) {
  if (hasModifiers) return ComputerUseExecutionPath::hidFallback;
  switch (action) {
    case ComputerUsePointerAction::primaryClick:
      return ComputerUseExecutionPath::accessibilityPress;
    case ComputerUsePointerAction::secondaryClick:
      return ComputerUseExecutionPath::accessibilityShowMenu;
    default:
      return ComputerUseExecutionPath::hidFallback;
  }
}
}  // namespace ComputerUseInteractionPolicy

}  // namespace quibex
