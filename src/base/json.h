// JSON helpers over nlohmann::json for records that cross a process boundary.
// Parsing never throws; typed getters treat a member of the wrong JSON type as missing
// and keep booleans and numbers apart (true is never the integer 1 and vice versa).
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quibex {

using Json = nlohmann::json;

/// Parses a whole document; any syntax error (or trailing garbage) is an error text.
[[nodiscard]] tl::expected<Json, std::string> parseJson(std::string_view text);

/// Compact serialisation; invalid UTF-8 inside strings is replaced by U+FFFD, never thrown.
[[nodiscard]] std::string dumpCompact(const Json& value);

/// The one-line answer of the command-line tools: compact, object keys sorted, every "/"
/// written as "\/", followed by one line feed.
[[nodiscard]] std::string toolOutputLine(const Json& value);

/// Member readers: nullopt when `object` is not an object, the member is absent, null,
/// or of another JSON type.
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
/// An integer is a JSON number with an integral value that fits a signed 64-bit integer
/// (2.0 counts, 2.5 and true do not).
std::optional<std::int64_t> getInt(const Json& object, std::string_view key);
/// Any JSON number (never a boolean).
std::optional<double> getNumber(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);

/// The integer reading of a value itself, by the same rule as getInt.
std::optional<std::int64_t> asInt(const Json& value);

}  // namespace quibex
