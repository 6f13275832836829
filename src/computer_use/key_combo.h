// Key combinations and modifier lists of computer-use actions ("ctrl+shift+t", "cmd + space",
// "shift"), read into X keysyms. "command", "cmd", "super", "win" and "meta" all mean the
// Super key; "alt" and "option" the Alt key. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// Keysyms of the modifier keys the agent presses.
namespace KeySyms {
inline constexpr std::uint32_t shiftL = 0xffe1;
inline constexpr std::uint32_t controlL = 0xffe3;
inline constexpr std::uint32_t altL = 0xffe9;
inline constexpr std::uint32_t superL = 0xffeb;
inline constexpr std::uint32_t returnKey = 0xff0d;
inline constexpr std::uint32_t tab = 0xff09;
inline constexpr std::uint32_t backSpace = 0xff08;
inline constexpr std::uint32_t escape = 0xff1b;
}  // namespace KeySyms

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool option = false;
  bool command = false;

  /// Absent or empty text: none. Otherwise the "+"-separated pieces, trimmed and
  /// lowercased; pieces that name no modifier are ignored.
  static Modifiers from(const std::optional<std::string>& text);
  bool any() const { return shift || control || option || command; }
  /// The left-hand modifier keys to hold, in the order they are pressed.
  std::vector<std::uint32_t> keysyms() const;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct ParsedKeyCombo {
  std::uint32_t keysym = 0;
  Modifiers modifiers;
  friend bool operator==(const ParsedKeyCombo&, const ParsedKeyCombo&) = default;
};

namespace ComputerUseHelpers {
/// The keysym of a key name ("return", "f5", "page_up") or of a single unshifted character
/// of the US layout ("a", "7", ";"); nullopt for anything else.
std::optional<std::uint32_t> keySym(std::string_view name);
/// The keysym of one unshifted US-layout character; nullopt otherwise (including "A", "!").
std::optional<std::uint32_t> singleCharKeySym(char c);
/// "ctrl+shift+t" into its key and modifiers. Invalid: no key, two keys, an unknown key.
std::optional<ParsedKeyCombo> parseKeyCombo(std::string_view text);
/// The keysym that types one character: line feed, carriage return, tab, backspace and
/// escape are their keys, other control characters have none (nullopt); Latin-1 characters
/// are their own keysyms, the rest U+XXXX keysyms (0x01000000 + the scalar value).
std::optional<std::uint32_t> keysymForCharacter(char32_t c);
/// The keysyms that type a UTF-8 text, a CR LF pair as one Return. The error names the
/// first character without a key, or says the text is not UTF-8.
tl::expected<std::vector<std::uint32_t>, std::string> keysymsForText(std::string_view text);
}  // namespace ComputerUseHelpers

}  // namespace quibex
