// The editing shortcuts a web view handles itself (Ctrl+C, V, X, A, Z, Ctrl+Shift+Z), so
// they work in the page whatever the window's menus or accelerators say. Pure; header only.
#pragma once

#include <optional>

namespace quibex {

enum class EditingCommand { copy, paste, cut, selectAll, undo, redo };

/// The command for Ctrl+`key` (`key` lower-cased); other keys and keys without Ctrl are
/// left to the web view.
inline std::optional<EditingCommand> editingCommandFor(bool control, bool shift, char32_t key) {
  if (!control) return std::nullopt;
  switch (key) {
    case U'c':
      return EditingCommand::copy;
    case U'v':
      return EditingCommand::paste;
    case U'x':
      return EditingCommand::cut;
    case U'a':
      return EditingCommand::selectAll;
    case U'z':
      return shift ? EditingCommand::redo : EditingCommand::undo;
    default:
      return std::nullopt;
  }
}

}  // namespace quibex
