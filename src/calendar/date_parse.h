// Reading the date texts chronoquill's arguments carry: ISO 8601 with a zone, a few
// fixed local patterns, then a natural-language date anywhere in the text. Pure functions
// of the text, the local zone and the current instant; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/local_zone.h"

namespace quibex::calendar {

/// The first rule that accepts the text wins: (1) "2025-01-02T03:04:05Z" or with an
/// offset "+02:00", no fractional seconds; (2) in the local zone "yyyy-MM-dd'T'HH:mm:ss",
/// "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd", "MM/dd/yyyy HH:mm",
/// "MM/dd/yyyy"; (3) the first natural-language date found in the text. Seconds since
/// the epoch, or nullopt when the text holds no date.
std::optional<std::int64_t> parseDate(std::string_view text, const LocalZone& zone,
                                      std::int64_t now);

/// Rule (1) alone.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);
/// Rule (2) alone.
std::optional<std::int64_t> parseLocalPattern(std::string_view text, const LocalZone& zone);

/// The first natural-language date in `text` (rule 3). Understood, in any letter case:
/// "today", "tomorrow", "yesterday", weekday names alone or after "this" (today up to six
/// days ahead) or "next" (one to seven days ahead), "in N minutes|hours|days|weeks"
/// (N up to four digits, or a word up to twelve, "a"/"an"), explicit dates ("2025-03-01",
/// "3/1/2025", "3/1", "March 1", "March 1st, 2025", "1 March 2025"), and times
/// ("at 3pm", "3:30 p.m.", "15:30", "noon", "midnight") before or after a date. A day
/// without a time means its local midnight; a time without a day means today.
std::optional<std::int64_t> findNaturalDate(std::string_view text, const LocalZone& zone,
                                            std::int64_t now);

/// "2025-01-02T03:04:05Z".
std::string formatUtc(std::int64_t epochSeconds);

}  // namespace quibex::calendar
