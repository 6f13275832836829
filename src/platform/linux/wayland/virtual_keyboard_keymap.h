// Typing any text on a Wayland virtual keyboard: the keyboard carries a keymap of the
// typist's own in which every symbol the text needs has a key, so what arrives does not
// depend on the user's layout. Shared by computer use and dictation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

struct zwp_virtual_keyboard_v1;

namespace quibex {

/// The keymap that gives each of `keysyms` a key of its own: the n-th one on key code 9 + n
/// (evdev code 1 + n), one level, modifiers (Shift_L, Control_L, Alt_L, Super_L) mapped to
/// their modifiers. Symbols must be unique.
std::string waylandKeymapText(const std::vector<std::uint32_t>& keysyms);

/// Hands `keymap` (xkb text) to `keyboard` in a sealed memory file.
tl::expected<void, std::string> uploadVirtualKeyboardKeymap(zwp_virtual_keyboard_v1* keyboard,
                                                            const std::string& keymap);

}  // namespace quibex
