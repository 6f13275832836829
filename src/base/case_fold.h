// Comparing texts with case ignored, over the whole of Unicode: every character is mapped
// through Unicode's simple lower-case mapping (one character to one character, so "É"
// matches "é" and "Σ" matches "σ"); accents, punctuation and white space still count.
// Bytes that are not well-formed UTF-8 are kept as they stand rather than replaced, so two
// different broken texts never compare equal. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quibex {

/// The text with every letter lower-cased (UTF-8 in, UTF-8 out).
[[nodiscard]] std::string foldCase(std::string_view text);

/// Equality with case ignored.
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// True when `needle` occurs in `haystack`, case ignored. An empty needle always occurs.
[[nodiscard]] bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace quibex
