// Serialises the action of a computer-use event: exactly the bytes dumpCompact gives, in
// one allocation, with strings that need no escaping copied as they stand. Pure function;
// safe on any thread.
#pragma once

#include <string>

#include "base/json.h"

namespace quibex {

/// Exactly the bytes dumpCompact(value) gives, sooner: strings that need no escaping are
/// copied as they stand; everything else is left to the general serialiser piece by piece.
/// Recurses once per nesting level.
std::string dumpCompactQuickly(const Json& value);

}  // namespace quibex
