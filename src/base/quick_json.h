// A fast reader for JSON texts on the hot paths (sidecar event lines, large overlay
// manifests), over simdjson. It never decides differently from parseJson: when it returns
// a value, that value is what parseJson gives for the same text (same types, the same
// numbers, the last of repeated keys; only the sign of an integer zero, which parseJson
// alone keeps, is not kept); a text it cannot settle that way (not JSON, a scalar
// document, an integer beyond 64 bits, nesting deeper than asked) it hands back, and the
// caller runs parseJson. simdjson's document parser is used rather than its on-demand one:
// it picks the fastest kernel this processor has at run time, where the on-demand parser
// is compiled for the build's baseline (its scalar kernel on a portable x86-64 build).
// Safe on any thread: each thread keeps its own parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace quibex {

/// How deep readJsonQuickly follows arrays and objects by default.
inline constexpr std::size_t kQuickJsonDepth = 64;

/// The object or array `text` holds, or nullopt when this reader does not settle it.
[[nodiscard]] std::optional<Json> readJsonQuickly(std::string_view text,
                                                  std::size_t maxDepth = kQuickJsonDepth);

/// parseJson's answer for `text`, sooner whenever readJsonQuickly settles it (files such
/// as a bundle manifest listing thousands of files).
[[nodiscard]] tl::expected<Json, std::string> parseJsonQuickly(std::string_view text);

}  // namespace quibex
