#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sidecar/line_buffer.h"

namespace quibex {
namespace {

using Lines = std::vector<std::string>;

// A small stream with every kind of line the splitter must handle: CRLF endings, leading
// blanks, blank and white-space-only lines, a multi-byte character, invalid bytes, Unicode
// white space at the ends, and an unterminated tail.
const std::string kStream =
    "{\"type\":\"READY\",\"port\":1}\r\n"
    "   indented log line\n"
    "\n"
    " \t \r\n"
    "caf\xC3\xA9 \xE2\x82\xAC\n"
    "bad \xFF\xC3 bytes\n"
    "\xE3\x80\x80ideographic space\xC2\xA0\n"
    "{\"type\":\"STOPPED\"}\n"
    "tail without end";

const Lines kExpected = {
    "{\"type\":\"READY\",\"port\":1}",    "indented log line", "caf\xC3\xA9 \xE2\x82\xAC",
    "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "ideographic space", "{\"type\":\"STOPPED\"}",
};

Lines feedInPieces(LineBuffer& buffer, const std::string& stream, std::vector<std::size_t> cuts) {
  Lines out;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    for (auto& line : buffer.feed(std::string_view(stream).substr(from, cut - from)))
      out.push_back(line);
    from = cut;
  }
  return out;
}

TEST(LineBuffer, SameLinesWhereverTheStreamIsCut) {
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    for (std::size_t j = i; j <= kStream.size(); j += 7) {
      SCOPED_TRACE("cuts at " + std::to_string(i) + " and " + std::to_string(j));
      LineBuffer buffer;
      ASSERT_EQ(feedInPieces(buffer, kStream, {i, j}), kExpected);
    }
  }
}

TEST(LineBuffer, ByteByByteAndTheTailWaitsUntilResetDropsIt) {
  LineBuffer buffer;
  Lines out;
  for (char c : kStream)
    for (auto& line : buffer.feed(std::string_view(&c, 1))) out.push_back(line);
  EXPECT_EQ(out, kExpected);
  // The tail is completed by the next line feed...
  EXPECT_EQ(buffer.feed(" continued\n"), Lines{"tail without end continued"});
  // ...unless it was reset first.
  EXPECT_TRUE(buffer.feed("another tail").empty());
  buffer.reset();
  EXPECT_EQ(buffer.feed("fresh\n"), Lines{"fresh"});
}

// The line scan skips long ASCII runs in blocks; a stray byte anywhere must still be seen.
TEST(LineBuffer, FindsInvalidBytesAtEveryOffsetOfALongLine) {
  const std::string R = "\xEF\xBF\xBD";
  const std::string ascii(200, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE("offset " + std::to_string(at));
    LineBuffer buffer;
    std::string broken = ascii.substr(0, at) + "\x80" + ascii.substr(at) + "z";
    EXPECT_EQ(buffer.feed(broken + "\n"), Lines{ascii.substr(0, at) + R + ascii.substr(at) + "z"});
    std::string valid = ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at) + "z";
    EXPECT_EQ(buffer.feed(valid + "\n"), Lines{valid});
  }
}

TEST(LineBuffer, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Row {
    std::string in, out;
  };
  std::vector<Row> rows = {
      {"  a b  ", "a b"},
      {"\t\x0B\x0C\r a\r", "a"},
      {"\xC2\x85"
       "a"
       "\xE2\x80\xA8",
       "a"},                               // NEL and LINE SEPARATOR
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // EM SPACE and IDEOGRAPHIC SPACE
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // U+FEFF is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // nor is ZERO WIDTH SPACE
      {" \xC2\xA0 ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(trimWhitespace(row.in), row.out);
  }
}

TEST(LineBuffer, ConcurrentFeedsLoseNoLine) {
  LineBuffer buffer;
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) count += static_cast<int>(buffer.feed("line\n").size());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.load(), 8000);
}

}  // namespace
}  // namespace quibex
