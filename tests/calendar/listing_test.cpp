// The listing's fast path: the reader thread, and the quick look that drops files outside
// the range before they are parsed (a wrong answer there would hide an event silently).
#include "calendar/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "test_support.h"

namespace quibex::calendar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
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
      {"a zone's rules before the event do not make it repeat",
       head +
           "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
           "BEGIN:VEVENT\r\nDTSTART;TZID=X:20200101T100000\r\nEND:VEVENT\r\n" +
           tail,
       true},
      {"a zone written after the event is not looked into",
       head +
           "BEGIN:VEVENT\r\nDTSTART:20200101T100000Z\r\nEND:VEVENT\r\nBEGIN:VTIMEZONE\r\n"
           "RRULE:FREQ=YEARLY\r\nEND:VTIMEZONE\r\n" +
           tail,
       false},
      {"no start at all", event("SUMMARY:x\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clearlyOutside(c.text, "20250227", "20250403"), c.outside);
  }
}

// ---- the index kept between listings --------------------------------------------------

constexpr std::int64_t kSettleNs = 30'000'000;  // 30 ms instead of seconds, for the tests

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FileStamp stampOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return FileStamp::of(st);
}

// Polls the clock until every file of `folder` was last changed longer ago than the
// settling time, so that a listing keeps them all in its index.
void waitUntilSettled(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool settled = true;
    for (const auto& e : fs::directory_iterator(folder)) {
      FileStamp s = stampOf(e.path());
      if (std::max(s.changedNs, s.modifiedNs) >= nowNs() - kSettleNs - 1'000'000) settled = false;
    }
    if (settled) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock does not move";
  }
}

// The names a listing of March hands over, each with its text.
std::map<std::string, std::string> listedInMarch(const fs::path& folder,
                                                 const std::optional<IndexPlace>& index) {
  std::map<std::string, std::string> got;
  readEventFiles(
      {{0, folder}}, kMarch1, kApril1, [&](ListedFile& f) { got[f.name] = f.text; }, index);
  return got;
}

// Rewrites a file in place (same inode), then puts its modification time back.
void rewriteKeepingTime(const fs::path& file, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::resize_file(file, text.size());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class ListingIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    cal_ = tmp_.path() / ("cal" + std::to_string(++round_));
    writeText(cal_ / "inside.ics", eventText("20250310"));
    writeText(cal_ / "old.ics", eventText("20200101"));
    writeText(cal_ / "later.ics", eventText("20260101"));
    writeText(cal_ / "weekly.ics",
              "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:w\r\n"
              "DTSTART:20200101T100000Z\r\nRRULE:FREQ=WEEKLY\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
    place_ = IndexPlace{tmp_.path() / "index", kSettleNs};
    waitUntilSettled(cal_);
    // The first listing learns the folder; the second works from what it learnt.
    ASSERT_EQ(listedInMarch(cal_, place_), listedInMarch(cal_, std::nullopt));
    FolderIndex index = FolderIndex::load(place_, cal_);
    const FolderIndex::Entry* old = index.find("old.ics", stampOf(cal_ / "old.ics"));
    ASSERT_NE(old, nullptr) << "the index was not kept";
    ASSERT_TRUE(old->days.has_value());
    EXPECT_EQ(old->days->first, 20200101);
    const FolderIndex::Entry* weekly = index.find("weekly.ics", stampOf(cal_ / "weekly.ics"));
    ASSERT_NE(weekly, nullptr);
    EXPECT_FALSE(weekly->days.has_value());  // a series is parsed for every range
  }

  // The indexed listing, checked against a listing that reads every file.
  void expectSameAnswer(const std::set<std::string>& expectedNames) {
    auto fresh = listedInMarch(cal_, std::nullopt);
    std::set<std::string> names;
    for (const auto& [name, text] : fresh) names.insert(name);
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(listedInMarch(cal_, place_), fresh);
    EXPECT_EQ(listedInMarch(cal_, place_), fresh);  // and once more, from the updated index
  }

  TempDir tmp_;
  int round_ = 0;
  fs::path cal_;
  IndexPlace place_;
};

TEST_F(ListingIndex, AWarmIndexSparesTheFilesOutsideAndListsTheSame) {
  expectSameAnswer({"inside.ics", "weekly.ics"});
}

TEST_F(ListingIndex, ChangesBehindTheIndexesBackAreSeen) {
  const std::string moved = eventText("20250320");  // the same size as old.ics
  ASSERT_EQ(moved.size(), eventText("20200101").size());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::set<std::string> listed;
  };
  const Case cases[] = {
      {"edited in place to the same size, its time put back",
       [&](const fs::path& cal) { rewriteKeepingTime(cal / "old.ics", moved); },
       {"inside.ics", "old.ics", "weekly.ics"}},
      {"touched: a new time, the same bytes",
       [](const fs::path& cal) {
         ASSERT_EQ(::utimensat(AT_FDCWD, (cal / "later.ics").c_str(), nullptr, 0), 0);
       },
       {"inside.ics", "weekly.ics"}},
      {"replaced by rename",
       [&](const fs::path& cal) {
         writeText(cal / "new.tmp", moved);
         fs::rename(cal / "new.tmp", cal / "later.ics");
       },
       {"inside.ics", "later.ics", "weekly.ics"}},
      {"a repeat added to an old event",
       [](const fs::path& cal) {
         writeText(cal / "old.ics",
                   "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:o\r\n"
                   "DTSTART:20200101T100000Z\r\nRRULE:FREQ=DAILY\r\n"
                   "END:VEVENT\r\nEND:VCALENDAR\r\n");
       },
       {"inside.ics", "old.ics", "weekly.ics"}},
      {"an old event damaged in place, its time put back: handed on for the parser to judge",
       [&](const fs::path& cal) {
         rewriteKeepingTime(cal / "old.ics", std::string(moved.size(), '#'));
       },
       {"inside.ics", "old.ics", "weekly.ics"}},
      {"removed", [](const fs::path& cal) { fs::remove(cal / "inside.ics"); }, {"weekly.ics"}},
      {"added",
       [](const fs::path& cal) { writeText(cal / "added.ics", eventText("20250301")); },
       {"added.ics", "inside.ics", "weekly.ics"}},
      {"moved out of the range, in place, its time put back",
       [](const fs::path& cal) { rewriteKeepingTime(cal / "inside.ics", eventText("20240310")); },
       {"weekly.ics"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh folder and a warm index for each case
    if (HasFatalFailure()) return;
    c.change(cal_);
    expectSameAnswer(c.listed);
  }
}

TEST_F(ListingIndex, ADamagedOrForeignIndexIsIgnoredAndRebuilt) {
  const fs::path file = FolderIndex::fileFor(place_.folder, cal_);
  const std::string good = readText(file);
  // Another folder's index, whose entries carry the same names.
  const fs::path other = tmp_.path() / "other";
  writeText(other / "old.ics", eventText("20250315"));
  writeText(other / "inside.ics", eventText("20200101"));
  waitUntilSettled(other);
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"cut short", [&] { writeText(file, good.substr(0, good.size() / 2)); }},
      {"empty", [&] { writeText(file, ""); }},
      {"one byte changed",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x10);
         writeText(file, bad);
       }},
      {"not an index at all", [&] { writeText(file, "BEGIN:VCALENDAR\r\n"); }},
      {"a longer one", [&] { writeText(file, good + good); }},
      {"another folder's index under this folder's name",
       [&] {
         listedInMarch(other, place_);
         fs::copy_file(FolderIndex::fileFor(place_.folder, other), file,
                       fs::copy_options::overwrite_existing);
       }},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directories(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    expectSameAnswer({"inside.ics", "weekly.ics"});
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
      fs::remove_all(file);
      listedInMarch(cal_, place_);
    }
    EXPECT_NE(FolderIndex::load(place_, cal_).find("old.ics", stampOf(cal_ / "old.ics")), nullptr)
        << "not rebuilt";
  }
}

TEST_F(ListingIndex, FilesChangedWithinTheSettlingTimeAreNotKept) {
  // A listing that judges with an hour of settling keeps nothing changed this hour...
  writeText(cal_ / "fresh.ics", eventText("20200101"));
  const IndexPlace slow{place_.folder, 3600'000'000'000};
  EXPECT_EQ(listedInMarch(cal_, slow), listedInMarch(cal_, std::nullopt));
  // ...so once the file has settled by the short measure, the index still does not know it.
  waitUntilSettled(cal_);
  FolderIndex index = FolderIndex::load(place_, cal_);
  EXPECT_EQ(index.find("fresh.ics", stampOf(cal_ / "fresh.ics")), nullptr);
  EXPECT_EQ(index.find("old.ics", stampOf(cal_ / "old.ics")), nullptr);
}

// What one listing keeps is exactly what the next one loads: entries kept as loaded, new
// and changed ones, the last word for a name kept twice, and nothing for a file not kept.
TEST_F(ListingIndex, SavesWhatWasKeptAndNothingElse) {
  const FileStamp inside = stampOf(cal_ / "inside.ics"), later = stampOf(cal_ / "later.ics"),
                  old = stampOf(cal_ / "old.ics");
  FileStamp moved = old;
  moved.size += 1;
  {
    FolderIndex index = FolderIndex::load(place_, cal_);
    const FolderIndex::Entry* known = index.find("inside.ics", inside);
    ASSERT_NE(known, nullptr);
    index.keep("inside.ics", *known);                                   // as loaded
    index.keep("later.ics", FolderIndex::Entry{later, DaySpan{1, 2}});  // changed, then
    index.keep("later.ics", *index.find("later.ics", later));           // back as loaded
    index.keep("old.ics", *index.find("old.ics", old));                 // as loaded, then
    index.keep("old.ics", FolderIndex::Entry{moved, DaySpan{3, 4}});    // changed
    index.keep("new.ics", FolderIndex::Entry{old, std::nullopt});       // new
    index.save();                                                       // weekly.ics was not kept
  }
  FolderIndex index = FolderIndex::load(place_, cal_);
  EXPECT_NE(index.find("inside.ics", inside), nullptr);
  ASSERT_NE(index.find("later.ics", later), nullptr);
  EXPECT_EQ(index.find("later.ics", later)->days->first, 20260101);
  EXPECT_EQ(index.find("old.ics", old), nullptr);
  ASSERT_NE(index.find("old.ics", moved), nullptr);
  EXPECT_EQ(index.find("old.ics", moved)->days->last, 4);
  ASSERT_NE(index.find("new.ics", old), nullptr);
  EXPECT_FALSE(index.find("new.ics", old)->days);
  EXPECT_EQ(index.find("weekly.ics", stampOf(cal_ / "weekly.ics")), nullptr);
}

}  // namespace
}  // namespace quibex::calendar
