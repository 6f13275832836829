// Text comparison the notes scripting host uses: case is ignored, everything else
// (accents, punctuation, white space) counts. Lower-casing covers the whole of Unicode's
// simple case mapping; bytes that are not valid UTF-8 are kept as they are.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quibex::notes {

/// The text with every letter lower-cased (UTF-8 in, UTF-8 out).
std::string lowerCased(std::string_view text);

/// Equality with case ignored.
bool textEquals(std::string_view a, std::string_view b);

/// True when `needle` occurs in `haystack`, case ignored. An empty needle always occurs.
bool textContains(std::string_view haystack, std::string_view needle);

}  // namespace quibex::notes
