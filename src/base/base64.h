// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quibex {

std::string base64Encode(std::string_view bytes);

/// Strict: the length must be a multiple of four, padding only at the end, no white
/// space, and the unused bits of the last symbol must be zero. Anything else is nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quibex
