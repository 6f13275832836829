// ISO 8601 timestamps in UTC, the form used by overlay state and log lines:
// "2025-01-31T09:15:02.123Z". Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quibex {

using SystemTime = std::chrono::system_clock::time_point;

/// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated toward the past.
std::string formatIso8601(SystemTime t);

/// Accepts exactly "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.fZ" with one to nine
/// fraction digits (kept to the millisecond). Anything else, including offsets other than
/// "Z", lower-case separators and out-of-range fields, is nullopt.
std::optional<SystemTime> parseIso8601(std::string_view text);

}  // namespace quibex
