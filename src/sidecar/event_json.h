// A quick reader for the one-line JSON objects a sidecar prints as events. It handles the
// plain shapes events take (strings, integers, booleans, null, shallow nesting) much
// faster than the general parser and hands everything else back: when it returns a
// value, that value is exactly what parseJson would have produced for the same text.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace quibex {

/// The object `line` holds, or nullopt when the line is not one this reader settles on its
/// own (invalid JSON, a number with a fraction or exponent or out of 64-bit range,
/// nesting deeper than kQuickJsonDepth, invalid UTF-8): then parse it with parseJson.
std::optional<Json> parseEventObjectQuickly(std::string_view line);

/// Exactly the bytes dumpCompact(value) gives, sooner: strings that need no escaping are
/// copied as they stand; everything else is left to the general serialiser piece by piece.
/// Recurses once per nesting level.
std::string dumpCompactQuickly(const Json& value);

/// Nesting the quick reader follows before handing the line back.
constexpr int kQuickJsonDepth = 64;

}  // namespace quibex
