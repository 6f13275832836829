#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/durable_file.h"
#include "logs/log_manager.h"
#include "logs/raw_log_reader.h"
#include "sidecar/line_buffer.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

// Every line starts with this 27-byte prefix, so sizes in the tests are exact.
constexpr std::string_view kStamp = "[2025-01-31T09:15:02.123Z] ";
SystemTime fixedTime() { return *parseIso8601("2025-01-31T09:15:02.123Z"); }
const std::string kMarker = "[LOG ROTATED \xE2\x80\x94 older entries in app.log.1]\n";

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-logs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  LogSettings settings(std::uint64_t max, std::uint64_t keep, std::uint64_t cap, int count) {
    return LogSettings{dir_ / "logs", max, keep, cap, count};
  }
  std::string read(const std::string& name) {
    return readFile(dir_ / "logs" / name).value_or("<missing>");
  }
  bool exists(const std::string& name) { return fs::exists(dir_ / "logs" / name); }

  fs::path dir_;
};

// A message whose log line is exactly `lineBytes` long (stamp and line feed included).
std::string messageFor(int index, std::size_t lineBytes) {
  std::string m = "line " + std::to_string(index) + " ";
  m.resize(lineBytes - kStamp.size() - 1, 'x');
  return m;
}

using LogManagerTest = LogDir;

TEST_F(LogManagerTest, FormatsLinesAndCreatesTheDirectory) {
  {
    LogManager logs(settings(1000, 500, 10000, 4), fixedTime);
    logs.log("hello", LogFile::app);
    logs.logRelay("from the sidecar");
    logs.log("ünïcode", LogFile::app);
  }  // destruction writes everything queued
  EXPECT_EQ(read("app.log"), std::string(kStamp) + "hello\n" + std::string(kStamp) + "ünïcode\n");
  EXPECT_EQ(read("relay.log"), std::string(kStamp) + "from the sidecar\n");
}

TEST_F(LogManagerTest, CutsOnlyWhenAWriteLeavesTheFileLargerThanTheMaximum) {
  LogManager logs(settings(127, 50, 100000, 4), fixedTime);
  std::string all;
  for (std::size_t length : {40, 40, 47}) {  // exactly maxFileSize: no cut
    std::string m = messageFor(static_cast<int>(length), length);
    logs.log(m, LogFile::app);
    all += std::string(kStamp) + m + "\n";
  }
  logs.flush();
  EXPECT_EQ(read("app.log"), all);
  EXPECT_FALSE(exists("app.log.1"));

  std::string last = std::string(kStamp) + messageFor(9, 30) + "\n";
  logs.log(messageFor(9, 30), LogFile::app);
  logs.flush();
  // The newest 50 bytes start inside the third line; the kept part starts after that
  // line's end, so it is exactly the last line, and the rest is archived.
  EXPECT_EQ(read("app.log"), kMarker + last);
  EXPECT_EQ(read("app.log.1"), all);
}

// Sizes for the no-loss property: whatever the sizes, archive ".1" followed by the file
// (markers removed) is every byte logged, in order, as long as no archive is shifted.
struct RotationCase {
  const char* name;
  std::uint64_t maxFileSize, keepSize;
  int lines;
  std::size_t lineBytes;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public LogDir, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, KeepsTheNewestWholeLinesAndArchivesTheRestInOrder) {
  const RotationCase& c = GetParam();
  std::string all;
  {
    LogManager logs(settings(c.maxFileSize, c.keepSize, 1u << 30, 4), fixedTime);
    for (int i = 0; i < c.lines; ++i) {
      std::string m = messageFor(i, c.lineBytes + (i % 7));
      logs.log(m, LogFile::app);
      all += std::string(kStamp) + m + "\n";
      if (i % 13 == 0) logs.flush();  // mix single writes with batched ones
    }
  }
  std::string file = read("app.log");
  std::string archive = exists("app.log.1") ? read("app.log.1") : "";
  ASSERT_FALSE(archive.empty());
  ASSERT_TRUE(file.starts_with(kMarker));
  // Markers of earlier cuts travel into the archive with the bytes in front of them.
  auto withoutMarkers = [](std::string text) {
    for (std::size_t at; (at = text.find(kMarker)) != std::string::npos;)
      text.erase(at, kMarker.size());
    return text;
  };
  std::string kept = file.substr(kMarker.size());
  EXPECT_EQ(kept.find("[LOG ROTATED"), std::string::npos);
  EXPECT_EQ(withoutMarkers(archive) + kept, all);
  EXPECT_LE(file.size(), c.maxFileSize + kMarker.size());
  // The kept part always begins at a line start.
  EXPECT_TRUE(kept.empty() || kept.starts_with("[2025"));
  EXPECT_FALSE(exists("app.log.2"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rotation,
                         ::testing::Values(RotationCase{"SmallLines", 300, 150, 200, 40},
                                           RotationCase{"KeepAlmostAll", 1000, 990, 80, 50},
                                           RotationCase{"LinesLongerThanKeep", 400, 30, 50, 60},
                                           RotationCase{"ManyCuts", 2000, 1000, 3000, 33},
                                           // the search for the kept part's first line
                                           // start reads more than once
                                           RotationCase{"LongLines", 400000, 150000, 20, 90000}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the log and its archive hold after a writer's lines, cut by cut: each line goes to
// the end of the file; a line leaving the writer's count of the file's bytes above the
// maximum cuts it, keeping the whole lines in its newest keepSize bytes behind the marker
// and appending everything before them to the archive. Lines of another writer land in the
// file without being counted. Nothing is read from the implementation.
struct ExpectedLog {
  std::uint64_t maxFileSize, keepSize;
  std::string file, archive;
  std::uint64_t counted = 0;  // this writer's idea of the file's size

  void write(const std::string& line) {
    file += line;
    counted += line.size();
    if (counted <= maxFileSize) return;
    if (file.size() > keepSize) {
      std::string_view kept = std::string_view(file).substr(file.size() - keepSize);
      kept.remove_prefix(kept.find('\n') + 1);
      archive += file.substr(0, file.size() - kept.size());
      file = kMarker + std::string(kept);
    }
    counted = file.size();  // the file is reopened at its end
  }
  void foreign(const std::string& line) { file += line; }
};

struct CutCase {
  const char* name;
  std::uint64_t maxFileSize, keepSize;
  std::vector<std::size_t> lineBytes;  // cycled through
  int lines;
  int flushEvery;  // lines queued between flushes (larger: more lines per write)
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutsAfterCuts : public LogDir, public ::testing::WithParamInterface<CutCase> {};

// After many cuts, the log and its archive hold exactly what cutting the written bytes gives,
// whether the kept part is known from memory or read back: lines of several sizes,
// non-ASCII text, lines longer than the kept part and writes of many lines at once.
TEST_P(CutsAfterCuts, KeepExactlyTheNewestWholeLines) {
  const CutCase& c = GetParam();
  ExpectedLog expected{c.maxFileSize, c.keepSize, "", ""};
  {
    LogManager logs(settings(c.maxFileSize, c.keepSize, 1u << 30, 4), fixedTime);
    for (int i = 0; i < c.lines; ++i) {
      std::size_t bytes = c.lineBytes[i % c.lineBytes.size()];
      std::string m = messageFor(i, bytes);
      // Two- to four-byte UTF-8 inside the line, so cut points fall near and inside them.
      const char* accents[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
      for (std::size_t at = 8; at + 4 < m.size(); at += 13) m.replace(at, 4, accents[at % 3]);
      logs.log(m, LogFile::app);
      expected.write(std::string(kStamp) + m + "\n");
      if ((i + 1) % c.flushEvery == 0) logs.flush();
    }
  }
  ASSERT_FALSE(expected.archive.empty()) << "no cut happened";
  EXPECT_EQ(read("app.log"), expected.file);
  EXPECT_EQ(read("app.log.1"), expected.archive);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CutsAfterCuts,
    ::testing::Values(
        CutCase{"ShortLinesOneAtATime", 4000, 2000, {40, 75, 33}, 2000, 1},
        CutCase{"ShortLinesInBatches", 4000, 2000, {40, 75, 33}, 2000, 97},
        // The newest kept bytes wrap around the end of what is held.
        CutCase{"OddSizesWrapping", 3001, 1499, {61, 118, 29, 200}, 3000, 7},
        // Lines longer than the kept part: a cut keeps nothing, or one line.
        CutCase{"LinesLongerThanKept", 5000, 700, {900, 40, 2500, 60}, 300, 3},
        // One write holds more than the kept part several times over.
        CutCase{"WritesLargerThanKept", 6000, 1000, {150, 90}, 4000, 500},
        // Keeping nearly everything: the marker alone can push the next cut to read back.
        CutCase{"KeepAlmostAll", 1000, 990, {50, 56}, 600, 5},
        CutCase{"BigLines", 400000, 150000, {90000, 30000, 1000}, 60, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A file left from before the start is not known to this writer: the first cut reads it
// back, later ones go on from memory; another writer's line in between is kept too.
TEST_F(LogManagerTest, CutsKeepBytesThisWriterDidNotWrite) {
  fs::create_directories(dir_ / "logs");
  ExpectedLog expected{3000, 1500, "", ""};
  std::string old;
  for (int i = 0; i < 100; ++i) old += "old line " + std::to_string(i) + " \xC3\xA0 from before\n";
  ASSERT_TRUE(writeFileDurably(dir_ / "logs" / "app.log", old));
  expected.file = old;
  expected.counted = old.size();
  {
    LogManager logs(settings(3000, 1500, 1u << 30, 4), fixedTime);
    for (int i = 0; i < 400; ++i) {
      std::string m = messageFor(i, 45 + i % 50);
      logs.log(m, LogFile::app);
      logs.flush();
      expected.write(std::string(kStamp) + m + "\n");
      if (i % 90 == 50) {  // a second launch hands over
        LogManager other(settings(1u << 30, 1u << 29, 1u << 30, 4), fixedTime);
        other.log("hand-over " + std::to_string(i), LogFile::app);
        other.flush();
        expected.foreign(std::string(kStamp) + "hand-over " + std::to_string(i) + "\n");
      }
    }
  }
  EXPECT_EQ(read("app.log"), expected.file);
  EXPECT_EQ(read("app.log.1"), expected.archive);
}

// A cut that stops after archiving (the state a crash there leaves) loses nothing: the log
// still holds every line and later cuts carry on from it.
TEST_F(LogManagerTest, ACutStoppedAfterArchivingLosesNothing) {
  ExpectedLog expected{2000, 1000, "", ""};
  LogManager logs(settings(2000, 1000, 1u << 30, 4), fixedTime);
  auto logLines = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string m = messageFor(i, 60 + i % 40);
      logs.log(m, LogFile::app);
      expected.write(std::string(kStamp) + m + "\n");
    }
    logs.flush();
  };
  logLines(0, 100);  // a few cuts
  // The replacement cannot be made: a folder stands where it is written.
  fs::create_directory(dir_ / "logs" / "app.log.rotating");
  std::string before = read("app.log"), archiveBefore = read("app.log.1");
  std::string next = messageFor(100, 2000);  // cuts at once, keeping nothing
  logs.log(next, LogFile::app);
  logs.flush();
  std::string all = before + std::string(kStamp) + next + "\n";
  EXPECT_EQ(read("app.log"), all);
  EXPECT_EQ(read("app.log.1"), archiveBefore + all);
  // Once it can be made again, the next cut archives the whole file once more and keeps
  // the newest lines.
  fs::remove(dir_ / "logs" / "app.log.rotating");
  expected.archive = archiveBefore + all;
  expected.file = all;
  expected.counted = all.size();
  logLines(101, 160);
  EXPECT_EQ(read("app.log"), expected.file);
  EXPECT_EQ(read("app.log.1"), expected.archive);
}

// Killed at any moment, cutting or not, a writer leaves every line it had written: the
// archive and the log, markers aside, hold an unbroken run of lines from the first, the
// log perhaps starting inside the archive's end (killed after archiving, before the new
// file took the log's place). A kill inside a write may leave half a line at the very end.
TEST_F(LogManagerTest, AWriterKilledWhileCuttingLosesNoWrittenLine) {
  auto numbers = [](std::string text, bool& wellFormed) {
    for (std::size_t at; (at = text.find(kMarker)) != std::string::npos;)
      text.erase(at, kMarker.size());
    std::vector<std::string> lines;
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
      lines.push_back(text.substr(pos, end - pos));
    std::vector<long> out;
    for (const std::string& line : lines) {
      long n = -1;
      char tail = 0;
      if (!line.starts_with(kStamp) ||
          std::sscanf(line.c_str() + kStamp.size(), "n %ld %c", &n, &tail) != 2)
        wellFormed = false;
      out.push_back(n);
    }
    return out;
  };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_ / "logs");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LogManager logs(settings(20000, 10000, 1u << 30, 4), fixedTime);
      for (long i = 0;; ++i) {
        logs.log("n " + std::to_string(i) + " " + std::string(30 + i % 70, 'x'), LogFile::app);
        if (i % 16 == 0) logs.flush();
      }
    }
    // Once it has cut at least once, at a different moment each round.
    while (!exists("app.log.1")) ::usleep(200);
    ::usleep(300 * round);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    bool wellFormed = true;
    std::vector<long> archived =
        exists("app.log.1") ? numbers(read("app.log.1"), wellFormed) : std::vector<long>{};
    std::vector<long> kept = numbers(read("app.log"), wellFormed);
    EXPECT_TRUE(wellFormed);
    for (std::size_t i = 0; i < archived.size(); ++i) ASSERT_EQ(archived[i], long(i));
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.front(), long(archived.size())) << "lines between archive and log lost";
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1);
  }
}

struct ArchiveCase {
  const char* name;
  int archiveCount;
  bool firstAtCap;                    // archive ".1" has reached archiveCap before the cut
  std::vector<std::string> expected;  // contents of ".1" .. ".4" after the cut ("-" = none)
};
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

class ArchiveRing : public LogDir, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveRing, ShiftsArchivesWhenTheNewestIsFull) {
  const ArchiveCase& c = GetParam();
  fs::create_directories(dir_ / "logs");
  std::string full(100, 'a');
  ASSERT_TRUE(writeFileDurably(dir_ / "logs" / "app.log.1", c.firstAtCap ? full : "one\n"));
  ASSERT_TRUE(writeFileDurably(dir_ / "logs" / "app.log.2", "two\n"));
  ASSERT_TRUE(writeFileDurably(dir_ / "logs" / "app.log.3", "three\n"));
  // ".4" is absent on purpose: missing archives are skipped.
  std::string cutBytes;
  {
    LogManager logs(settings(60, 30, 100, c.archiveCount), fixedTime);
    std::string a = messageFor(1, 40), b = messageFor(2, 30);
    logs.log(a, LogFile::app);
    logs.log(b, LogFile::app);  // 70 bytes > 60: cut, keeping nothing after the last line feed
    cutBytes = std::string(kStamp) + a + "\n" + std::string(kStamp) + b + "\n";
  }
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE("archive ." + std::to_string(i + 1));
    std::string name = "app.log." + std::to_string(i + 1);
    std::string want = c.expected[i];
    if (want == "CUT") want = cutBytes;
    if (want == "FULL") want = full;
    if (want == "FULL+CUT") want = full + cutBytes;
    if (want == "one+CUT") want = "one\n" + cutBytes;
    if (want == "-") {
      EXPECT_FALSE(exists(name));
    } else {
      EXPECT_EQ(read(name), want);
    }
  }
  EXPECT_EQ(read("app.log"), kMarker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRing,
    ::testing::Values(
        ArchiveCase{"BelowCapAppends", 3, false, {"one+CUT", "two\n", "three\n", "-"}},
        // ".3" is the oldest of three: it falls off, the others move down.
        ArchiveCase{"ShiftDropsOldest", 3, true, {"CUT", "FULL", "two\n", "-"}},
        ArchiveCase{"ShiftIntoMissingFourth", 4, true, {"CUT", "FULL", "two\n", "three\n"}},
        ArchiveCase{"SingleArchiveStartsOver", 1, true, {"CUT", "two\n", "three\n", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogManagerTest, AppendsToAnExistingFileAndCountsItsBytes) {
  fs::create_directories(dir_ / "logs");
  std::string old(90, 'o');
  old += '\n';
  ASSERT_TRUE(writeFileDurably(dir_ / "logs" / "relay.log", old));
  {
    LogManager logs(settings(100, 40, 1000, 4), fixedTime);
    logs.logRelay("x");  // 91 + 30 > 100: cut right away
  }
  EXPECT_EQ(read("relay.log.1"), old);
  EXPECT_EQ(read("relay.log"), "[LOG ROTATED \xE2\x80\x94 older entries in relay.log.1]\n" +
                                   std::string(kStamp) + "x\n");
}

TEST_F(LogManagerTest, LinesFromManyThreadsStayWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 2000;
  // The default backlog, and one so small that callers keep waiting for the writer.
  for (std::uint64_t backlog : {LogSettings{}.maxBacklogBytes, std::uint64_t{256}}) {
    SCOPED_TRACE(backlog);
    fs::remove_all(dir_ / "logs");
    LogSettings s = settings(1u << 30, 1u << 29, 1u << 30, 4);
    s.maxBacklogBytes = backlog;
    LogManager logs(s, fixedTime);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
          logs.log("t" + std::to_string(t) + " " + std::to_string(i), LogFile::app);
      });
    }
    for (auto& th : threads) th.join();
    logs.flush();
    std::string file = read("app.log");
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0, count = 0;
    while (pos < file.size()) {
      std::size_t end = file.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      std::string line = file.substr(pos, end - pos);
      ASSERT_TRUE(line.starts_with(kStamp)) << line;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + kStamp.size(), "t%d %d", &t, &i), 2) << line;
      ASSERT_EQ(i, next[t]++) << line;
      pos = end + 1;
      ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kPerThread));
  }
}

// A second launch writes its hand-over line into the running host's app.log.
TEST_F(LogManagerTest, TwoWritersOfOneLogKeepEachOthersLines) {
  {
    LogManager running(settings(1'000'000, 500'000, 10'000'000, 4), fixedTime);
    LogManager second(settings(1'000'000, 500'000, 10'000'000, 4), fixedTime);
    for (int i = 0; i < 50; ++i) {
      running.log("running " + std::to_string(i), LogFile::app);
      running.flush();
      second.log("second " + std::to_string(i), LogFile::app);
      second.flush();
    }
  }
  std::string expected;
  for (int i = 0; i < 50; ++i)
    expected += std::string(kStamp) + "running " + std::to_string(i) + "\n" + std::string(kStamp) +
                "second " + std::to_string(i) + "\n";
  EXPECT_EQ(read("app.log"), expected);
}

// The sidecar's standard error reaches relay.log through the line buffer, and the
// debug-log export reads it back with the tail reader: whatever bytes the sidecar printed,
// the export gets text, with each broken sequence shown as U+FFFD.
TEST_F(LogManagerTest, BrokenSidecarOutputReadsBackFromTheRelayLogAsText) {
  const std::string R = "\xEF\xBF\xBD";
  {
    LogManager logs(settings(1'000'000, 500'000, 10'000'000, 4), fixedTime);
    LineBuffer stderrLines;
    auto toRelay = [&](std::string_view line) { logs.logRelay(line); };
    stderrLines.feed("caf\xC3\xA9 ok\nbad \xFF\xC3 bytes\n\xED\xA0\x80 surrogate\ncut \xE2",
                     toRelay);
    stderrLines.feed("\x82\xF0\x9F\n", toRelay);
  }
  auto tail = readRawLogTail(dir_ / "logs" / "relay.log");
  ASSERT_TRUE(tail) << static_cast<int>(tail.error().kind);
  const std::string stamp(kStamp);
  EXPECT_EQ(*tail, stamp + "caf\xC3\xA9 ok\n" + stamp + "bad " + R + R + " bytes\n" + stamp + R +
                       R + R + " surrogate\n" + stamp + "cut " + R + R + "\n");
}

TEST_F(LogManagerTest, ALogThatCannotBeOpenedDropsItsLinesAndTheNextLineTriesAgain) {
  const std::string stamp(kStamp);
  fs::create_directories(dir_ / "logs" / "app.log");  // a folder where the file should be
  LogManager logs(settings(100, 50, 1000, 4), fixedTime);
  logs.log("dropped", LogFile::app);
  logs.logRelay("the other log is unaffected");
  logs.flush();
  EXPECT_TRUE(fs::is_directory(dir_ / "logs" / "app.log"));
  EXPECT_EQ(read("relay.log"), stamp + "the other log is unaffected\n");
  // Once the file can be made, the next line is written (nothing stale was kept).
  fs::remove(dir_ / "logs" / "app.log");
  logs.log("written", LogFile::app);
  logs.flush();
  EXPECT_EQ(read("app.log"), stamp + "written\n");
}

TEST_F(LogManagerTest, ALogDirectoryThatCannotBeMadeDropsLinesAndTouchesNothing) {
  ASSERT_TRUE(writeFileDurably(dir_ / "logs", "a file where the folder should be"));
  LogManager logs(settings(100, 50, 1000, 4), fixedTime);
  logs.log("dropped", LogFile::app);
  logs.flush();
  EXPECT_EQ(readFile(dir_ / "logs"), "a file where the folder should be");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(LogSettings, DirectoryComesFromTheEnvironment) {
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    std::string expected;
  };
  std::vector<Row> rows = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/state/quibex/logs"},
      {{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/state"}}, "/state/quibex/logs"},
      {{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/state"}, {"QUIBEX_LOG_DIR", "/tmp/l"}}, "/tmp/l"},
      {{{"HOME", "/home/u"}, {"QUIBEX_LOG_DIR", ""}}, "/home/u/.local/state/quibex/logs"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    LogSettings s = LogSettings::defaults(fixedEnvironment(rows[i].env));
    EXPECT_EQ(s.logDirectory, fs::path(rows[i].expected));
    EXPECT_EQ(s.maxFileSize, 10000000u);
    EXPECT_EQ(s.keepSize, 5000000u);
    EXPECT_EQ(s.archiveCap, 50000000u);
    EXPECT_EQ(s.archiveCount, 4);
  }
}

}  // namespace
}  // namespace quibex
