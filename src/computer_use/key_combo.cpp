#include "computer_use/key_combo.h"

#include <array>
#include <cstdio>
#include <utility>

#include "base/utf8.h"

namespace quibex {

namespace {

std::string trimmedLower(std::string_view piece) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
  std::string out(piece);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pieces of a "+"-separated text, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Applies a modifier name; false when the piece names no modifier.
bool applyModifier(const std::string& piece, Modifiers& m) {
  if (piece == "shift") {
    m.shift = true;
  } else if (piece == "ctrl" || piece == "control") {
    m.control = true;
  } else if (piece == "alt" || piece == "option") {
    m.option = true;
  } else if (piece == "super" || piece == "cmd" || piece == "command" || piece == "win" ||
             piece == "meta") {
    m.command = true;
  } else {
    return false;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 31> kNamedKeys = {{
    {"return", 0xff0d}, {"enter", 0xff0d},     {"kp_enter", 0xff8d}, {"tab", 0xff09},
    {"space", 0x0020},  {"backspace", 0xff08}, {"delete", 0xffff},   {"escape", 0xff1b},
    {"esc", 0xff1b},    {"up", 0xff52},        {"down", 0xff54},     {"left", 0xff51},
    {"right", 0xff53},  {"home", 0xff50},      {"end", 0xff57},      {"page_up", 0xff55},
    {"pageup", 0xff55}, {"page_down", 0xff56}, {"pagedown", 0xff56}, {"f1", 0xffbe},
    {"f2", 0xffbf},     {"f3", 0xffc0},        {"f4", 0xffc1},       {"f5", 0xffc2},
    {"f6", 0xffc3},     {"f7", 0xffc4},        {"f8", 0xffc5},       {"f9", 0xffc6},
    {"f10", 0xffc7},    {"f11", 0xffc8},       {"f12", 0xffc9},
}};

// The unshifted characters of the US layout. Their keysyms are their ASCII codes.
constexpr std::string_view kSingleChars = "abcdefghijklmnopqrstuvwxyz0123456789=-][';\\,/.`";

}  // namespace

Modifiers Modifiers::from(const std::optional<std::string>& text) {
  Modifiers m;
  if (!text) return m;
  for (auto piece : pieces(*text)) applyModifier(trimmedLower(piece), m);
  return m;
}

std::vector<std::uint32_t> Modifiers::keysyms() const {
  std::vector<std::uint32_t> out;
  if (control) out.push_back(KeySyms::controlL);
  if (option) out.push_back(KeySyms::altL);
  if (shift) out.push_back(KeySyms::shiftL);
  if (command) out.push_back(KeySyms::superL);
  return out;
}

namespace ComputerUseHelpers {

std::optional<std::uint32_t> singleCharKeySym(char c) {
  if (c == '\0' || kSingleChars.find(c) == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c));
}

std::optional<std::uint32_t> keySym(std::string_view name) {
  std::string lower = trimmedLower(name);
  if (lower.size() == 1) {
    if (auto code = singleCharKeySym(lower[0])) return code;
  }
  if (lower.empty()) return std::nullopt;
  for (const auto& [n, sym] : kNamedKeys)
    if (n == lower) return sym;
  return std::nullopt;
}

std::optional<ParsedKeyCombo> parseKeyCombo(std::string_view text) {
  ParsedKeyCombo combo;
  std::optional<std::string> key;
  for (auto raw : pieces(text)) {
    std::string piece = trimmedLower(raw);
    if (piece.empty()) continue;
    if (applyModifier(piece, combo.modifiers)) continue;
    if (key) return std::nullopt;
    key = piece;
  }
  if (!key) return std::nullopt;
  auto sym = keySym(*key);
  if (!sym) return std::nullopt;
  combo.keysym = *sym;
  return combo;
}

std::optional<std::uint32_t> keysymForCharacter(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return KeySyms::returnKey;
    case U'\t':
      return KeySyms::tab;
    case U'\b':
      return KeySyms::backSpace;
    case 0x1b:
      return KeySyms::escape;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  if (c <= 0xff) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

tl::expected<std::vector<std::uint32_t>, std::string> keysymsForText(std::string_view text) {
  auto scalars = decodeUtf8(text);
  if (!scalars) return tl::unexpected(std::string("the text is not valid UTF-8"));
  std::vector<std::uint32_t> out;
  out.reserve(scalars->size());
  for (std::size_t i = 0; i < scalars->size(); ++i) {
    char32_t c = (*scalars)[i];
    if (c == U'\r' && i + 1 < scalars->size() && (*scalars)[i + 1] == U'\n') continue;
    auto sym = keysymForCharacter(c);
    if (!sym) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      return tl::unexpected(std::string(name) + " has no key");
    }
    out.push_back(*sym);
  }
  return out;
}

}  // namespace ComputerUseHelpers

}  // namespace quibex
