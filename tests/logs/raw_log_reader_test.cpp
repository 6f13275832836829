#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>

#include "base/durable_file.h"
#include "logs/raw_log_reader.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

std::string lines(int from, int to, std::size_t width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line.resize(width, '.');
    out += line + "\n";
  }
  return out;
}

struct TailCase {
  const char* name;
  std::string file;
  std::string expected;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class RawLogTail : public ::testing::TestWithParam<TailCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-tail-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kBom = "\xEF\xBB\xBF";

TEST_P(RawLogTail, KeepsTheTextAfterThe200thLineFeedFromTheEnd) {
  const TailCase& c = GetParam();
  fs::path f = dir_ / "app.log";
  ASSERT_TRUE(writeFileDurably(f, c.file));
  auto tail = readRawLogTail(f);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RawLogTail,
    ::testing::Values(
        TailCase{"Empty", "", ""}, TailCase{"OneLine", lines(1, 1), lines(1, 1)},
        TailCase{"ShortFileWhole", lines(1, 150), lines(1, 150)},
        TailCase{"Exactly199", lines(1, 199), lines(1, 199)},
        // 200 line feeds: the first line ends at the 200th from the end and is dropped.
        TailCase{"Exactly200", lines(1, 200), lines(2, 200)},
        TailCase{"Thousand", lines(1, 1000), lines(802, 1000)},
        // Without a final line feed the unterminated line comes on top of 199 whole ones.
        TailCase{"NoFinalLineFeed", lines(1, 1000) + "partial", lines(802, 1000) + "partial"},
        // 120-byte lines: the 200 lines span three 8 KiB chunks.
        TailCase{"AcrossChunks", lines(1, 1000, 119), lines(802, 1000, 119)},
        TailCase{"ChunkSizedLines", lines(1, 300, 8191), lines(102, 300, 8191)},
        TailCase{"OnlyLineFeeds", std::string(500, '\n'), std::string(199, '\n')},
        TailCase{"BomAtFileStartDropped", kBom + lines(1, 10), lines(1, 10)},
        // The kept part starts inside the file: U+FEFF there is text and stays.
        TailCase{"BomInsideKept", lines(1, 801) + kBom + lines(802, 1000), kBom + lines(802, 1000)},
        TailCase{"MultiByteAcrossChunkEdge",
                 lines(1, 10) + std::string(8190, 'e') + "\xC3\xA9" + "\n" + lines(11, 20),
                 lines(1, 10) + std::string(8190, 'e') + "\xC3\xA9" + "\n" + lines(11, 20)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RawLogTail, InvalidUtf8OnlyFailsWhenItIsInTheKeptPart) {
  ASSERT_TRUE(writeFileDurably(dir_ / "bad", lines(1, 10) + "\xFF\n"));
  auto bad = readRawLogTail(dir_ / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RawLogTailError::Kind::invalidUTF8);

  ASSERT_TRUE(writeFileDurably(dir_ / "old-bad", "\xFF\n" + lines(1, 300)));
  auto fine = readRawLogTail(dir_ / "old-bad");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, lines(102, 300));

  auto missing = readRawLogTail(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RawLogTailError::Kind::file);
}

// Hands out scripted pieces regardless of the size asked for.
class ScriptedReader : public RawLogReader {
 public:
  explicit ScriptedReader(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  tl::expected<std::string, RawLogTailError> read(std::size_t) override {
    if (pieces_.empty()) return std::string();
    std::string p = pieces_.front();
    pieces_.pop_front();
    return p;
  }
  tl::expected<void, RawLogTailError> seek(std::uint64_t) override { return {}; }

 private:
  std::deque<std::string> pieces_;
};

TEST(RawLogRange, ReadsExactlyTheCountOrFailsWithUnexpectedEof) {
  struct Row {
    const char* name;
    std::deque<std::string> pieces;
    std::size_t count;
    std::optional<std::string> expected;  // nullopt: unexpectedEOF
  };
  std::vector<Row> rows = {
      {"OneRead", {"abcd"}, 4, "abcd"},
      {"ShortReadsAreRetried", {"a", "bc", "d"}, 4, "abcd"},
      {"ZeroCount", {}, 0, ""},
      {"EndOfInput", {"ab"}, 4, std::nullopt},
      {"ReadLongerThanAsked", {"ab", "cdef"}, 4, std::nullopt},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedReader reader(row.pieces);
    auto got = readRawLogRange(reader, row.count);
    if (row.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, RawLogTailError::Kind::unexpectedEOF);
    }
  }
}

}  // namespace
}  // namespace quibex
