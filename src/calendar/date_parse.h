// Reading the date texts chronoquill's arguments carry: ISO 8601 with a zone, a few
// fixed local patterns, then a natural-language phrase. Pure functions of the text, the
// local zone and the current instant; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/local_zone.h"

namespace quibex::calendar {

/// What a date text says: the instant, and for a text that named a wall-clock time in
/// the local zone, that reading as written. The reading matters where the clocks skip:
/// "2025-03-30 02:30" in Berlin is the instant 01:30 UTC, but an event file keeps 02:30.
struct DateReading {
  std::int64_t instant = 0;            ///< seconds since the epoch
  std::optional<CivilTime> wallClock;  ///< local reading; absent for exact instants
};

/// The first rule that accepts the whole text wins:
/// (1) an exact instant: "2025-01-02T03:04:05Z", with an offset ("+02:00", "+0200",
///     "+02"), with a fraction of a second ("2025-03-01T10:00:00.000Z", as JavaScript's
///     toISOString writes it; the fraction is dropped), or without seconds
///     ("2025-03-01T10:00Z"); "t", "z" and a space for the "T" are accepted as well;
/// (2) a local reading: "yyyy-MM-dd'T'HH:mm:ss" (also with a fraction),
///     "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd",
///     "MM/dd/yyyy HH:mm", "MM/dd/yyyy";
/// (3) a natural-language phrase (findNaturalDate).
/// nullopt when no rule accepts the text.
std::optional<DateReading> readDate(std::string_view text, const LocalZone& zone, std::int64_t now);

/// readDate's instant.
std::optional<std::int64_t> parseDate(std::string_view text, const LocalZone& zone,
                                      std::int64_t now);

/// Rule (1) alone.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);
/// Rule (2) alone.
std::optional<DateReading> parseLocalPattern(std::string_view text, const LocalZone& zone);

/// Rule (3): a phrase naming a day, a time or both. Understood, in any letter case:
/// "today", "tonight", "tomorrow", "yesterday", weekday names alone or after "this"
/// (today up to six days ahead) or "next" (one to seven days ahead), "in N
/// minutes|hours|days|weeks" (N up to four digits, or a word up to twelve, "a"/"an"),
/// dates ("2025-03-01", "3/1/2025", "3/1", "March 1", "March 1st, 2025", "1 March 2025"),
/// and times ("at 3pm", "3:30 p.m.", "15:30", "noon", "midnight") before or after a day.
/// A day without a time means its local midnight; a time without a day means today.
/// The phrase must account for the whole text: apart from the day and the time, only
/// white space, commas, a leading "on" or "at", "at"/"on" between the two and a closing
/// full stop may appear. Anything else ("lunch on friday", "tomorrow or friday",
/// "2025-03-01T10:00:00.0Z" misspelt) is not a date, rather than a guess from a fragment.
std::optional<DateReading> findNaturalDate(std::string_view text, const LocalZone& zone,
                                           std::int64_t now);

/// "2025-01-02T03:04:05Z".
std::string formatUtc(std::int64_t epochSeconds);

}  // namespace quibex::calendar
