// The occurrence walk over one parsed event file: which occurrences a file's event has in a
// range, and what an id's key (or its absence) names.
#include "calendar/occurrences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/date_parse.h"

namespace quibex::calendar {
namespace {

std::string calendarText(const std::string& components) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fixture//EN\r\n" + components +
         "END:VCALENDAR\r\n";
}

std::string vevent(const std::string& lines) {
  return "BEGIN:VEVENT\r\nUID:e\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

std::int64_t at(const char* iso) { return *parseInternetDateTime(iso); }

// "key start..end", plus " all-day" and " override" where they apply; "-" for no key.
std::string describe(const Occurrence& o) {
  std::string s = (o.key.empty() ? std::string("-") : o.key) + " " + formatUtc(o.start) + ".." +
                  formatUtc(o.endExclusive);
  if (o.allDay) s += " all-day";
  if (o.isOverride) s += " override";
  return s;
}

struct WalkCase {
  const char* name;
  const char* zone;
  std::string components;
  const char* from;
  const char* to;
  std::vector<std::string> expected;
};

TEST(OccurrenceWalk, OccurrencesInARange) {
  const WalkCase cases[] = {
      {"single event inside the range",
       "Europe/Berlin",
       vevent("DTSTART:20250305T090000Z\r\nDTEND:20250305T100000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"- 2025-03-05T09:00:00Z..2025-03-05T10:00:00Z"}},
      {"single event begun before the range still runs into it",
       "UTC",
       vevent("DTSTART:20250228T230000Z\r\nDTEND:20250301T010000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-03-02T00:00:00Z",
       {"- 2025-02-28T23:00:00Z..2025-03-01T01:00:00Z"}},
      {"an event ending where the range starts is outside it",
       "UTC",
       vevent("DTSTART:20250228T230000Z\r\nDTEND:20250301T000000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-03-02T00:00:00Z",
       {}},
      {"an event without length at the range's start is inside it",
       "UTC",
       vevent("DTSTART:20250301T000000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-03-02T00:00:00Z",
       {"- 2025-03-01T00:00:00Z..2025-03-01T00:00:00Z"}},
      {"COUNT ends the series",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nDTEND:20250301T093000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"),
       "2025-02-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:30:00Z",
        "20250302T090000Z 2025-03-02T09:00:00Z..2025-03-02T09:30:00Z",
        "20250303T090000Z 2025-03-03T09:00:00Z..2025-03-03T09:30:00Z"}},
      {"UNTIL is inclusive",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20250302T090000Z\r\n"),
       "2025-02-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z",
        "20250302T090000Z 2025-03-02T09:00:00Z..2025-03-02T09:00:00Z"}},
      {"EXDATE in the series' zone removes one slot",
       "Europe/Berlin",
       vevent("DTSTART;TZID=Europe/Berlin:20250303T093000\r\n"
              "DTEND;TZID=Europe/Berlin:20250303T094500\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
              "EXDATE;TZID=Europe/Berlin:20250310T093000\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250303T083000Z 2025-03-03T08:30:00Z..2025-03-03T08:45:00Z",
        "20250317T083000Z 2025-03-17T08:30:00Z..2025-03-17T08:45:00Z"}},
      {"EXDATE as a day removes that day's slot of a timed series",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
              "EXDATE;VALUE=DATE:20250302\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z",
        "20250303T090000Z 2025-03-03T09:00:00Z..2025-03-03T09:00:00Z"}},
      {"an override moves one occurrence and keeps its slot's key",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nDTEND:20250301T100000Z\r\n"
              "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:series\r\n") +
           vevent("RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250302T150000Z\r\n"
                  "DTEND:20250302T153000Z\r\nSUMMARY:moved\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T10:00:00Z",
        "20250303T090000Z 2025-03-03T09:00:00Z..2025-03-03T10:00:00Z",
        "20250302T090000Z 2025-03-02T15:00:00Z..2025-03-02T15:30:00Z override"}},
      {"an override moved out of the range takes its slot with it",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
           vevent("RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250502T090000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-03-05T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z",
        "20250303T090000Z 2025-03-03T09:00:00Z..2025-03-03T09:00:00Z"}},
      {"an override moved into the range from a slot outside it",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
           vevent("RECURRENCE-ID:20250301T090000Z\r\nDTSTART:20250310T090000Z\r\n"),
       "2025-03-09T00:00:00Z",
       "2025-03-11T00:00:00Z",
       {"20250301T090000Z 2025-03-10T09:00:00Z..2025-03-10T09:00:00Z override"}},
      {"the wall clock stays across the change to summer time",
       "Europe/Berlin",
       vevent("DTSTART;TZID=Europe/Berlin:20250324T093000\r\n"
              "DTEND;TZID=Europe/Berlin:20250324T100000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-05-01T00:00:00Z",
       {"20250324T083000Z 2025-03-24T08:30:00Z..2025-03-24T09:00:00Z",
        "20250331T073000Z 2025-03-31T07:30:00Z..2025-03-31T08:00:00Z",
        "20250407T073000Z 2025-04-07T07:30:00Z..2025-04-07T08:00:00Z"}},
      {"a slot the clocks skip takes the offset before the gap; the next day is itself again",
       "Europe/Berlin",
       vevent("DTSTART;TZID=Europe/Berlin:20250329T023000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-05-01T00:00:00Z",
       {"20250329T013000Z 2025-03-29T01:30:00Z..2025-03-29T01:30:00Z",
        "20250330T013000Z 2025-03-30T01:30:00Z..2025-03-30T01:30:00Z",
        "20250331T003000Z 2025-03-31T00:30:00Z..2025-03-31T00:30:00Z"}},
      {"a yearly rule keeps its time of day after a year whose slot fell into the gap",
       "Europe/Berlin",
       vevent("DTSTART;TZID=Europe/Berlin:20240330T023000\r\nRRULE:FREQ=YEARLY;COUNT=3\r\n"),
       "2024-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {"20240330T013000Z 2024-03-30T01:30:00Z..2024-03-30T01:30:00Z",
        "20250330T013000Z 2025-03-30T01:30:00Z..2025-03-30T01:30:00Z",
        "20260330T003000Z 2026-03-30T00:30:00Z..2026-03-30T00:30:00Z"}},
      {"a floating series is read in the local zone",
       "America/New_York",
       vevent("DTSTART:20250308T090000\r\nDTEND:20250308T100000\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250308T090000 2025-03-08T14:00:00Z..2025-03-08T15:00:00Z",
        "20250309T090000 2025-03-09T13:00:00Z..2025-03-09T14:00:00Z"}},
      {"all-day: each occurrence covers its local day",
       "Europe/Berlin",
       vevent("DTSTART;VALUE=DATE:20200310\r\nDTEND;VALUE=DATE:20200311\r\nRRULE:FREQ=YEARLY\r\n"),
       "2025-01-01T00:00:00Z",
       "2026-01-01T00:00:00Z",
       {"20250310 2025-03-09T23:00:00Z..2025-03-10T23:00:00Z all-day"}},
      {"all-day over several days, across the change to summer time",
       "Europe/Berlin",
       vevent("DTSTART;VALUE=DATE:20250329\r\nDTEND;VALUE=DATE:20250401\r\n"
              "RRULE:FREQ=WEEKLY;COUNT=2\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-05-01T00:00:00Z",
       {"20250329 2025-03-28T23:00:00Z..2025-03-31T22:00:00Z all-day",
        "20250405 2025-04-04T22:00:00Z..2025-04-07T22:00:00Z all-day"}},
      {"RDATEs join the rule's slots in order",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
              "RDATE:20250304T120000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z",
        "20250304T120000Z 2025-03-04T12:00:00Z..2025-03-04T12:00:00Z",
        "20250308T090000Z 2025-03-08T09:00:00Z..2025-03-08T09:00:00Z"}},
      {"a series of RDATEs alone includes its DTSTART",
       "UTC",
       vevent("DTSTART:20250301T090000Z\r\nRDATE:20250305T090000Z,20250303T090000Z\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-04-01T00:00:00Z",
       {"20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z",
        "20250303T090000Z 2025-03-03T09:00:00Z..2025-03-03T09:00:00Z",
        "20250305T090000Z 2025-03-05T09:00:00Z..2025-03-05T09:00:00Z"}},
      {"a series begun years ago keeps its phase",
       "UTC",
       vevent("DTSTART:20190101T070000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n"),
       "2025-03-01T00:00:00Z",
       "2025-03-08T00:00:00Z",
       {"20250303T070000Z 2025-03-03T07:00:00Z..2025-03-03T07:00:00Z",
        "20250306T070000Z 2025-03-06T07:00:00Z..2025-03-06T07:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalZone zone = LocalZone::named(c.zone);
    auto file = parseEventFile(calendarText(c.components), zone);
    ASSERT_TRUE(file.has_value());
    std::vector<std::string> got = {"<unset>"};
    got.clear();
    forEachOccurrence(*file, zone, at(c.from), at(c.to), [&](const Occurrence& o) {
      got.push_back(describe(o));
      return true;
    });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OccurrenceWalk, WhatAnIdNames) {
  struct Case {
    const char* name;
    std::string components;
    std::optional<std::string> key;  // absent: the plain id
    std::optional<std::string> expected;
  };
  const std::string daily = "DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n";
  const Case cases[] = {
      {"a single event by its plain id", vevent("DTSTART:20250305T090000Z\r\n"), std::nullopt,
       "- 2025-03-05T09:00:00Z..2025-03-05T09:00:00Z"},
      {"a series by its plain id: its first slot", vevent(daily), std::nullopt,
       "20250301T090000Z 2025-03-01T09:00:00Z..2025-03-01T09:00:00Z"},
      {"a series whose first slot was deleted: its first remaining one",
       vevent(daily + "EXDATE:20250301T090000Z\r\n"), std::nullopt,
       "20250302T090000Z 2025-03-02T09:00:00Z..2025-03-02T09:00:00Z"},
      {"a series whose first slot was moved: the override",
       vevent(daily) + vevent("RECURRENCE-ID:20250301T090000Z\r\nDTSTART:20250301T180000Z\r\n"),
       std::nullopt, "20250301T090000Z 2025-03-01T18:00:00Z..2025-03-01T18:00:00Z override"},
      {"a series with every slot deleted: nothing",
       vevent("DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"
              "EXDATE:20250301T090000Z,20250302T090000Z\r\n"),
       std::nullopt, std::nullopt},
      {"a slot by its key", vevent(daily), "20250302T090000Z",
       "20250302T090000Z 2025-03-02T09:00:00Z..2025-03-02T09:00:00Z"},
      {"a slot of a series begun long ago",
       vevent("DTSTART;VALUE=DATE:20000310\r\nRRULE:FREQ=YEARLY\r\n"), "20250310",
       "20250310 2025-03-10T00:00:00Z..2025-03-11T00:00:00Z all-day"},
      {"a deleted slot: nothing", vevent(daily + "EXDATE:20250302T090000Z\r\n"), "20250302T090000Z",
       std::nullopt},
      {"a time that is no slot: nothing", vevent(daily), "20250302T100000Z", std::nullopt},
      {"a key after the series' end: nothing", vevent(daily), "20250304T090000Z", std::nullopt},
      {"a moved slot: the override",
       vevent(daily) + vevent("RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250302T180000Z\r\n"),
       "20250302T090000Z", "20250302T090000Z 2025-03-02T18:00:00Z..2025-03-02T18:00:00Z override"},
  };
  const LocalZone utc = LocalZone::named("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = parseEventFile(calendarText(c.components), utc);
    ASSERT_TRUE(file.has_value());
    auto found = c.key ? findOccurrence(*file, utc, *c.key) : firstOccurrence(*file, utc);
    std::optional<std::string> got = "<unset>";
    got = found ? std::optional<std::string>(describe(*found)) : std::nullopt;
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace quibex::calendar
