// Text forms chronoquill prints for a calendar's colour and an event's recurrence rule.
// Pure functions over plain records; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex::calendar {

enum class Frequency { kDaily, kWeekly, kMonthly, kYearly, kOther };

struct RecurrenceDay {
  int weekday = 2;  ///< 1 = Sunday ... 7 = Saturday
  int week = 0;     ///< 0 = every week; may be negative (-1 = last)
};

/// The parts of a recurrence rule that chronoquill reports.
struct RecurrenceRule {
  Frequency frequency = Frequency::kDaily;
  int interval = 1;
  std::vector<RecurrenceDay> days;
  std::vector<int> monthDays;
  std::vector<int> months;
  std::vector<int> setPositions;
  std::optional<std::int64_t> until;  ///< seconds since the epoch
  int count = 0;                      ///< 0 = no count
};

/// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250601T000000Z" (no "RRULE:" prefix).
/// An unknown frequency is written DAILY, an out-of-range weekday MO.
std::string recurrenceRuleToRRULE(const RecurrenceRule& rule);

/// "#RRGGBB" from colour components in 0...1: with three or more, red, green and blue
/// times 255 truncated; with fewer, "#000000". Alpha is ignored.
std::string colorToHex(const std::vector<double>& components);

/// Components of a vdir "color" file: "#RRGGBB" or "#RRGGBBAA" (surrounding white space
/// allowed); nullopt for anything else.
std::optional<std::vector<double>> parseColorText(std::string_view text);

}  // namespace quibex::calendar
