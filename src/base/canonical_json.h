// Canonical JSON: the one compact, deterministic text of a JSON value, used wherever the
// host hands a list or map to the sidecar or the page (the capability list, the runtime
// versions, records in the overlay's files) and wherever two values are compared as text.
// Object members are ordered by the UTF-16 code units of their keys, integral numbers
// below 2^53 are written without fraction or exponent, there are no blanks, and each
// maximal invalid UTF-8 subsequence in a string becomes U+FFFD. Pure functions; safe on
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quibex {

/// The canonical text of `value`; absent (null pointer) is "null".
[[nodiscard]] std::string canonicalJSON(const Json* value);
[[nodiscard]] inline std::string canonicalJSON(const Json& value) { return canonicalJSON(&value); }

/// The JSON string literal of `text`, as canonicalJSON writes strings.
[[nodiscard]] std::string quoteJSON(std::string_view text);

}  // namespace quibex
