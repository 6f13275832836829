#include "calendar/date_parse.h"

#include <gtest/gtest.h>

namespace quibex::calendar {
namespace {

// Wednesday 2025-03-12 14:20:00 in Berlin (13:20Z), winter time (+01:00).
constexpr std::int64_t kNow = 1741785600;

std::int64_t berlin(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return LocalZone::named("Europe/Berlin").toEpoch(CivilTime{y, mo, d, h, mi, s});
}

struct DateCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(ParseDate, RulesInOrderAndTheirEdges) {
  const LocalZone zone = LocalZone::named("Europe/Berlin");
  ASSERT_EQ(formatUtc(kNow), "2025-03-12T13:20:00Z");
  const DateCase cases[] = {
      // Rule 1: internet date-time with a zone.
      {"2025-01-02T03:04:05Z", 1735787045},
      {"2025-01-02T03:04:05+02:00", 1735787045 - 7200},
      {"2025-01-02T03:04:05-0130", 1735787045 + 5400},
      {"2025-01-02T03:04:05", berlin(2025, 1, 2, 3, 4, 5)},  // no zone: the first local pattern
      {"2025-02-30T03:04:05Z", std::nullopt},
      // Rule 2: local patterns.
      {"2025-03-01", berlin(2025, 3, 1)},
      {"2025-07-01T09:30:00", berlin(2025, 7, 1, 9, 30)},  // summer time
      {"2025-03-01 09:30:15", berlin(2025, 3, 1, 9, 30, 15)},
      {"2025-03-01 09:30", berlin(2025, 3, 1, 9, 30)},
      {"03/15/2025 18:05", berlin(2025, 3, 15, 18, 5)},
      {"03/15/2025", berlin(2025, 3, 15)},
      // Rule 3: natural language, first match wins.
      {"today", berlin(2025, 3, 12)},
      {"Tomorrow at 3pm", berlin(2025, 3, 13, 15)},
      {"yesterday 15:30", berlin(2025, 3, 11, 15, 30)},
      {"at 9:15 am", berlin(2025, 3, 12, 9, 15)},
      {"15:30", berlin(2025, 3, 12, 15, 30)},
      {"3pm tomorrow", berlin(2025, 3, 13, 15)},
      {"friday", berlin(2025, 3, 14)},
      {"this Wednesday", berlin(2025, 3, 12)},
      {"next wednesday at noon", berlin(2025, 3, 19, 12)},
      {"next monday", berlin(2025, 3, 17)},
      {"in 90 minutes", kNow + 5400},
      {"in an hour", kNow + 3600},
      {"in 3 days", berlin(2025, 3, 15, 14, 20)},
      {"in two weeks at 8am", berlin(2025, 3, 26, 8)},
      {"lunch with Ann on 2025-04-02 at 12:30 in the park", berlin(2025, 4, 2, 12, 30)},
      {"dentist March 20th, 2026 4:45 pm", berlin(2026, 3, 20, 16, 45)},
      {"party 5 April", berlin(2025, 4, 5)},
      {"call 4/1", berlin(2025, 4, 1)},
      {"tomorrow or friday", berlin(2025, 3, 13)},
      {"13pm", std::nullopt},
      {"not a date", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::int64_t> got = -1;
    got = parseDate(c.text, zone, kNow);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ParseDate, DateOnlyIsLocalMidnightInTheGivenZone) {
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "2025-03-01T00:00:00Z"},
      {"America/New_York", "2025-03-01T05:00:00Z"},
      {"Asia/Tokyo", "2025-02-28T15:00:00Z"},
  };
  for (const auto& [name, expected] : zones) {
    SCOPED_TRACE(name);
    auto got = parseDate("2025-03-01", LocalZone::named(name), kNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(formatUtc(*got), expected);
  }
}

TEST(LocalZone, AddsCalendarDaysAcrossDaylightSaving) {
  const LocalZone zone = LocalZone::named("Europe/Berlin");
  // 2025-03-30 has 23 hours in Berlin: thirty calendar days keep the wall-clock time.
  std::int64_t start = berlin(2025, 3, 15, 10);
  EXPECT_EQ(zone.addDays(start, 30), berlin(2025, 4, 14, 10));
  EXPECT_EQ(zone.addDays(start, 30) - start, 30 * 86400 - 3600);
}

}  // namespace
}  // namespace quibex::calendar
