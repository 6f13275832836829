// UTF-8 checks and repair, one copy for the whole program (sidecar lines, log tails, JSON).
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quibex {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF).
bool isValidUtf8(std::string_view bytes);
/// `bytes` as UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

}  // namespace quibex
