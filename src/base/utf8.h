// UTF-8 decoding into Unicode scalar values. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quibex {

/// The scalar values of well-formed UTF-8; nullopt for overlong forms, surrogates, values
/// above U+10FFFF, stray continuation bytes or a truncated sequence.
std::optional<std::u32string> decodeUtf8(std::string_view text);

}  // namespace quibex
