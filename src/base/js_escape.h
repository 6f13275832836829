// Text placed inside a single-quoted string of a script the host runs in a page. Pure;
// safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quibex {

/// Makes `text` safe between single quotes in a script: backslash, single quote, line
/// feed, carriage return, U+2028 and U+2029 escaped, in that order; every other control
/// character as \u00XX and each byte sequence that is not UTF-8 as \uFFFD.
std::string escapeForJS(std::string_view text);

}  // namespace quibex
