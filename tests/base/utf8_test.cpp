#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/case_fold.h"
#include "base/utf8.h"

namespace quibex {
namespace {

const std::string R = "\xEF\xBF\xBD";

// Decoding step by step and writing each scalar back gives the repaired text: the
// validator, the decoder and the repair share one rule for bad bytes.
std::string decodeAndReencode(std::string_view in) {
  std::string out = "<unset>";
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    Utf8Scalar s = decodeUtf8(in, i);
    EXPECT_GE(s.length, 1u);
    EXPECT_EQ(s.valid, isValidUtf8(in.substr(i, s.length)));
    appendUtf8(out, s.codePoint);
    i += s.length;
  }
  return out;
}

TEST(Utf8, EachMaximalInvalidSubsequenceIsOneReplacementCharacter) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  std::vector<Row> rows = {
      {"valid", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+FFFD itself is valid", R, R},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated 3-byte", "\xE2\x82z", R + "z"},
      {"truncated 4-byte", "\xF0\x9F\x98z", R + "z"},
      {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid leads", "\xFE\xFF\xF5\x80", R + R + R + R},
      {"truncated at end", "ok\xE2\x82", "ok" + R},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(repairUtf8(row.in), row.out);
    EXPECT_EQ(isValidUtf8(row.in), row.in == row.out);
    EXPECT_EQ(decodeAndReencode(row.in), row.out);
  }
}

// The validator skips ASCII in blocks of 64 and 8; a bad byte anywhere in a long text must
// still be seen, and a good one must not be mistaken for bad.
TEST(Utf8, ValidatorSeesOneByteAtEveryOffsetOfALongText) {
  const std::string ascii(150, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE("offset " + std::to_string(at));
    EXPECT_FALSE(isValidUtf8(ascii.substr(0, at) + "\xC3" + ascii.substr(at)));
    EXPECT_TRUE(isValidUtf8(ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at)));
  }
}

TEST(Utf8, EveryScalarRoundTripsAndNothingElseIsEncoded) {
  for (std::uint32_t value = 0; value <= 0x10FFFF; ++value) {
    const auto cp = static_cast<char32_t>(value);
    if (!isUnicodeScalar(cp)) continue;
    std::string bytes;
    ASSERT_TRUE(appendUtf8(bytes, cp)) << value;
    ASSERT_TRUE(isValidUtf8(bytes)) << value;
    Utf8Scalar s = decodeUtf8(bytes, 0);
    ASSERT_TRUE(s.valid) << value;
    ASSERT_EQ(static_cast<std::uint32_t>(s.codePoint), value);
    ASSERT_EQ(s.length, bytes.size()) << value;
    ASSERT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << value;
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDBFF}, char32_t{0xDC00}, char32_t{0xDFFF},
                       char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(bad));
    std::string bytes = "x";
    EXPECT_FALSE(appendUtf8(bytes, bad));
    EXPECT_EQ(bytes, "x" + R);
  }
}

TEST(CaseFold, LowerCasesAllOfUnicodeAndKeepsBrokenBytes) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  std::vector<Row> rows = {
      {"ASCII only", "Hello, World", "hello, world"},
      {"Latin",
       "\xC3\x89"
       "COLE Cr\xC3\x88ME",
       "\xC3\xA9"
       "cole cr\xC3\xA8me"},                                                 // ÉCOLE CRÈME
      {"Greek", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},     // ΣΑΣ
      {"Cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"four-byte letter", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // DESERET
      {"no case", "\xE6\x97\xA5\xE6\x9C\xAC 123", "\xE6\x97\xA5\xE6\x9C\xAC 123"},
      {"broken bytes kept",
       "A\xFF"
       "B\xE2\x82"
       "C",
       "a\xFF"
       "b\xE2\x82"
       "c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(foldCase(row.in), row.out);
  }
  EXPECT_TRUE(equalsIgnoringCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));  // Été, éTÉ
  EXPECT_FALSE(equalsIgnoringCase("e", "\xC3\xA9"));                          // accents count
  EXPECT_FALSE(equalsIgnoringCase("\xFF", "\xFE"));  // two broken texts stay different
  EXPECT_FALSE(equalsIgnoringCase("\xFF", R));
  EXPECT_TRUE(
      containsIgnoringCase("Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9"
                           "e",
                           "BR\xC3\x9BL"));
  EXPECT_TRUE(containsIgnoringCase("anything", ""));
  EXPECT_FALSE(containsIgnoringCase("", "a"));
}

}  // namespace
}  // namespace quibex
