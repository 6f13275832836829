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
      {"2025-01-02T03:04:05+02:00junk", std::nullopt},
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
      {"on 2025-04-02 at 12:30", berlin(2025, 4, 2, 12, 30)},
      {"March 20th, 2026 4:45 pm", berlin(2026, 3, 20, 16, 45)},
      {"5 April", berlin(2025, 4, 5)},
      {"4/1", berlin(2025, 4, 1)},
      {"On Friday.", berlin(2025, 3, 14)},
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

TEST(ParseDate, ExactInstantsAsJavaScriptAndOtherClientsWriteThem) {
  // Node's Date.toISOString() always writes milliseconds; each of these is one instant.
  const LocalZone zone = LocalZone::named("Europe/Berlin");
  const std::int64_t tenZ = 1740823200;  // 2025-03-01T10:00:00Z
  const DateCase cases[] = {
      {"2025-03-01T10:00:00.000Z", tenZ},
      {"2025-03-01T10:00:00.999Z", tenZ},  // the fraction is dropped
      {"2025-03-01T10:00:00.123456789Z", tenZ},
      {"2025-03-01T11:00:00.000+01:00", tenZ},
      {"2025-03-01T08:30:00,5-0130", tenZ},
      {"2025-03-01T12:00:00+02", tenZ},
      {"2025-03-01T10:00Z", tenZ},
      {"2025-03-01 10:00:00Z", tenZ},
      {"2025-03-01t10:00:00.000z", tenZ},
      {"1969-12-31T23:59:59.500Z", -1},
      // Local readings: without a zone the text names the local wall clock.
      {"2025-03-01T10:00", berlin(2025, 3, 1, 10)},
      {"2025-03-01T10:00:00.000", berlin(2025, 3, 1, 10)},
      // Near misses are not dates, rather than some other day picked out of them.
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01T10:00:00.", std::nullopt},
      {"2025-03-01T25:00:00.000Z", std::nullopt},
      {"2025-03-01T10:00:00.000+25:00", std::nullopt},
      {"2025-03-01T10:00:00.000Zulu", std::nullopt},
      {"2025-03-01T1000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::int64_t> got = -12345;
    got = parseDate(c.text, zone, kNow);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ParseDate, NaturalPhrasesMustAccountForTheWholeText) {
  // A phrase with words the reader does not understand is not a date: taking the date out
  // of "lunch on friday" would guess, and a mistyped timestamp would become "today".
  const LocalZone zone = LocalZone::named("Europe/Berlin");
  const char* const texts[] = {
      "lunch with Ann on 2025-04-02 at 12:30 in the park",
      "dentist March 20th, 2026 4:45 pm",
      "party 5 April",
      "call 4/1",
      "tomorrow or friday",
      "friday 3pm tomorrow",
      "in 3 hours at 5pm",
      "3/15/25",  // a two-digit year is not read as this year's 15 March
      "2025-03-01T10:00:00 Z",
      "2025-03-01 at 10:00 o'clock",
      "soon at 3pm",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDate(text, zone, kNow), std::nullopt);
  }
  // Text after a NUL is text too.
  const std::string withNul("2025-03-01\0 and more", 19);
  EXPECT_EQ(parseDate(withNul, zone, kNow), std::nullopt);
  EXPECT_EQ(parseDate(std::string("tomorrow\0", 9), zone, kNow), std::nullopt);
}

TEST(ParseDate, LocalReadingsKeepTheWallClockAsWritten) {
  const LocalZone zone = LocalZone::named("Europe/Berlin");
  struct Case {
    const char* text;
    const char* instant;
    std::optional<CivilTime> wallClock;
  };
  const Case cases[] = {
      // 02:30 does not exist on 30 March in Berlin: the offset before the gap applies,
      // and the reading stays 02:30 for the file.
      {"2025-03-30 02:30", "2025-03-30T01:30:00Z", CivilTime{2025, 3, 30, 2, 30}},
      {"2025-03-30T02:30:00", "2025-03-30T01:30:00Z", CivilTime{2025, 3, 30, 2, 30}},
      {"03/30/2025 02:30", "2025-03-30T01:30:00Z", CivilTime{2025, 3, 30, 2, 30}},
      {"March 30, 2025 2:30am", "2025-03-30T01:30:00Z", CivilTime{2025, 3, 30, 2, 30}},
      {"2025-03-30", "2025-03-29T23:00:00Z", CivilTime{2025, 3, 30}},
      {"2025-03-30T02:30:00Z", "2025-03-30T02:30:00Z", std::nullopt},
      {"in 90 minutes", "2025-03-12T14:50:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = readDate(c.text, zone, kNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(formatUtc(got->instant), c.instant);
    ASSERT_EQ(got->wallClock.has_value(), c.wallClock.has_value());
    if (c.wallClock) {
      EXPECT_TRUE(sameWallClock(*got->wallClock, *c.wallClock));
    }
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

TEST(LocalZone, ReadingsTheClocksSkipTakeTheOffsetBeforeTheGap) {
  struct Case {
    const char* zone;
    CivilTime civil;
    const char* expected;
  };
  const Case cases[] = {
      {"Europe/Berlin", {2025, 3, 30, 1, 59, 59}, "2025-03-30T00:59:59Z"},
      {"Europe/Berlin", {2025, 3, 30, 2, 0, 0}, "2025-03-30T01:00:00Z"},  // the gap's start
      {"Europe/Berlin", {2025, 3, 30, 2, 30, 0}, "2025-03-30T01:30:00Z"},
      {"Europe/Berlin", {2025, 3, 30, 2, 59, 59}, "2025-03-30T01:59:59Z"},
      {"Europe/Berlin", {2025, 3, 30, 3, 0, 0}, "2025-03-30T01:00:00Z"},
      {"America/New_York", {2025, 3, 9, 2, 30, 0}, "2025-03-09T07:30:00Z"},
      {"Australia/Lord_Howe", {2025, 10, 5, 2, 15, 0}, "2025-10-04T15:45:00Z"},  // 30 minutes
      // Samoa skipped 30 December 2011 when it moved from -10:00 to +14:00.
      {"Pacific/Apia", {2011, 12, 30, 12, 0, 0}, "2011-12-30T22:00:00Z"},
      // A reading the clocks pass twice keeps the second pass, as khal reads it.
      {"Europe/Berlin", {2025, 10, 26, 2, 30, 0}, "2025-10-26T01:30:00Z"},
      {"Europe/Berlin", {2025, 7, 1, 12, 0, 0}, "2025-07-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.civil.month) + "-" +
                 std::to_string(c.civil.day) + " " + std::to_string(c.civil.hour) + ":" +
                 std::to_string(c.civil.minute));
    EXPECT_EQ(formatUtc(LocalZone::named(c.zone).toEpoch(c.civil)), c.expected);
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
