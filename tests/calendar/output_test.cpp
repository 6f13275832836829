#include <gtest/gtest.h>

#include "calendar/date_parse.h"
#include "calendar/records.h"
#include "calendar/recurrence_text.h"

namespace quibex::calendar {
namespace {

TEST(RecurrenceText, PartsInOrderAndOnlyWhenPresent) {
  RecurrenceRule biweekly;
  biweekly.frequency = Frequency::kWeekly;
  biweekly.interval = 2;
  biweekly.days = {{2, 0}, {4, 0}};
  biweekly.until = *parseInternetDateTime("2025-06-30T21:59:59Z");
  biweekly.count = 5;  // an end date wins over a count

  RecurrenceRule monthly;
  monthly.frequency = Frequency::kMonthly;
  monthly.interval = 1;
  monthly.days = {{6, -1}, {9, 2}};  // last Friday; an out-of-range weekday is MO
  monthly.monthDays = {1, -1};
  monthly.months = {3, 12};
  monthly.setPositions = {1, -2};
  monthly.count = 10;

  RecurrenceRule other;
  other.frequency = Frequency::kOther;
  other.count = 0;

  RecurrenceRule yearly;
  yearly.frequency = Frequency::kYearly;
  yearly.interval = 3;

  const std::pair<const RecurrenceRule*, const char*> cases[] = {
      {&biweekly, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250630T215959Z"},
      {&monthly, "FREQ=MONTHLY;BYDAY=-1FR,2MO;BYMONTHDAY=1,-1;BYMONTH=3,12;BYSETPOS=1,-2;COUNT=10"},
      {&other, "FREQ=DAILY"},
      {&yearly, "FREQ=YEARLY;INTERVAL=3"},
  };
  for (const auto& [rule, expected] : cases) {
    SCOPED_TRACE(expected);
    std::string got = "unset";
    got = recurrenceRuleToRRULE(*rule);
    EXPECT_EQ(got, expected);
  }
}

TEST(Colour, HexFromComponentsAndColourFiles) {
  EXPECT_EQ(colorToHex({0.0, 0.5, 1.0}), "#007FFF");
  EXPECT_EQ(colorToHex({1.0, 1.0, 1.0, 0.2}), "#FFFFFF");  // alpha ignored
  EXPECT_EQ(colorToHex({0.5, 1.0}), "#000000");            // grey + alpha
  const std::pair<const char*, std::optional<std::string>> files[] = {
      {"#3A7BD5\n", "#3A7BD5"}, {"  #3a7bd5ff ", "#3A7BD5"}, {"#FFF", std::nullopt},
      {"blue", std::nullopt},   {"#GG0000", std::nullopt},
  };
  for (const auto& [text, expected] : files) {
    SCOPED_TRACE(text);
    std::optional<std::string> got = "unset";
    auto components = parseColorText(text);
    got = components ? std::optional<std::string>(colorToHex(*components)) : std::nullopt;
    EXPECT_EQ(got, expected);
  }
}

TEST(OutputFormat, CompactSortedSlashEscapedOneLine) {
  EventOutput e;
  e.id = "work/a.ics#20250303T083000Z";
  e.title = "A/B";
  e.calendar = "Work";
  e.calendarId = "work";
  e.startDate = 1740990600;
  e.endDate = 1740991500;
  e.status = "cancelled";
  e.availability = "free";
  e.url = "https://example.org/x";
  EXPECT_EQ(
      outputLine(toJson(e)),
      "{\"allDay\":false,\"availability\":\"free\",\"calendar\":\"Work\","
      "\"calendarId\":\"work\",\"endDate\":\"2025-03-03T08:45:00Z\","
      "\"id\":\"work\\/a.ics#20250303T083000Z\",\"startDate\":\"2025-03-03T08:30:00Z\","
      "\"status\":\"cancelled\",\"title\":\"A\\/B\",\"url\":\"https:\\/\\/example.org\\/x\"}\n");

  // Absent optionals are left out, never null; attendees and alarms only when present.
  AttendeeOutput org;
  org.email = "boss@example.org";
  org.isOrganizer = true;
  e.organizer = org;
  e.alarms.push_back(AlarmOutput{-900, std::nullopt});
  Json j = toJson(e);
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_FALSE(j.contains("attendees"));
  EXPECT_FALSE(j.contains("recurrenceRule"));
  EXPECT_EQ(j["organizer"].dump(),
            R"({"email":"boss@example.org","isOrganizer":true,"status":"unknown"})");
  EXPECT_EQ(j["alarms"].dump(), R"([{"relativeOffset":-900}])");

  EXPECT_EQ(outputLine(successJson("Event deleted", std::nullopt)),
            "{\"message\":\"Event deleted\",\"success\":true}\n");
  EXPECT_EQ(outputLine(errorJson("Calendar 'a/b' not found")),
            "{\"error\":\"Calendar 'a\\/b' not found\"}\n");
}

}  // namespace
}  // namespace quibex::calendar
