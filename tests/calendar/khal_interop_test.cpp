// Interoperability with khal (Debian's khal package): an event chronoquill writes is listed
// by khal, and an event khal writes is returned by chronoquill, over one vdir.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "test_support.h"

namespace quibex::calendar {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::TempDir;
using testing::writeText;

std::optional<std::string> findKhal() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "khal";
    if (fs::exists(p)) return p.string();
  }
  return std::nullopt;
}

class KhalInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    khal_ = findKhal();
    if (!khal_) GTEST_SKIP() << "khal is not installed";
    root_ = tmp_.path() / "calendars";
    writeText(root_ / "personal/displayname", "Personal\n");
    config_ = tmp_.path() / "khal.conf";
    writeText(config_, "[calendars]\n[[personal]]\npath = " + (root_ / "personal").string() +
                           "\n\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                           "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                           "longdatetimeformat = %Y-%m-%d %H:%M\n"
                           "local_timezone = Europe/Berlin\ndefault_timezone = Europe/Berlin\n"
                           "\n[default]\ndefault_calendar = personal\n\n[sqlite]\npath = " +
                           (tmp_.path() / "khal.db").string() + "\n");
  }

  std::vector<std::string> env() const {
    return {"CHRONOQUILL_CALENDARS=" + root_.string(),
            "TZ=Europe/Berlin",
            "HOME=" + tmp_.path().string(),
            "XDG_CONFIG_HOME=" + (tmp_.path() / "config").string(),
            "XDG_DATA_HOME=" + (tmp_.path() / "data").string(),
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "PATH=/usr/bin:/bin"};
  }

  ChildResult khal(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", config_.string()});
    return testing::runProgram(*khal_, args, env());
  }

  ChildResult chronoquill(std::vector<std::string> args) {
    return testing::runProgram(CHRONOQUILL_PATH, args, env());
  }

  TempDir tmp_;
  std::optional<std::string> khal_;
  fs::path root_;
  fs::path config_;
};

TEST_F(KhalInterop, KhalListsWhatChronoquillCreated) {
  ChildResult created =
      chronoquill({"create-event", R"({"title":"Quarterly planning","startDate":"2025-03-04 14:00",
         "endDate":"2025-03-04 15:30","location":"Room 7","alarmMinutesBefore":10})"});
  ASSERT_EQ(created.exitCode, 0) << created.out;
  ChildResult allDay = chronoquill(
      {"create-event",
       R"({"title":"Company holiday","startDate":"2025-03-07","endDate":"2025-03-07","allDay":true})"});
  ASSERT_EQ(allDay.exitCode, 0) << allDay.out;

  ChildResult listed =
      khal({"list", "--format", "{start} {end} {title} [{location}]", "2025-03-01", "10d"});
  ASSERT_EQ(listed.exitCode, 0) << listed.out;
  EXPECT_NE(listed.out.find("2025-03-04 14:00 2025-03-04 15:30 Quarterly planning [Room 7]"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("2025-03-07 2025-03-07 Company holiday"), std::string::npos)
      << listed.out;
}

TEST_F(KhalInterop, KhalReadsTimesFromJavaScriptAndTimesTheClocksSkip) {
  struct Case {
    const char* args;
    const char* khalLine;  // start, end and title as khal lists them in Berlin time
  };
  const Case cases[] = {
      // The sidecar's Date.toISOString(): milliseconds and "Z".
      {R"({"title":"Sync","startDate":"2025-03-05T12:00:00.000Z","endDate":"2025-03-05T13:30:00.000Z"})",
       "2025-03-05 13:00 2025-03-05 14:30 Sync"},
      // 02:30 does not exist on 30 March in Berlin: both read it with the offset before the
      // gap, 01:30 UTC, which the clocks show as 03:30.
      {R"({"title":"Gap","startDate":"2025-03-30 02:30","endDate":"2025-03-30 04:00"})",
       "2025-03-30 03:30 2025-03-30 04:00 Gap"},
      // Summer time, from the VTIMEZONE cut to the event's years.
      {R"({"title":"Summer","startDate":"2025-07-01T10:00","endDate":"2025-07-01T11:00"})",
       "2025-07-01 10:00 2025-07-01 11:00 Summer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ChildResult created = chronoquill({"create-event", c.args});
    ASSERT_EQ(created.exitCode, 0) << created.out;
  }
  ChildResult listed = khal({"list", "--format", "{start} {end} {title}", "2025-03-01", "150d"});
  ASSERT_EQ(listed.exitCode, 0) << listed.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_NE(listed.out.find(c.khalLine), std::string::npos) << listed.out;
  }
  // And chronoquill reads the gap event as khal does.
  ChildResult ours = chronoquill(
      {"search-events", R"({"query":"gap","startDate":"2025-03-29","endDate":"2025-04-01"})"});
  ASSERT_EQ(ours.exitCode, 0) << ours.out;
  auto events = parseJson(ours.out);
  ASSERT_TRUE(events.has_value() && events->size() == 1) << ours.out;
  EXPECT_EQ((*events)[0]["startDate"], "2025-03-30T01:30:00Z");
}

TEST_F(KhalInterop, ChronoquillReturnsWhatKhalCreated) {
  ChildResult made = khal({"new", "-a", "personal", "-l", "Library", "2025-03-05", "09:15", "10:00",
                           "Book club", "::", "Chapter three"});
  ASSERT_EQ(made.exitCode, 0) << made.out;
  ChildResult weekly =
      khal({"new", "-a", "personal", "-r", "weekly", "2025-03-03", "18:00", "19:00", "Choir"});
  ASSERT_EQ(weekly.exitCode, 0) << weekly.out;

  ChildResult listed =
      chronoquill({"list-events", R"({"startDate":"2025-03-01","endDate":"2025-03-15"})"});
  ASSERT_EQ(listed.exitCode, 0) << listed.out;
  auto events = parseJson(listed.out);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> got;
  for (const auto& e : *events) {
    got.push_back(e["startDate"].get<std::string>() + " " + e["endDate"].get<std::string>() + " " +
                  e["title"].get<std::string>() + " " + e.value("location", "-") + " " +
                  e.value("notes", "-") + " " + e.value("recurrenceRule", "-"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2025-03-03T17:00:00Z 2025-03-03T18:00:00Z Choir - - FREQ=WEEKLY",
                     "2025-03-05T08:15:00Z 2025-03-05T09:00:00Z Book club Library Chapter three -",
                     "2025-03-10T17:00:00Z 2025-03-10T18:00:00Z Choir - - FREQ=WEEKLY",
                 }));

  // Removing one occurrence from chronoquill leaves khal's series with an exception.
  const std::string secondChoir = (*events)[2]["id"];
  ChildResult removed = chronoquill({"delete-event", Json{{"id", secondChoir}}.dump()});
  ASSERT_EQ(removed.exitCode, 0) << removed.out;
  ChildResult khalList = khal({"list", "--format", "{start} {title}", "2025-03-01", "20d"});
  ASSERT_EQ(khalList.exitCode, 0) << khalList.out;
  EXPECT_NE(khalList.out.find("2025-03-03 18:00 Choir"), std::string::npos) << khalList.out;
  EXPECT_EQ(khalList.out.find("2025-03-10 18:00 Choir"), std::string::npos) << khalList.out;
  EXPECT_NE(khalList.out.find("2025-03-17 18:00 Choir"), std::string::npos) << khalList.out;
}

}  // namespace
}  // namespace quibex::calendar
