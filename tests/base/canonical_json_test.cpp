#include "base/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quibex {
namespace {

TEST(CanonicalJson, OrdersKeysByUtf16AndWritesNumbersPlainly) {
  struct Row {
    Json value;
    const char* want;
  } rows[] = {
      {*parseJson(R"({"b": 1, "a": [true, null, "x"]})"), R"({"a":[true,null,"x"],"b":1})"},
      {Json(3.0), "3"},
      {Json(-3.0), "-3"},
      {Json(-0.0), "0"},
      {Json(true), "true"},
      {Json(0.5), "0.5"},
      {Json(0.1), "0.1"},
      {Json(1e300), "1e+300"},
      {Json(9007199254740991.0), "9007199254740991"},
      {Json(std::uint64_t{9007199254740993ULL}), "9007199254740992"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json("tab\there"), R"("tab\there")"},
      {Json("\b\f\n\r\"\\/"), R"("\b\f\n\r\"\\/")"},
      {Json(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
      {Json(std::string("nul\0x", 5)), R"("nul\u0000x")"},
      {Json("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\""},
      {Json(std::string("bad\xff")), "\"bad\xef\xbf\xbd\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(nullptr), "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(canonicalJSON(row.value), row.want);
  }
  EXPECT_EQ(canonicalJSON(nullptr), "null");
  // UTF-16 order: U+FF5E (one unit 0xFF5E) sorts after U+1F600 (surrogates 0xD83D...),
  // although its UTF-8 bytes sort before.
  Json o = Json::object();
  o["\uFF5E"] = 1;
  o["\U0001F600"] = 2;
  o["z"] = 3;
  EXPECT_EQ(canonicalJSON(o), "{\"z\":3,\"\U0001F600\":2,\"\uFF5E\":1}");
  EXPECT_EQ(quoteJSON("a\"b"), R"("a\"b")");
}

}  // namespace
}  // namespace quibex
