// chronoquill end to end over small fixture vdirs: the whole run in process (fixed clock,
// zone and environment), and the real program as a child process where processes matter.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "base/json.h"
#include "calendar/commands.h"
#include "calendar/date_parse.h"
#include "calendar/records.h"
#include "calendar/vdir_store.h"
#include "test_support.h"

namespace quibex::calendar {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::readText;
using testing::snapshot;
using testing::TempDir;
using testing::writeText;

constexpr std::int64_t kNow = 1740830400;  // 2025-03-01T12:00:00Z

std::string ics(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// Home (writable, coloured): a repeating stand-up with one excluded and one moved
// occurrence, a single event, an all-day event, a floating cancelled one and a file
// libical cannot read. Work (marked read-only): an event with people and alarms.
// Shared/team (subscribed, inside an account folder): one event.
void writeFixture(const fs::path& root) {
  writeText(root / "home/displayname", "Home\n");
  writeText(root / "home/color", "#3A7BD5\n");
  writeText(root / "home/standup.ics",
            ics("BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20250101T000000Z\r\n"
                "DTSTART;TZID=Europe/Berlin:20250303T093000\r\n"
                "DTEND;TZID=Europe/Berlin:20250303T094500\r\n"
                "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250331T215959Z\r\n"
                "EXDATE;TZID=Europe/Berlin:20250305T093000\r\n"
                "SUMMARY:Standup\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20250101T000000Z\r\n"
                "RECURRENCE-ID;TZID=Europe/Berlin:20250317T093000\r\n"
                "DTSTART;TZID=Europe/Berlin:20250317T110000\r\n"
                "DTEND;TZID=Europe/Berlin:20250317T113000\r\n"
                "SUMMARY:Standup (moved)\r\nEND:VEVENT\r\n"));
  writeText(root / "home/dentist.ics",
            ics("BEGIN:VEVENT\r\nUID:dentist\r\nDTSTAMP:20250101T000000Z\r\n"
                "DTSTART;TZID=Europe/Berlin:20250305T100000\r\n"
                "DTEND;TZID=Europe/Berlin:20250305T110000\r\n"
                "SUMMARY:Dentist\r\nDESCRIPTION:Bring the insurance card\r\n"
                "LOCATION:Main Street 5\r\nURL:https://example.org/dentist\r\n"
                "STATUS:CONFIRMED\r\nEND:VEVENT\r\n"));
  writeText(root / "home/holiday.ics",
            ics("BEGIN:VEVENT\r\nUID:holiday\r\nDTSTAMP:20250101T000000Z\r\n"
                "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n"
                "SUMMARY:Holiday\r\nEND:VEVENT\r\n"));
  writeText(root / "home/concert.ics",
            ics("BEGIN:VEVENT\r\nUID:concert\r\nDTSTAMP:20250101T000000Z\r\n"
                "DTSTART:20250312T180000\r\nDTEND:20250312T190000\r\n"
                "SUMMARY:Concert\r\nSTATUS:CANCELLED\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"));
  writeText(root / "home/broken.ics", "this is not iCalendar\n");
  writeText(root / "work/displayname", "Work\n");
  writeText(root / "work/readonly", "");
  writeText(
      root / "work/review.ics",
      ics("BEGIN:VEVENT\r\nUID:review\r\nDTSTAMP:20250101T000000Z\r\n"
          "DTSTART:20250306T130000Z\r\nDTEND:20250306T140000Z\r\nSUMMARY:Review\r\n"
          "ORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
          "ATTENDEE;CN=Me;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:me@example.org\r\n"
          "ATTENDEE;PARTSTAT=DECLINED:MAILTO:guest@example.org\r\n"
          "ATTENDEE;CN=Chair;ROLE=CHAIR:mailto:boss@example.org\r\n"
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n"
          "TRIGGER;VALUE=DATE-TIME:20250306T120000Z\r\nEND:VALARM\r\n"
          "END:VEVENT\r\n"));
  writeText(root / "Shared/team/displayname", "Team\n");
  writeText(root / "Shared/team/subscription", "https://example.org/team.ics\n");
  writeText(root / "Shared/team/townhall.ics",
            ics("BEGIN:VEVENT\r\nUID:townhall\r\nDTSTAMP:20250101T000000Z\r\n"
                "DTSTART:20250320T150000Z\r\nDTEND:20250320T160000Z\r\n"
                "SUMMARY:Town hall\r\nEND:VEVENT\r\n"));
}

class Chronoquill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "calendars";
    writeFixture(root_);
  }

  RunResult run(std::vector<std::string> args, std::int64_t now = kNow) {
    auto env = fixedEnvironment({{"CHRONOQUILL_CALENDARS", root_.string()},
                                 {"CHRONOQUILL_EMAIL", "me@example.org"},
                                 {"HOME", tmp_.path().string()}});
    return runChronoquill(args, env, LocalZone::named("Europe/Berlin"), now);
  }

  // Runs a command that must succeed and returns its parsed document.
  Json ok(std::vector<std::string> args) {
    RunResult r = run(std::move(args));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(!r.output.empty() && r.output.back() == '\n');
    auto j = parseJson(r.output);
    EXPECT_TRUE(j.has_value()) << r.output;
    return j ? *j : Json();
  }

  // "start title" for each listed event, the shortest form that shows order and content.
  std::vector<std::string> summary(const Json& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["startDate"].get<std::string>() + " " + e["title"].get<std::string>());
    return out;
  }

  Json month() {
    return ok({"list-events", R"({"startDate":"2025-03-01","endDate":"2025-04-01","limit":0})"});
  }

  Json findByTitle(const Json& events, const std::string& title) {
    for (const auto& e : events)
      if (e["title"] == title) return e;
    ADD_FAILURE() << "no event titled " << title;
    return Json();
  }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(Chronoquill, FailuresPrintTheirTextExitOneAndLeaveTheStoreAlone) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;  // exact error text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {{}, "Usage: chronoquill <command> [json-args]"},
      {{"list-everything"}, "Unknown command: list-everything"},
      {{"list-events", "{not json"}, "Invalid JSON arguments: "},
      {{"list-events", "[1,2]"}, "Invalid JSON arguments: "},
      {{"list-events", R"({"limit":"5"})"}, "Invalid JSON arguments: "},
      {{"list-events", R"({"limit":2.5})"}, "Invalid JSON arguments: "},
      {{"get-event", "{}"}, "Invalid JSON arguments: "},
      {{"get-event", R"({"id":7})"}, "Invalid JSON arguments: "},
      {{"create-event", R"({"title":"x","startDate":"2025-03-01"})"}, "Invalid JSON arguments: "},
      {{"create-event",
        R"({"title":"x","startDate":"2025-03-01","endDate":"2025-03-01","allDay":"yes"})"},
       "Invalid JSON arguments: "},
      {{"search-events", R"({"calendarName":"Home"})"}, "Invalid JSON arguments: "},
      {{"list-events", R"({"calendarName":"Nowhere"})"}, "Calendar 'Nowhere' not found"},
      {{"create-event", R"({"title":"x","startDate":"whenever","endDate":"2025-03-01"})"},
       "Invalid start date"},
      {{"create-event", R"({"title":"x","startDate":"2025-03-01 10:00","endDate":"soonish"})"},
       "Invalid end date"},
      {{"create-event",
        R"({"title":"x","startDate":"2025-03-01","endDate":"2025-03-01","calendarName":"Nowhere"})"},
       "Calendar 'Nowhere' not found"},
      {{"create-event",
        R"({"title":"x","startDate":"2025-03-01","endDate":"2025-03-01","calendarName":"work"})"},
       "Calendar 'Work' is read-only"},
      {{"create-event",
        R"({"title":"x","startDate":"2025-03-02 10:00","endDate":"2025-03-02 09:00"})"},
       "The start date must be before the end date."},
      {{"get-event", R"({"id":"home/missing.ics"})"}, "Event not found"},
      {{"get-event", R"({"id":"nowhere/dentist.ics"})"}, "Event not found"},
      // Ids come from outside: they never reach beyond a calendar folder.
      {{"get-event", R"({"id":"home/../work/review.ics"})"}, "Event not found"},
      {{"delete-event", R"({"id":"work/../home/dentist.ics"})"}, "Event not found"},
      {{"delete-event", R"({"id":"home/displayname"})"}, "Event not found"},
      // A file libical cannot read is never rewritten or removed.
      {{"delete-event", R"({"id":"home/broken.ics"})"}, "Event not found"},
      {{"update-event", R"({"id":"home/broken.ics","title":"x"})"}, "Event not found"},
      // Not an occurrence of the series / an excluded one.
      {{"delete-event", R"({"id":"home/standup.ics#20250304T083000Z"})"}, "Event not found"},
      {{"update-event", R"({"id":"home/standup.ics#20250305T083000Z","title":"x"})"},
       "Event not found"},
      {{"update-event", R"({"id":"work/review.ics","title":"x"})"}, "Calendar 'Work' is read-only"},
      {{"delete-event", R"({"id":"Shared/team/townhall.ics"})"}, "Calendar 'Team' is read-only"},
      // Dates a calendar file cannot hold are refused before anything is written (libical
      // would write 00000000T000000, a file nothing can read or delete afterwards).
      {{"create-event", R"({"title":"x","startDate":"5000-06-01","endDate":"5000-06-01"})"},
       "The date 5000-06-01 cannot be stored: calendar files hold the years 1 to 3000"},
      {{"create-event",
        R"({"title":"x","startDate":"2025-06-01","endDate":"3001-01-01T00:00:00Z"})"},
       "The date 3001-01-01T00:00:00Z cannot be stored: calendar files hold the years 1 to 3000"},
      {{"create-event", R"({"title":"x","startDate":"0000-06-01","endDate":"2025-06-01"})"},
       "The date 0000-06-01 cannot be stored: calendar files hold the years 1 to 3000"},
      // The last day of the year 3000 ends on a day of 3001.
      {{"create-event",
        R"({"title":"x","startDate":"3000-12-31","endDate":"3000-12-31","allDay":true})"},
       "The date 3000-12-31T23:00:00Z cannot be stored: calendar files hold the years 1 to 3000"},
      {{"update-event", R"({"id":"home/dentist.ics","startDate":"5000-06-01 10:00"})"},
       "The date 5000-06-01 10:00 cannot be stored: calendar files hold the years 1 to 3000"},
      // A listing past those years would come back empty as if there were nothing there.
      {{"list-events", R"({"startDate":"2025-03-01","endDate":"9999-12-31"})"},
       "The date 9999-12-31 lies outside the years calendars can hold (1 to 3000)"},
      {{"list-events", R"({"startDate":"2025-03-01","endDate":"5000-01-01"})"},
       "The date 5000-01-01 lies outside the years calendars can hold (1 to 3000)"},
      {{"list-events", R"({"endDate":"3001-01-02T00:00:00Z"})"},
       "The date 3001-01-02T00:00:00Z lies outside the years calendars can hold (1 to 3000)"},
      {{"list-events", R"({"startDate":"0000-06-01","endDate":"2025-03-01"})"},
       "The date 0000-06-01 lies outside the years calendars can hold (1 to 3000)"},
      {{"search-events", R"({"query":"Dentist","endDate":"4000-01-01 10:00"})"},
       "The date 4000-01-01 10:00 lies outside the years calendars can hold (1 to 3000)"},
      // An alarm's offset is kept in seconds that fit an int; more would wrap around.
      {{"create-event",
        R"({"title":"x","startDate":"2025-03-02","endDate":"2025-03-02","alarmMinutesBefore":40000000})"},
       "Invalid JSON arguments: "},
      // No text may hold a NUL: libical would cut it there, and in an id it would end the
      // file name early and name another file.
      {{"create-event", R"({"title":"a\u0000b","startDate":"2025-03-01","endDate":"2025-03-01"})"},
       "Invalid JSON arguments: key 'title' holds a NUL character, which calendar text cannot "
       "carry"},
      {{"update-event", R"({"id":"home/dentist.ics","notes":"x\u0000y"})"},
       "Invalid JSON arguments: key 'notes' holds a NUL character, which calendar text cannot "
       "carry"},
      {{"delete-event", R"({"id":"home/dentist.ics\u0000.ics"})"},
       "Invalid JSON arguments: key 'id' holds a NUL character, which calendar text cannot carry"},
      {{"search-events", R"({"query":"Dent\u0000ist"})"},
       "Invalid JSON arguments: key 'query' holds a NUL character, which calendar text cannot "
       "carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)")
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto before = snapshot(tmp_.path());
    RunResult r{"unset", 0};
    r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    auto j = parseJson(r.output);
    if (!j.has_value() || !j->is_object() || j->size() != 1u) {
      ADD_FAILURE() << "not one error: " << r.output;
      continue;
    }
    std::string text = j->value("error", "");
    std::string expected = c.expected;
    if (expected.size() > 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(text.substr(0, expected.size()), expected);
      EXPECT_GT(text.size(), expected.size());  // the decoder says what was wrong
    } else {
      EXPECT_EQ(text, expected);
    }
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
}

TEST_F(Chronoquill, ListsCalendarsWithTheirKinds) {
  RunResult r = run({"list-calendars", "this text is never read"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.output,
      "[{\"accountName\":\"Shared\",\"allowsContentModifications\":false,\"id\":\"Shared\\/team\","
      "\"isSubscribed\":true,\"name\":\"Team\",\"type\":\"subscription\"},"
      "{\"allowsContentModifications\":true,\"color\":\"#3A7BD5\",\"id\":\"home\","
      "\"isSubscribed\":false,\"name\":\"Home\",\"type\":\"local\"},"
      "{\"allowsContentModifications\":false,\"id\":\"work\",\"isSubscribed\":false,"
      "\"name\":\"Work\",\"type\":\"local\"}]\n");
}

TEST_F(Chronoquill, ListsOccurrencesInOrderWithExclusionsAndOverrides) {
  Json events = month();
  EXPECT_EQ(summary(events), (std::vector<std::string>{
                                 "2025-03-03T08:30:00Z Standup",
                                 "2025-03-05T09:00:00Z Dentist",  // 5 March stand-up excluded
                                 "2025-03-06T13:00:00Z Review", "2025-03-09T23:00:00Z Holiday",
                                 "2025-03-12T17:00:00Z Concert",  // floating: Berlin time
                                 "2025-03-17T10:00:00Z Standup (moved)",
                                 "2025-03-19T08:30:00Z Standup", "2025-03-20T15:00:00Z Town hall",
                                 "2025-03-31T07:30:00Z Standup",  // summer time
                             }));
  // Each occurrence has its own id; the moved one keeps its original slot in its id.
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), events.size());
  EXPECT_EQ(events[0]["id"], "home/standup.ics#20250303T083000Z");
  EXPECT_EQ(events[5]["id"], "home/standup.ics#20250317T083000Z");
  EXPECT_EQ(events[0]["recurrenceRule"],
            "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250331T215959Z");
  EXPECT_EQ(events[5]["recurrenceRule"], events[0]["recurrenceRule"]);
  EXPECT_FALSE(events[1].contains("recurrenceRule"));

  Json holiday = events[3];
  EXPECT_EQ(holiday["allDay"], true);
  EXPECT_EQ(holiday["endDate"], "2025-03-10T22:59:59Z");

  // A range that starts inside an event still returns it; one that ends at its start does not.
  Json inside = ok(
      {"list-events", R"({"startDate":"2025-03-05T09:30:00Z","endDate":"2025-03-05T09:45:00Z"})"});
  EXPECT_EQ(summary(inside), std::vector<std::string>{"2025-03-05T09:00:00Z Dentist"});
  Json before = ok(
      {"list-events", R"({"startDate":"2025-03-05T08:00:00Z","endDate":"2025-03-05T09:00:00Z"})"});
  EXPECT_TRUE(before.empty());

  // Calendar selection is by name in any letter case.
  Json work = ok({"list-events",
                  R"({"calendarName":"WORK","startDate":"2025-03-01","endDate":"2025-04-01"})"});
  EXPECT_EQ(summary(work), std::vector<std::string>{"2025-03-06T13:00:00Z Review"});
}

TEST_F(Chronoquill, SeriesBegunLongAgoKeepTheirPhase) {
  // Walking an old series from near the listed range must land on the same days as
  // walking it from its start: every third day, and Mondays and Wednesdays of every
  // other week, counted from 2019.
  writeText(root_ / "old/every3.ics",
            ics("BEGIN:VEVENT\r\nUID:every3\r\nDTSTART:20190101T070000Z\r\n"
                "DTEND:20190101T073000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\nSUMMARY:every3\r\n"
                "END:VEVENT\r\n"));
  writeText(root_ / "old/biweekly.ics",
            ics("BEGIN:VEVENT\r\nUID:biweekly\r\nDTSTART;VALUE=DATE:20190107\r\n"
                "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE\r\nSUMMARY:biweekly\r\nEND:VEVENT\r\n"));
  const LocalZone utc = LocalZone::named("UTC");
  const LocalZone berlin = LocalZone::named("Europe/Berlin");
  const std::int64_t from = utc.toEpoch({2025, 3, 1});
  const std::int64_t to = utc.toEpoch({2025, 4, 1});
  std::vector<std::string> expected;
  for (std::int64_t t = utc.toEpoch({2019, 1, 1, 7}); t < to; t += 3 * 86400)
    if (t >= from) expected.push_back(formatUtc(t) + " every3");
  const std::int64_t firstMonday = utc.toEpoch({2019, 1, 7});
  for (std::int64_t day = firstMonday; day < to; day += 86400) {
    std::int64_t daysIn = (day - firstMonday) / 86400;
    bool onWeek = (daysIn / 7) % 2 == 0;
    bool weekday = daysIn % 7 == 0 || daysIn % 7 == 2;  // Monday, Wednesday
    CivilTime c = utc.toCivil(day);
    std::int64_t localMidnight = berlin.toEpoch({c.year, c.month, c.day});
    if (onWeek && weekday && localMidnight >= from - 86400 && localMidnight < to)
      expected.push_back(formatUtc(localMidnight) + " biweekly");
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 12u);
  Json listed = ok({"list-events", R"({"calendarName":"old","startDate":"2025-03-01T00:00:00Z",
      "endDate":"2025-04-01T00:00:00Z","limit":0})"});
  std::vector<std::string> got = summary(listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(Chronoquill, EventRecordsCarryStatusPeopleAndAlarms) {
  Json events = month();
  Json dentist = findByTitle(events, "Dentist");
  EXPECT_EQ(dentist, *parseJson(R"({"allDay":false,"availability":"busy","calendar":"Home",
      "calendarId":"home","endDate":"2025-03-05T10:00:00Z","id":"home/dentist.ics",
      "location":"Main Street 5","notes":"Bring the insurance card",
      "startDate":"2025-03-05T09:00:00Z","status":"confirmed","title":"Dentist",
      "url":"https://example.org/dentist"})"));

  Json concert = findByTitle(events, "Concert");
  EXPECT_EQ(concert["status"], "cancelled");
  EXPECT_EQ(concert["availability"], "free");
  EXPECT_FALSE(concert.contains("attendees"));
  EXPECT_FALSE(concert.contains("organizer"));
  EXPECT_FALSE(concert.contains("alarms"));
  EXPECT_EQ(findByTitle(events, "Standup")["status"], "none");

  Json review = findByTitle(events, "Review");
  EXPECT_EQ(review["organizer"], *parseJson(R"({"email":"boss@example.org","isOrganizer":true,
      "name":"Boss","status":"pending"})"));
  EXPECT_EQ(review["attendees"], *parseJson(R"([
      {"email":"me@example.org","isOrganizer":true,"name":"Me","status":"accepted"},
      {"email":"guest@example.org","isOrganizer":false,"status":"declined"},
      {"email":"boss@example.org","isOrganizer":false,"name":"Chair","status":"pending"}])"));
  EXPECT_EQ(review["alarms"], *parseJson(R"([{"relativeOffset":-600},
      {"absoluteDate":"2025-03-06T12:00:00Z","relativeOffset":-3600}])"));
}

TEST_F(Chronoquill, StatusAndAvailabilityTexts) {
  struct Case {
    const char* lines;
    const char* status;
    const char* availability;
  };
  const Case cases[] = {
      {"", "none", "busy"},
      {"STATUS:TENTATIVE\r\nTRANSP:OPAQUE\r\n", "tentative", "busy"},
      {"STATUS:CONFIRMED\r\nTRANSP:TRANSPARENT\r\n", "confirmed", "free"},
      {"STATUS:CANCELLED\r\n", "cancelled", "busy"},
      {"X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", "none", "unavailable"},
      {"X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n", "none", "tentative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    fs::remove_all(root_);
    writeText(root_ / "only/x.ics",
              ics(std::string("BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250302T100000Z\r\n"
                              "DTEND:20250302T110000Z\r\nSUMMARY:x\r\n") +
                  c.lines + "END:VEVENT\r\n"));
    Json events = ok({"list-events", "{}"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], c.status);
    EXPECT_EQ(events[0]["availability"], c.availability);
  }
}

TEST_F(Chronoquill, DefaultRangeAndLimit) {
  fs::remove_all(root_);
  // 60 daily events from 2 March, one a day; the default range (now .. now + 30 days)
  // holds 30 of them, the default limit keeps the first 50 of a longer range.
  for (int i = 0; i < 60; ++i) {
    char day[16];
    std::snprintf(day, sizeof day, "%04d%02d%02d", 2025, i < 30 ? 3 : 4, i < 30 ? i + 2 : i - 29);
    writeText(root_ / "cal" / ("e" + std::to_string(i) + ".ics"),
              ics(std::string("BEGIN:VEVENT\r\nUID:e") + std::to_string(i) + "\r\nDTSTART:" + day +
                  "T100000Z\r\nDTEND:" + day + "T110000Z\r\nSUMMARY:e" + std::to_string(i) +
                  "\r\nEND:VEVENT\r\n"));
  }
  Json none = ok({"list-events"});
  EXPECT_EQ(none, ok({"list-events", "{}"}));
  EXPECT_EQ(none, ok({"list-events", R"({"startDate":null,"endDate":null,"limit":null})"}));
  EXPECT_EQ(none.size(), 30u);  // 2 March .. 31 March 12:00Z
  EXPECT_EQ(none.front()["title"], "e0");
  const std::pair<const char*, size_t> limits[] = {
      {R"({"endDate":"2025-06-01"})", 50},
      {R"({"endDate":"2025-06-01","limit":0})", 60},
      {R"({"endDate":"2025-06-01","limit":-3})", 60},
      {R"({"endDate":"2025-06-01","limit":7})", 7},
      // Dates that are not dates fall back to the defaults.
      {R"({"startDate":"someday","endDate":"never"})", 30},
  };
  for (const auto& [args, count] : limits) {
    SCOPED_TRACE(args);
    EXPECT_EQ(ok({"list-events", args}).size(), count);
  }
}

TEST_F(Chronoquill, GetEventReturnsTheOccurrenceAnIdNames) {
  Json events = month();
  for (const auto& e : events) {
    SCOPED_TRACE(e["id"].get<std::string>());
    Json got = ok({"get-event", Json{{"id", e["id"]}}.dump()});
    EXPECT_EQ(got, e);
  }
  // The series named without an occurrence means its first one.
  EXPECT_EQ(ok({"get-event", R"({"id":"home/standup.ics"})"})["startDate"], "2025-03-03T08:30:00Z");
}

TEST_F(Chronoquill, UpdatingOneOccurrenceWritesAnOverrideOnly) {
  const std::string id = "home/standup.ics#20250319T083000Z";
  Json updated = ok({"update-event", Json{{"id", id},
                                          {"title", "Retro"},
                                          {"location", "Room 4"},
                                          {"startDate", "2025-03-19 14:00"},
                                          {"endDate", "2025-03-19 15:00"}}
                                         .dump()});
  EXPECT_EQ(
      updated,
      *parseJson(
          R"({"id":"home/standup.ics#20250319T083000Z","message":"Event updated","success":true})"));

  EXPECT_EQ(summary(month()), (std::vector<std::string>{
                                  "2025-03-03T08:30:00Z Standup",
                                  "2025-03-05T09:00:00Z Dentist",
                                  "2025-03-06T13:00:00Z Review",
                                  "2025-03-09T23:00:00Z Holiday",
                                  "2025-03-12T17:00:00Z Concert",
                                  "2025-03-17T10:00:00Z Standup (moved)",
                                  "2025-03-19T13:00:00Z Retro",
                                  "2025-03-20T15:00:00Z Town hall",
                                  "2025-03-31T07:30:00Z Standup",
                              }));
  Json retro = ok({"get-event", Json{{"id", id}}.dump()});
  EXPECT_EQ(retro["location"], "Room 4");
  EXPECT_EQ(retro["endDate"], "2025-03-19T14:00:00Z");

  std::string file = readText(root_ / "home/standup.ics");
  EXPECT_NE(file.find("RECURRENCE-ID;TZID=Europe/Berlin:20250319T093000"), std::string::npos)
      << file;
  EXPECT_NE(file.find("RRULE:FREQ=WEEKLY;"), std::string::npos);   // the series still repeats
  EXPECT_NE(file.find("SUMMARY:Standup\r\n"), std::string::npos);  // the series keeps its title

  // A second update of the same occurrence changes the override, not the series.
  ok({"update-event", Json{{"id", id}, {"notes", "bring sticky notes"}}.dump()});
  file = readText(root_ / "home/standup.ics");
  size_t first = file.find("RECURRENCE-ID;TZID=Europe/Berlin:20250319T093000");
  EXPECT_EQ(file.find("RECURRENCE-ID;TZID=Europe/Berlin:20250319T093000", first + 1),
            std::string::npos);
  EXPECT_EQ(ok({"get-event", Json{{"id", id}}.dump()})["title"], "Retro");
}

TEST_F(Chronoquill, UpdateIgnoresUnparsableDatesAndInvalidUrls) {
  Json before = ok({"get-event", R"({"id":"home/dentist.ics"})"});
  ok({"update-event",
      R"({"id":"home/dentist.ics","startDate":"in a while","url":"not a url","title":"Dentist!"})"});
  Json after = ok({"get-event", R"({"id":"home/dentist.ics"})"});
  EXPECT_EQ(after["title"], "Dentist!");
  EXPECT_EQ(after["startDate"], before["startDate"]);
  EXPECT_EQ(after["endDate"], before["endDate"]);
  EXPECT_EQ(after["url"], before["url"]);
}

TEST_F(Chronoquill, DeletingRemovesOneOccurrenceOrOneFile) {
  ok({"delete-event", R"({"id":"home/standup.ics#20250319T083000Z"})"});
  ok({"delete-event", R"({"id":"home/standup.ics#20250317T083000Z"})"});  // the moved one
  Json deleted = ok({"delete-event", R"({"id":"home/dentist.ics"})"});
  EXPECT_EQ(deleted["id"], "home/dentist.ics");
  EXPECT_EQ(deleted["message"], "Event deleted");
  EXPECT_FALSE(fs::exists(root_ / "home/dentist.ics"));

  std::vector<std::string> standups;
  for (const auto& line : summary(month()))
    if (line.find("Standup") != std::string::npos) standups.push_back(line);
  EXPECT_EQ(standups, (std::vector<std::string>{"2025-03-03T08:30:00Z Standup",
                                                "2025-03-31T07:30:00Z Standup"}));
  std::string file = readText(root_ / "home/standup.ics");
  EXPECT_NE(file.find("EXDATE;TZID=Europe/Berlin:20250319T093000"), std::string::npos) << file;
  EXPECT_EQ(file.find("RECURRENCE-ID"), std::string::npos);  // the override went with it
  // The unreadable file was neither touched nor listed.
  EXPECT_EQ(readText(root_ / "home/broken.ics"), "this is not iCalendar\n");
}

TEST_F(Chronoquill, CreatesEventsInTheDefaultOrNamedCalendar) {
  Json created = ok({"create-event", R"({"title":"Lunch / talk","startDate":"2025-03-04 12:00",
      "endDate":"2025-03-04T13:30:00+01:00","notes":"with Ann","location":"Cafe",
      "url":"https://example.org/lunch?x=1","alarmMinutesBefore":15})"});
  EXPECT_EQ(created["message"], "Event created");
  EXPECT_EQ(created["success"], true);
  std::string id = created["id"];
  EXPECT_EQ(id.rfind("home/", 0), 0u) << id;  // first writable calendar
  Json got = ok({"get-event", Json{{"id", id}}.dump()});
  EXPECT_EQ(got, (Json{{"id", id},
                       {"title", "Lunch / talk"},
                       {"notes", "with Ann"},
                       {"location", "Cafe"},
                       {"url", "https://example.org/lunch?x=1"},
                       {"calendar", "Home"},
                       {"calendarId", "home"},
                       {"startDate", "2025-03-04T11:00:00Z"},
                       {"endDate", "2025-03-04T12:30:00Z"},
                       {"allDay", false},
                       {"status", "none"},
                       {"availability", "busy"},
                       {"alarms", Json::array({Json{{"relativeOffset", -900}}})}}));

  Json allDay =
      ok({"create-event", R"({"title":"Trip","startDate":"2025-03-21","endDate":"2025-03-23",
      "allDay":true,"url":"no url here","calendarName":"home"})"});
  Json trip = ok({"get-event", Json{{"id", allDay["id"]}}.dump()});
  EXPECT_EQ(trip["startDate"], "2025-03-20T23:00:00Z");
  EXPECT_EQ(trip["endDate"], "2025-03-23T22:59:59Z");  // through the last day
  EXPECT_EQ(trip["allDay"], true);
  EXPECT_FALSE(trip.contains("url"));

  // A default calendar chosen by setting wins over the first writable one.
  writeText(root_ / "second/displayname", "Second\n");
  writeText(root_ / "default-calendar", "Second\n");
  Json second = ok({"create-event",
                    R"({"title":"x","startDate":"tomorrow at 9am","endDate":"tomorrow at 10am"})"});
  EXPECT_EQ(second["id"].get<std::string>().rfind("second/", 0), 0u);
  EXPECT_EQ(ok({"get-event", Json{{"id", second["id"]}}.dump()})["startDate"],
            "2025-03-02T08:00:00Z");

  // Only whole event files are left behind.
  for (const auto& [path, content] : snapshot(root_))
    EXPECT_EQ(path.find("/."), std::string::npos) << path;
}

TEST_F(Chronoquill, SearchMatchesTitleNotesOrLocationInAnyCase) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"query":"STAND","startDate":"2025-03-01","endDate":"2025-04-01"})",
       {"2025-03-03T08:30:00Z Standup", "2025-03-17T10:00:00Z Standup (moved)",
        "2025-03-19T08:30:00Z Standup", "2025-03-31T07:30:00Z Standup"}},
      {R"({"query":"insurance","startDate":"2025-03-01"})", {"2025-03-05T09:00:00Z Dentist"}},
      {R"({"query":"main street","startDate":"2025-03-01"})", {"2025-03-05T09:00:00Z Dentist"}},
      {R"({"query":"example.org","startDate":"2025-03-01"})",
       {}},                                                  // urls and people are not searched
      {R"({"query":"home","startDate":"2025-03-01"})", {}},  // nor calendar names
      {R"({"query":"standup","startDate":"2025-03-01","limit":2})",
       {"2025-03-03T08:30:00Z Standup", "2025-03-17T10:00:00Z Standup (moved)"}},
      {R"({"query":"standup","calendarName":"Nowhere","startDate":"2025-03-01"})", {}},
      {R"({"query":"review","calendarName":"work","startDate":"2025-03-01"})",
       {"2025-03-06T13:00:00Z Review"}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(summary(ok({"search-events", args})), expected);
  }
}

TEST_F(Chronoquill, MissingRootIsCreatedWithOneEmptyCalendar) {
  root_ = tmp_.path() / "fresh" / "calendars";
  // Bad input creates nothing.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"create-event", R"({"title":"x"})"},
        std::vector<std::string>{"create-event", R"({"title":"x","startDate":"?","endDate":"?"})"},
        std::vector<std::string>{"get-event", "{"}, std::vector<std::string>{"nope"}}) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_EQ(run(args).exitCode, 1);
    EXPECT_FALSE(fs::exists(tmp_.path() / "fresh"));
  }
  Json calendars = ok({"list-calendars"});
  EXPECT_EQ(calendars, *parseJson(R"([{"allowsContentModifications":true,"id":"calendar",
      "isSubscribed":false,"name":"Calendar","type":"local"}])"));
  Json created =
      ok({"create-event",
          R"({"title":"first","startDate":"2025-03-02 10:00","endDate":"2025-03-02 11:00"})"});
  EXPECT_EQ(summary(ok({"list-events", "{}"})),
            std::vector<std::string>{"2025-03-02T09:00:00Z first"});
}

TEST_F(Chronoquill, UnreadableRootIsAccessDeniedWithTheRealCause) {
  // The leading sentence stays (callers match it); the rest says which folder and why,
  // instead of sending the user to a settings pane this desktop does not have.
  auto denied = [&](const fs::path& folder, const char* reason) {
    return outputLine(errorJson("Calendar access denied. The calendar folder " + folder.string() +
                                " cannot be read: " + reason));
  };
  // A root that is not a folder.
  fs::remove_all(root_);
  writeText(root_, "not a folder");
  for (const char* command : {"list-calendars", "list-events", "no-such-command"}) {
    SCOPED_TRACE(command);
    RunResult r = run({command});
    EXPECT_EQ(r.output, denied(root_, "Not a directory"));
    EXPECT_EQ(r.exitCode, 1);
  }
  // A root below a file cannot be created either.
  const fs::path below = root_ / "calendars";
  RunResult r = runChronoquill({"list-calendars"},
                               fixedEnvironment({{"CHRONOQUILL_CALENDARS", below.string()}}),
                               LocalZone::named("UTC"), kNow);
  EXPECT_EQ(r.output, denied(below, "Not a directory"));
  EXPECT_EQ(r.exitCode, 1);
  // A folder without read permission (root reads everything, so only as a user).
  if (::geteuid() != 0) {
    fs::remove(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::none);
    EXPECT_EQ(run({"list-calendars"}).output, denied(root_, "Permission denied"));
  }
}

TEST_F(Chronoquill, WritesNeverGoAheadWithoutTheFolderLock) {
  // The calendar folder disappears between the scan and the write (a sync tool removed
  // it): the lock cannot be taken, and the write must not recreate the folder on its own.
  StoreConfig config;
  config.roots = {root_};
  auto store = VdirStore::open(config, LocalZone::named("Europe/Berlin"), kNow);
  ASSERT_TRUE(store.has_value()) << store.error();
  size_t home = store->calendars().size();
  for (size_t i = 0; i < store->calendars().size(); ++i)
    if (store->calendars()[i].output.id == "home") home = i;
  ASSERT_LT(home, store->calendars().size());
  fs::rename(root_ / "home", tmp_.path() / "moved-away");
  const auto before = snapshot(tmp_.path());

  NewEvent event;
  event.title = "x";
  event.start = kNow;
  event.end = kNow + 3600;
  auto created = store->createEvent(home, event);
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().find("could not be locked"), std::string::npos) << created.error();
  EXPECT_NE(created.error().find((root_ / "home").string()), std::string::npos) << created.error();
  EXPECT_FALSE(fs::exists(root_ / "home"));
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(Chronoquill, TheStoreNeverReportsAWriteThatWouldNotReadBack) {
  // Below the command layer's checks: a text libical would cut short must not be saved
  // as something else while the caller hears "created" or "updated".
  StoreConfig config;
  config.roots = {root_};
  auto store = VdirStore::open(config, LocalZone::named("Europe/Berlin"), kNow);
  ASSERT_TRUE(store.has_value()) << store.error();
  size_t home = store->calendars().size();
  for (size_t i = 0; i < store->calendars().size(); ++i)
    if (store->calendars()[i].output.id == "home") home = i;
  ASSERT_LT(home, store->calendars().size());
  const auto before = snapshot(tmp_.path());

  NewEvent event;
  event.title = std::string("cut\0short", 9);
  event.start = kNow;
  event.end = kNow + 3600;
  auto created = store->createEvent(home, event);
  ASSERT_FALSE(created.has_value()) << *created;
  EXPECT_EQ(created.error(),
            "The event was not saved: calendar files cannot hold its title as given");

  EventChanges changes;
  changes.notes = std::string("x\0y", 3);
  auto updated = store->updateEvent("home/dentist.ics", changes);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(),
            "The event was not saved: calendar files cannot hold its notes as given");
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(Chronoquill, JavaScriptTimestampsAndLocalIsoFormsAreReadExactly) {
  // The sidecar writes dates with Date.toISOString(): milliseconds and "Z".
  Json created = ok({"create-event", R"({"title":"Sync","startDate":"2025-03-04T09:15:00.000Z",
      "endDate":"2025-03-04T10:00:00.500Z"})"});
  Json sync = ok({"get-event", Json{{"id", created["id"]}}.dump()});
  EXPECT_EQ(sync["startDate"], "2025-03-04T09:15:00Z");
  EXPECT_EQ(sync["endDate"], "2025-03-04T10:00:00Z");

  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"list-events",
        R"({"startDate":"2025-03-05T08:59:59.999Z","endDate":"2025-03-05T09:00:01.000Z"})"},
       {"2025-03-05T09:00:00Z Dentist"}},
      {{"list-events", R"({"startDate":"2025-03-04T00:00:00.000+01:00",
          "endDate":"2025-03-05T00:00:00.000+01:00"})"},
       {"2025-03-04T09:15:00Z Sync"}},
      {{"search-events",
        R"({"query":"dentist","startDate":"2025-03-05T00:00:00.000Z","endDate":"2025-03-06T00:00:00.000Z"})"},
       {"2025-03-05T09:00:00Z Dentist"}},
      // Without a zone and without seconds: the local wall clock (Berlin, +01:00).
      {{"list-events", R"({"startDate":"2025-03-05T10:30","endDate":"2025-03-05T11:00"})"},
       {"2025-03-05T09:00:00Z Dentist"}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(summary(ok(args)), expected);
  }
}

TEST_F(Chronoquill, NamesAndSearchIgnoreCaseInEveryScript) {
  writeText(root_ / "buero/displayname", "Büro\n");
  writeText(root_ / "buero/workshop.ics",
            ics("BEGIN:VEVENT\r\nUID:workshop\r\nDTSTART:20250304T090000Z\r\n"
                "DTEND:20250304T100000Z\r\nSUMMARY:Émoji-Workshop\r\n"
                "LOCATION:ΣΟΦΙΑ Hall\r\nEND:VEVENT\r\n"));
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"list-events", R"({"calendarName":"BÜRO","startDate":"2025-03-01"})"},
       {"2025-03-04T09:00:00Z Émoji-Workshop"}},
      {{"search-events", R"({"query":"émoji","startDate":"2025-03-01"})"},
       {"2025-03-04T09:00:00Z Émoji-Workshop"}},
      {{"search-events", R"({"query":"σοφια hall","startDate":"2025-03-01"})"},
       {"2025-03-04T09:00:00Z Émoji-Workshop"}},
      {{"search-events", R"({"query":"workshop","calendarName":"büro","startDate":"2025-03-01"})"},
       {"2025-03-04T09:00:00Z Émoji-Workshop"}},
      {{"search-events", R"({"query":"emoji","startDate":"2025-03-01"})"}, {}},  // accents count
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(summary(ok(args)), expected);
  }
  Json created = ok({"create-event", R"({"title":"x","startDate":"2025-03-02 10:00",
      "endDate":"2025-03-02 11:00","calendarName":"BÜRO"})"});
  EXPECT_EQ(created["id"].get<std::string>().rfind("buero/", 0), 0u) << created;
  // The default calendar named in the root's setting, too.
  writeText(root_ / "default-calendar", "BÜRO\n");
  Json byDefault =
      ok({"create-event", R"({"title":"y","startDate":"2025-03-02","endDate":"2025-03-02"})"});
  EXPECT_EQ(byDefault["id"].get<std::string>().rfind("buero/", 0), 0u) << byDefault;
}

TEST_F(Chronoquill, TimesTheClocksSkipFollowRfc5545AndKeepTheirText) {
  // 30 March 2025: Berlin's clocks jump from 02:00 to 03:00. 02:30 is read with the offset
  // before the gap (+01:00, so 01:30 UTC, as khal reads it) and the file says 02:30.
  Json created = ok({"create-event", R"({"title":"Gap","startDate":"2025-03-30 02:30",
      "endDate":"2025-03-30 04:00"})"});
  const std::string id = created["id"];
  Json gap = ok({"get-event", Json{{"id", id}}.dump()});
  EXPECT_EQ(gap["startDate"], "2025-03-30T01:30:00Z");
  EXPECT_EQ(gap["endDate"], "2025-03-30T02:00:00Z");
  const fs::path file = root_ / id;
  EXPECT_NE(readText(file).find("DTSTART;TZID=Europe/Berlin:20250330T023000"), std::string::npos)
      << readText(file);
  // Changing the end keeps the start as written.
  ok({"update-event", Json{{"id", id}, {"endDate", "2025-03-30 05:00"}}.dump()});
  EXPECT_NE(readText(file).find("DTSTART;TZID=Europe/Berlin:20250330T023000"), std::string::npos)
      << readText(file);
  EXPECT_EQ(ok({"get-event", Json{{"id", id}}.dump()})["startDate"], "2025-03-30T01:30:00Z");

  // Files other programs wrote, and a series whose slot falls into the gap, read alike.
  writeText(root_ / "home/nightly.ics",
            ics("BEGIN:VEVENT\r\nUID:nightly\r\nDTSTART;TZID=Europe/Berlin:20250329T023000\r\n"
                "DTEND;TZID=Europe/Berlin:20250329T024500\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                "SUMMARY:Nightly\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(
      summary(ok({"search-events", R"({"query":"nightly","startDate":"2025-03-29"})"})),
      (std::vector<std::string>{"2025-03-29T01:30:00Z Nightly", "2025-03-30T01:30:00Z Nightly",
                                "2025-03-31T00:30:00Z Nightly"}));

  // 26 October: Berlin's clocks pass 02:00-03:00 twice. An instant in the first pass
  // cannot be written as Berlin's 02:30 (read as the second pass), so it stays exact.
  Json first = ok({"create-event", R"({"title":"First pass","startDate":"2025-10-26T00:30:00Z",
      "endDate":"2025-10-26T01:30:00Z"})"});
  Json got = ok({"get-event", Json{{"id", first["id"]}}.dump()});
  EXPECT_EQ(got["startDate"], "2025-10-26T00:30:00Z");
  EXPECT_EQ(got["endDate"], "2025-10-26T01:30:00Z");
}

TEST_F(Chronoquill, DatesAtTheEdgesOfTheStorableYearsReadBack) {
  for (
      const char* args : {
          R"({"title":"late","startDate":"3000-06-01 10:00","endDate":"3000-06-01 11:00"})",
          R"({"title":"last day","startDate":"3000-12-30","endDate":"3000-12-30","allDay":true})",
          R"({"title":"early","startDate":"0001-06-01T10:00:00Z","endDate":"0001-06-01T11:00:00Z"})",
      }) {
    SCOPED_TRACE(args);
    Json created = ok({"create-event", args});
    Json got = ok({"get-event", Json{{"id", created["id"]}}.dump()});
    Json wanted = *parseJson(args);
    EXPECT_EQ(got["title"], wanted["title"]);
    EXPECT_EQ(ok({"delete-event", Json{{"id", created["id"]}}.dump()})["message"], "Event deleted");
  }
}

TEST_F(Chronoquill, ListingsReachTheEndOfTheStorableYears) {
  Json late =
      ok({"create-event",
          R"({"title":"late","startDate":"3000-12-30 10:00","endDate":"3000-12-30 11:00"})"});
  const std::string range = R"("startDate":"2025-03-01","endDate":"3001-01-01T00:00:00Z")";
  Json listed = ok({"list-events", "{" + range + R"(,"limit":0})"});
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front()["title"], month().front()["title"]);
  EXPECT_EQ(listed.back()["title"], "late");
  Json found = ok({"search-events", "{" + range + R"(,"query":"LATE"})"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], late["id"]);
  // A default end stops at the end of those years.
  EXPECT_EQ(ok({"list-events", R"({"startDate":"3000-12-20"})"}).size(), 1u);
}

TEST_F(Chronoquill, TextsKeepTheirLineBreaksAndCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"one\ntwo", "one\ntwo"},
      {"one\r\ntwo\rthree", "one\ntwo\nthree"},  // the format has one line break
      {"tab\there; semi, comma \\ backslash", "tab\there; semi, comma \\ backslash"},
      {"ünïcödé 😀 \u2028 end", "ünïcödé 😀 \u2028 end"},
      {"control \x01 and DEL \x7f", "control \x01 and DEL \x7f"},
  };
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(Json(given).dump());
    Json args = {{"title", given},
                 {"notes", given},
                 {"location", given},
                 {"startDate", "2025-03-02"},
                 {"endDate", "2025-03-02"}};
    Json created = ok({"create-event", args.dump()});
    Json got = ok({"get-event", Json{{"id", created["id"]}}.dump()});
    EXPECT_EQ(got["title"], kept);
    EXPECT_EQ(got["notes"], kept);
    EXPECT_EQ(got["location"], kept);
    ok({"update-event", Json{{"id", created["id"]}, {"notes", "x" + given}}.dump()});
    EXPECT_EQ(ok({"get-event", Json{{"id", created["id"]}}.dump()})["notes"], "x" + kept);
  }
}

TEST_F(Chronoquill, SeriesPlainIdNamesItsFirstRemainingOccurrence) {
  // The stand-up's slots: 3 March, 5 March (excluded in the file), 17 March (moved to
  // 11:00), 19 March, 31 March. With 3 March deleted the series begins with the moved one.
  ok({"delete-event", R"({"id":"home/standup.ics#20250303T083000Z"})"});
  Json first = ok({"get-event", R"({"id":"home/standup.ics"})"});
  EXPECT_EQ(first["id"], "home/standup.ics#20250317T083000Z");
  EXPECT_EQ(first["startDate"], "2025-03-17T10:00:00Z");
  EXPECT_EQ(first["title"], "Standup (moved)");
  ok({"delete-event", R"({"id":"home/standup.ics#20250317T083000Z"})"});
  Json updated = ok({"update-event", R"({"id":"home/standup.ics","title":"Kick-off"})"});
  EXPECT_EQ(updated["id"], "home/standup.ics");
  EXPECT_EQ(
      summary(ok({"search-events", R"({"query":"","startDate":"2025-03-01",
      "endDate":"2025-04-01","calendarName":"home"})"})),
      (std::vector<std::string>{"2025-03-05T09:00:00Z Dentist", "2025-03-09T23:00:00Z Holiday",
                                "2025-03-12T17:00:00Z Concert", "2025-03-19T08:30:00Z Kick-off",
                                "2025-03-31T07:30:00Z Standup"}));
  // Delete by the plain id takes the first remaining one each time, until none is left.
  ok({"delete-event", R"({"id":"home/standup.ics"})"});
  EXPECT_EQ(ok({"get-event", R"({"id":"home/standup.ics"})"})["startDate"], "2025-03-31T07:30:00Z");
  ok({"delete-event", R"({"id":"home/standup.ics"})"});
  EXPECT_EQ(run({"get-event", R"({"id":"home/standup.ics"})"}).output,
            outputLine(errorJson("Event not found")));
}

TEST_F(Chronoquill, NewEventsCarryTheZoneForTheirOwnYears) {
  Json created = ok({"create-event", R"({"title":"Planning","startDate":"2025-06-04 14:00",
      "endDate":"2025-06-04 15:00"})"});
  const fs::path file = root_ / created["id"].get<std::string>();
  auto observances = [&](const std::string& text) {
    // The onsets written in the file's VTIMEZONE, "yyyy" each.
    std::vector<std::string> years;
    size_t begin = text.find("BEGIN:VTIMEZONE");
    size_t end = text.find("END:VTIMEZONE");
    for (size_t at = text.find("\nDTSTART:", begin); at != std::string::npos && at < end;
         at = text.find("\nDTSTART:", at + 1))
      years.push_back(text.substr(at + 9, 4));
    return years;
  };
  std::string text = readText(file);
  EXPECT_LT(text.size(), 1500u) << text;
  EXPECT_NE(text.find("TZID:Europe/Berlin"), std::string::npos) << text;
  EXPECT_EQ(observances(text), (std::vector<std::string>{"2024", "2025", "2025"})) << text;
  // Moved to another year, the file's zone follows.
  ok({"update-event",
      Json{
          {"id", created["id"]}, {"startDate", "2027-07-01 09:00"}, {"endDate", "2027-07-01 10:00"}}
          .dump()});
  text = readText(file);
  EXPECT_EQ(observances(text), (std::vector<std::string>{"2026", "2027", "2027"})) << text;
  EXPECT_EQ(ok({"get-event", Json{{"id", created["id"]}}.dump()})["startDate"],
            "2027-07-01T07:00:00Z");

  // A series written without VTIMEZONE gets one without end; a VTIMEZONE another program
  // wrote is left as it is (written here as libical orders a rule's parts).
  ok({"update-event", R"({"id":"home/standup.ics#20250319T083000Z","title":"Retro"})"});
  text = readText(root_ / "home/standup.ics");
  EXPECT_NE(text.find("TZID:Europe/Berlin"), std::string::npos) << text;
  EXPECT_NE(text.find("RRULE:FREQ=YEARLY"), std::string::npos) << text;
  const std::string theirs =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
      "END:VTIMEZONE\r\n";
  writeText(
      root_ / "home/theirs.ics",
      ics(theirs + "BEGIN:VEVENT\r\nUID:theirs\r\nDTSTART;TZID=Europe/Berlin:20250307T100000\r\n"
                   "DTEND;TZID=Europe/Berlin:20250307T110000\r\nSUMMARY:Theirs\r\n"
                   "END:VEVENT\r\n"));
  ok({"update-event", R"({"id":"home/theirs.ics","startDate":"2026-03-07 10:00",
      "endDate":"2026-03-07 11:00"})"});
  text = readText(root_ / "home/theirs.ics");
  EXPECT_NE(text.find(theirs), std::string::npos) << text;
  EXPECT_EQ(text.find("X-LIC-LOCATION"), std::string::npos) << text;
}

// ---- the real program ---------------------------------------------------------------

std::vector<std::string> childEnv(const fs::path& root, const char* tz) {
  return {"CHRONOQUILL_CALENDARS=" + root.string(), std::string("TZ=") + tz, "HOME=/nonexistent"};
}

TEST_F(Chronoquill, ProgramPrintsOneLineAndExitStatus) {
  ChildResult usage = testing::runProgram(CHRONOQUILL_PATH, {}, childEnv(root_, "UTC"));
  EXPECT_EQ(usage.out, "{\"error\":\"Usage: chronoquill <command> [json-args]\"}\n");
  EXPECT_EQ(usage.exitCode, 1);

  // The local zone comes from TZ: a date-only start is local midnight there.
  ChildResult created = testing::runProgram(
      CHRONOQUILL_PATH,
      {"create-event", R"({"title":"NY","startDate":"2025-03-02","endDate":"2025-03-02 01:00"})",
       "ignored"},
      childEnv(root_, "America/New_York"));
  ASSERT_EQ(created.exitCode, 0) << created.out;
  auto id = (*parseJson(created.out))["id"].get<std::string>();
  ChildResult got = testing::runProgram(CHRONOQUILL_PATH, {"get-event", Json{{"id", id}}.dump()},
                                        childEnv(root_, "Asia/Tokyo"));
  ASSERT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ((*parseJson(got.out))["startDate"], "2025-03-02T05:00:00Z");
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);
}

TEST_F(Chronoquill, ConcurrentProgramsEachLandTheirChange) {
  // Six processes each remove a different occurrence of one series at the same time;
  // the folder lock makes every read-modify-write see the others' results.
  writeText(
      root_ / "home/weekly.ics",
      ics("BEGIN:VEVENT\r\nUID:weekly\r\nDTSTART:20250407T083000Z\r\nDTEND:20250407T090000Z\r\n"
          "RRULE:FREQ=WEEKLY;COUNT=10\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n"));
  std::vector<std::string> ids;
  Json listed = ok(
      {"search-events", R"({"query":"weekly","startDate":"2025-04-01","endDate":"2025-07-01"})"});
  ASSERT_EQ(listed.size(), 10u);
  for (int i = 0; i < 6; ++i) ids.push_back(listed[i]["id"]);
  std::vector<std::thread> threads;
  std::vector<ChildResult> results(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = testing::runProgram(
          CHRONOQUILL_PATH, {"delete-event", Json{{"id", ids[i]}}.dump()}, childEnv(root_, "UTC"));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exitCode, 0) << r.out;
  Json left = ok(
      {"search-events", R"({"query":"weekly","startDate":"2025-04-01","endDate":"2025-07-01"})"});
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0]["id"], listed[6]["id"]);
}

}  // namespace
}  // namespace quibex::calendar
