#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/iso8601.h"
#include "base/json.h"
#include "base/uuid.h"
#include "base/xdg_paths.h"

namespace quibex {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  struct Row {
    std::string plain, encoded;
  } rows[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
              {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.encoded);
    EXPECT_EQ(base64Encode(r.plain), r.encoded);
    EXPECT_EQ(base64Decode(r.encoded), r.plain);
  }
  for (const char* bad :
       {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "=Zm9", "Zm-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64Decode(bad), std::nullopt);
  }
}

TEST(Iso8601, FormatsMillisecondsAndParsesOnlyTheTwoForms) {
  using namespace std::chrono;
  SystemTime t = sys_days{2025y / 1 / 31} + 9h + 15min + 2s + 123ms;
  EXPECT_EQ(formatIso8601(t), "2025-01-31T09:15:02.123Z");
  EXPECT_EQ(formatIso8601(sys_days{1970y / 1 / 1}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(parseIso8601("2025-01-31T09:15:02.123Z"), t);
  EXPECT_EQ(parseIso8601("2025-01-31T09:15:02Z"), t - 123ms);
  EXPECT_EQ(parseIso8601("2025-01-31T09:15:02.1234567Z"), t);
  for (const char* bad :
       {"2025-01-31T09:15:02", "2025-01-31T09:15:02+00:00", "2025-01-31 09:15:02Z",
        "2025-02-30T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T09:15:02.Z",
        "2025-01-31t09:15:02z", "2025-1-31T09:15:02Z", "", "2025-01-31T09:15:02.123Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseIso8601(bad), std::nullopt);
  }
}

TEST(Json, TypedGettersKeepBooleansAndNumbersApart) {
  auto j = parseJson(R"({"b":true,"i":2,"f":2.0,"g":2.5,"s":"x","n":null,"big":1e30,
                        "u":18446744073709551615})");
  ASSERT_TRUE(j);
  EXPECT_EQ(getBool(*j, "b"), true);
  EXPECT_EQ(getInt(*j, "b"), std::nullopt);
  EXPECT_EQ(getBool(*j, "i"), std::nullopt);
  EXPECT_EQ(getInt(*j, "i"), 2);
  EXPECT_EQ(getInt(*j, "f"), 2);
  EXPECT_EQ(getInt(*j, "g"), std::nullopt);
  EXPECT_EQ(getInt(*j, "big"), std::nullopt);
  EXPECT_EQ(getInt(*j, "u"), std::nullopt);
  EXPECT_EQ(getString(*j, "s"), "x");
  EXPECT_EQ(getString(*j, "n"), std::nullopt);
  EXPECT_EQ(getString(*j, "missing"), std::nullopt);
  EXPECT_FALSE(parseJson("{\"a\":1} trailing"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_EQ(dumpCompact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(Uuid, IsUpperCaseCanonicalVersion4) {
  std::string a = newUuidString(), b = newUuidString();
  EXPECT_TRUE(isCanonicalUuid(a)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_FALSE(isCanonicalUuid("1b4e28ba-2fa1-4d2c-883f-0016d3cca427"));
}

TEST(XdgPaths, FallsBackToHomeAndIgnoresRelativeValues) {
  auto p = XdgPaths::fromEnvironment(
      fixedEnvironment({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", "/s"}}));
  EXPECT_EQ(p.dataHome, "/h/.local/share");
  EXPECT_EQ(p.stateHome, "/s");
  EXPECT_EQ(p.configHome, "/h/.config");
  EXPECT_FALSE(p.runtimeDir);
}

}  // namespace
}  // namespace quibex
