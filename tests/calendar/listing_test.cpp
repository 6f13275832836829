// The listing's fast path: the reader thread, and the quick look that drops files outside
// the range before they are parsed (a wrong answer there would hide an event silently).
#include "calendar/listing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "test_support.h"

namespace quibex::calendar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeText;

std::string eventText(const std::string& day) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + day + "\r\nDTSTART:" + day +
         "T100000Z\r\nDTEND:" + day + "T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

constexpr std::int64_t kMarch1 = 1740787200;  // 2025-03-01T00:00:00Z
constexpr std::int64_t kApril1 = 1743465600;  // 2025-04-01T00:00:00Z

TEST(Listing, HandsOverEveryEventFileThatMayBeInRange) {
  TempDir tmp;
  writeText(tmp.path() / "a/one.ics", eventText("20250302"));
  writeText(tmp.path() / "a/two.ics", eventText("20250315"));
  writeText(tmp.path() / "a/old.ics", eventText("20200101"));  // far outside: dropped unparsed
  writeText(tmp.path() / "a/.hidden.ics", eventText("20250303"));
  writeText(tmp.path() / "a/displayname", "A\n");
  writeText(tmp.path() / "a/notes.txt", eventText("20250304"));
  writeText(tmp.path() / "b/three.ics", eventText("20250320"));
  // A FIFO named like an event file must not stall the listing.
  ASSERT_EQ(::mkfifo((tmp.path() / "b/pipe.ics").c_str(), 0600), 0);

  std::map<std::string, std::size_t> got;
  readEventFiles({{7, tmp.path() / "a"}, {9, tmp.path() / "b"}, {11, tmp.path() / "missing"}},
                 kMarch1, kApril1, [&](ListedFile& f) {
                   if (!f.text.empty()) got[f.name] = f.calendar;
                 });
  EXPECT_EQ(got,
            (std::map<std::string, std::size_t>{{"one.ics", 7}, {"two.ics", 7}, {"three.ics", 9}}));
}

TEST(Listing, AFailureWhileParsingEndsTheReaderAndReachesTheCaller) {
  // Parsing runs on the calling thread while the helper still reads. When parsing throws,
  // the helper must be stopped and joined, not left running (std::terminate).
  TempDir tmp;
  for (int i = 0; i < 400; ++i)
    writeText(tmp.path() / "cal" / ("e" + std::to_string(i) + ".ics"), eventText("20250310"));
  int seen = 0;
  EXPECT_THROW(readEventFiles({{0, tmp.path() / "cal"}}, kMarch1, kApril1,
                              [&](ListedFile&) {
                                if (++seen == 3) throw std::runtime_error("parse failed");
                              }),
               std::runtime_error);
  EXPECT_EQ(seen, 3);
}

TEST(Listing, TheQuickLookDropsOnlyWhatCertainlyLiesOutside) {
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  const std::string tail = "END:VCALENDAR\r\n";
  auto event = [&](const std::string& lines) {
    return head + "BEGIN:VEVENT\r\nUID:x\r\n" + lines + "END:VEVENT\r\n" + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    bool outside;
  };
  const Case cases[] = {
      {"before the range", event("DTSTART:20250101T100000Z\r\nDTEND:20250101T110000Z\r\n"), true},
      {"after the range", event("DTSTART;TZID=Europe/Berlin:20250601T100000\r\n"), true},
      {"inside", event("DTSTART:20250310T100000Z\r\n"), false},
      {"begun before, ending inside",
       event("DTSTART:20250101T100000Z\r\nDTEND:20250310T110000Z\r\n"), false},
      {"a rule may repeat into the range",
       event("DTSTART:20200101T100000Z\r\nRRULE:FREQ=DAILY\r\n"), false},
      {"extra dates may lie in the range", event("DTSTART:20200101T100000Z\r\nRDATE:20250310\r\n"),
       false},
      {"a duration is not read here", event("DTSTART:20250101T100000Z\r\nDURATION:P100D\r\n"),
       false},
      {"an override", event("RECURRENCE-ID:20200101T100000Z\r\nDTSTART:20200101T100000Z\r\n"),
       false},
      {"two events", event("DTSTART:20200101T100000Z\r\n") + event("DTSTART:20250310T100000Z\r\n"),
       false},
      {"a folded start line", event("DTSTART;TZID=Europe/\r\n Berlin:20200101T100000\r\n"), false},
      {"a start folded inside its value", event("DTSTART:2020\r\n 0101T100000\r\n"), false},
      {"a property name in lower case", event("dtstart:20200101T100000Z\r\n"), false},
      {"a zone's own starts do not count",
       head +
           "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
           "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nDTSTART:20250310T100000Z\r\n"
           "END:VEVENT\r\n" +
           tail,
       false},
      {"no start at all", event("SUMMARY:x\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clearlyOutside(c.text, "20250227", "20250403"), c.outside);
  }
}

}  // namespace
}  // namespace quibex::calendar
