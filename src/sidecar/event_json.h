// A quick reader for the one-line JSON objects a sidecar prints as events. It handles the
// plain shapes events take (strings, integers, booleans, null, shallow nesting) much
// faster than the general parser and hands everything else back: when it returns a
// value, that value is exactly what parseJson would have produced for the same text.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quibex {

/// An object whose members are all scalars (strings, integers, booleans, null), kept in
/// text order without building a parsed object. A repeated key reads as its last
/// occurrence, as it does in a parsed object.
class FlatJsonObject {
 public:
  /// The member's value, or nullptr when there is no such member.
  const Json* member(std::string_view key) const;

  std::vector<std::pair<std::string, Json>> members;
};

/// Reads `line` into `out` (cleared first) when it is an object whose members are all
/// scalars; false for anything else, which parseEventObjectQuickly or parseJson then
/// settles. Whenever it succeeds, parseJson would have made an object with exactly these
/// members.
bool parseFlatEventObject(std::string_view line, FlatJsonObject& out);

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
