#include "overlay/admission.h"

#include <gtest/gtest.h>

namespace quibex::OtaAdmission {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(OtaAdmissionGrammar, StrictIntegers) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"0", 0},
      {"2147483647", 2147483647},
      {"3.0", 3},  // a whole value written with a fraction is still whole
      {"2147483648", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"\"3\"", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    Json v = j(row.json);
    EXPECT_EQ(parseStrictInteger(&v), row.want);
  }
  EXPECT_EQ(parseStrictInteger(nullptr), std::nullopt);
}

TEST(OtaAdmissionGrammar, VersionSegmentsAndComparison) {
  using Segs = std::vector<std::uint32_t>;
  struct Row {
    const char* text;
    std::optional<Segs> want;
  } rows[] = {
      {"1.2.3", Segs{1, 2, 3}}, {"007", Segs{7}},      {"123456789", Segs{123456789}},
      {"", std::nullopt},       {"1.", std::nullopt},  {".1", std::nullopt},
      {"1..2", std::nullopt},   {"1.a", std::nullopt}, {"1234567890", std::nullopt},
      {"1.2 ", std::nullopt},   {"-1", std::nullopt},  {"1.2-beta", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(versionSegments(row.text), row.want);
  }

  struct Cmp {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cmps[] = {
      {"1.2", "1.2.0", 0},     {"2", "10", -1},   {"1.10", "1.9", 1},
      {"1.2.1", "1.2", 1},     {"0.0.0", "0", 0}, {"1.x", "1", std::nullopt},
      {"1", "", std::nullopt},
  };
  for (const auto& c : cmps) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareStrictVersions(c.a, c.b), c.want);
  }
}

TEST(OtaAdmissionGrammar, IdListsNamesAndKeys) {
  struct Row {
    const char* json;
    bool isList;
  } lists[] = {
      {"[]", true},
      {"[\"a\",\"macos:x.y\"]", true},
      {"[\"\"]", false},
      {"[\"a b\"]", false},
      {"[\"\\u00e9\"]", false},
      {"[1]", false},
      {"[null]", false},
      {"{}", false},
      {"null", false},
      {"\"a\"", false},
      {"[\"a\\u007f\"]", false},
  };
  for (const auto& row : lists) {
    SCOPED_TRACE(row.json);
    Json v = j(row.json);
    EXPECT_EQ(idList(&v).has_value(), row.isList);
  }
  EXPECT_TRUE(isSetName("native"));
  EXPECT_TRUE(isSetName("a-1"));
  EXPECT_FALSE(isSetName("1a"));
  EXPECT_FALSE(isSetName("Native"));
  EXPECT_FALSE(isSetName(""));
  EXPECT_EQ(platformTokenEnd("macos:x"), 5u);
  EXPECT_EQ(platformTokenEnd("m4c:x"), 3u);
  EXPECT_EQ(platformTokenEnd(":x"), std::nullopt);
  EXPECT_EQ(platformTokenEnd("Mac:x"), std::nullopt);
  EXPECT_EQ(platformTokenEnd("mac-os:x"), std::nullopt);
  EXPECT_TRUE(isFactKey("macos:webview"));
  EXPECT_FALSE(isFactKey("macos:"));
  EXPECT_FALSE(isFactKey("macos:Web"));
  EXPECT_FALSE(isFactKey("webview"));
}

TEST(OtaAdmissionGrammar, SpawnEntriesAndArguments) {
  struct Row {
    const char* text;
    bool ok;
  } entries[] = {
      {"server-bundle.cjs", true},
      {"dist/main.js", true},
      {"_a/-b/c.d.e", true},
      {"", false},
      {"/abs.js", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"../a", false},
      {"a/../b", false},
      {".hidden", false},
      {"a b.js", false},
      {"a\\b", false},
  };
  for (const auto& row : entries) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isSpawnEntry(row.text), row.ok);
  }
  Row args[] = {
      {"--max-old-space-size=512", true},
      {"--expose-gc", true},
      {"--x=", true},
      {"--0", true},
      {"--a=b=c", true},
      {"-x", false},
      {"--", false},
      {"--X", false},
      {"--a=b ", false},
      {"--a b", false},
      {"--a_b", false},
      {"x", false},
  };
  for (const auto& row : args) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isSpawnArg(row.text), row.ok);
  }
}

Host macHost() {
  Host h;
  h.platform = "macos";
  h.sets = {{"native", {"macos:channel.voice.start", "macos:event.READY"}},
            {"migrations", {"m1", "m2"}},
            {"externals", {"node"}}};
  h.versions = {{"macos:app", "2.0.0"}, {"macos:node", "20.11.0"}, {"macos:os", "14.2.1"}};
  h.contractSteps = {"m1", "m2"};
  return h;
}

// A manifest that passes every check against macHost().
Json goodEntry() {
  return j(R"({
    "kind": "sidecar-bundle",
    "files": [{"path": "/server-bundle.cjs", "size": 10}, {"path": "/main.js", "size": 1}],
    "compat": {
      "protocol": 3,
      "requires": {"native": ["macos:channel.voice.start", "windows:channel.other"],
                   "externals": ["node"]},
      "minimums": {"macos:node": "20.0", "linux:node": "99"},
      "provides": {"migrations": ["m1", "m2", "m3"]},
      "spawn": {"entry": "main.js", "args": ["--expose-gc"]}
    }
  })");
}

TEST(OtaAdmissionExplain, VerdictsInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    Verdict want;
  };
  std::vector<Row> rows = {
      {"good", [](Json&) {}, Verdict::admitted()},
      {"not an object", [](Json& e) { e = Json::array(); }, Verdict::refuse("malformed", "kind")},
      // A bad kind wins over a bad compat.
      {"kind not string",
       [](Json& e) {
         e["kind"] = 3;
         e["compat"] = 1;
       },
       Verdict::refuse("malformed", "kind")},
      {"compat null", [](Json& e) { e["compat"] = nullptr; },
       Verdict::refuse("malformed", "compat")},
      {"compat array", [](Json& e) { e["compat"] = Json::array(); },
       Verdict::refuse("malformed", "compat")},
      {"no compat on a bundle", [](Json& e) { e.erase("compat"); },
       Verdict::refuse("requires-absent", "requires")},
      {"no compat on another kind",
       [](Json& e) {
         e.erase("compat");
         e["kind"] = "theme";
       },
       Verdict::admitted()},
      // requires-absent comes before provides-absent and before a malformed minimums.
      {"requires null",
       [](Json& e) {
         e["compat"]["requires"] = nullptr;
         e["compat"].erase("provides");
         e["compat"]["minimums"] = 1;
       },
       Verdict::refuse("requires-absent", "requires")},
      {"provides absent",
       [](Json& e) {
         e["compat"].erase("provides");
         e["compat"]["requires"] = 1;
       },
       Verdict::refuse("provides-absent", "provides")},
      {"requires not object", [](Json& e) { e["compat"]["requires"] = Json::array(); },
       Verdict::refuse("malformed", "requires")},
      // Keys are checked in byte order: "Bad" sorts before "externals".
      {"bad set name first",
       [](Json& e) {
         e["compat"]["requires"]["Bad"] = Json::array();
         e["compat"]["requires"]["externals"] = 5;
       },
       Verdict::refuse("malformed", "Bad")},
      {"set value not id list",
       [](Json& e) { e["compat"]["requires"]["externals"] = Json::array({""}); },
       Verdict::refuse("malformed", "externals")},
      {"native without platform",
       [](Json& e) { e["compat"]["requires"]["native"] = Json::array({"channel.voice"}); },
       Verdict::refuse("malformed", "native")},
      // "migrations" < "native" < "zzz": the native check runs in its own turn.
      {"native malformed before later key",
       [](Json& e) {
         e["compat"]["requires"]["native"] = Json::array({"x"});
         e["compat"]["requires"]["zzz"] = 1;
       },
       Verdict::refuse("malformed", "native")},
      {"minimums not object", [](Json& e) { e["compat"]["minimums"] = "x"; },
       Verdict::refuse("malformed", "minimums")},
      {"minimum key not fact key", [](Json& e) { e["compat"]["minimums"]["node"] = "1"; },
       Verdict::refuse("malformed", "node")},
      {"minimum not strict version", [](Json& e) { e["compat"]["minimums"]["macos:os"] = "14.x"; },
       Verdict::refuse("malformed", "macos:os")},
      {"provides not object", [](Json& e) { e["compat"]["provides"] = Json::array(); },
       Verdict::refuse("malformed", "provides")},
      {"provides without migrations", [](Json& e) { e["compat"]["provides"] = Json::object(); },
       Verdict::refuse("malformed", "provides")},
      {"spawn on ui bundle", [](Json& e) { e["kind"] = "ui-bundle"; },
       Verdict::refuse("malformed", "spawn")},
      {"spawn extra key", [](Json& e) { e["compat"]["spawn"]["cwd"] = "/"; },
       Verdict::refuse("malformed", "spawn")},
      {"spawn climbs out", [](Json& e) { e["compat"]["spawn"]["entry"] = "../main.js"; },
       Verdict::refuse("malformed", "spawn")},
      {"spawn entry not listed", [](Json& e) { e["compat"]["spawn"]["entry"] = "other.js"; },
       Verdict::refuse("malformed", "spawn")},
      {"spawn entry listed without slash",
       [](Json& e) {
         e["compat"]["spawn"] = {{"entry", "server-bundle.cjs"}};
         e["files"] = Json::array({{{"path", "server-bundle.cjs"}, {"size", 1}}});
       },
       Verdict::refuse("malformed", "spawn")},
      {"spawn arg trailing blank",
       [](Json& e) { e["compat"]["spawn"]["args"] = Json::array({"--x "}); },
       Verdict::refuse("malformed", "spawn")},
      {"spawn args null", [](Json& e) { e["compat"]["spawn"]["args"] = nullptr; },
       Verdict::refuse("malformed", "spawn")},
      {"spawn null counts as absent", [](Json& e) { e["compat"]["spawn"] = nullptr; },
       Verdict::admitted()},
      // Host checks, sets in byte order: "externals" before "native".
      {"unknown set", [](Json& e) { e["compat"]["requires"]["gpu"] = Json::array({"cuda"}); },
       Verdict::refuse("unknown-set", "gpu")},
      {"empty unknown set passes", [](Json& e) { e["compat"]["requires"]["gpu"] = Json::array(); },
       Verdict::admitted()},
      {"missing id, first in list order",
       [](Json& e) {
         e["compat"]["requires"]["native"] =
             Json::array({"macos:channel.voice.start", "macos:zz", "macos:aa"});
         e["compat"]["requires"]["externals"] = Json::array({"node", "python"});
       },
       Verdict::refuse("missing", "externals", "python")},
      {"missing native id",
       [](Json& e) {
         e["compat"]["requires"]["native"] = Json::array({"macos:zz", "macos:aa"});
       },
       Verdict::refuse("missing", "native", "macos:zz")},
      {"only other platforms' natives",
       [](Json& e) {
         e["compat"]["requires"]["native"] = Json::array({"linux:x", "windows:y"});
       },
       Verdict::admitted()},
      // Requirements are checked before minimums.
      {"missing before below-minimum",
       [](Json& e) {
         e["compat"]["requires"]["externals"] = Json::array({"python"});
         e["compat"]["minimums"]["macos:node"] = "99";
       },
       Verdict::refuse("missing", "externals", "python")},
      {"unknown fact", [](Json& e) { e["compat"]["minimums"]["macos:webview"] = "17"; },
       Verdict::refuse("unknown-fact", "macos:webview", "17")},
      {"below minimum", [](Json& e) { e["compat"]["minimums"]["macos:node"] = "20.11.1"; },
       Verdict::refuse("below-minimum", "macos:node", "20.11.1")},
      {"equal minimum passes", [](Json& e) { e["compat"]["minimums"]["macos:node"] = "20.11"; },
       Verdict::admitted()},
      // Minimums in byte order: "macos:app" before "macos:node".
      {"first failing minimum in order",
       [](Json& e) {
         e["compat"]["minimums"]["macos:node"] = "99";
         e["compat"]["minimums"]["macos:app"] = "3";
       },
       Verdict::refuse("below-minimum", "macos:app", "3")},
      {"not provided", [](Json& e) { e["compat"]["provides"]["migrations"] = Json::array({"m2"}); },
       Verdict::refuse("not-provided", "migrations", "m1")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json entry = goodEntry();
    row.change(entry);
    Verdict got = Verdict::refuse("<unset>", "<unset>");
    got = explain(entry, macHost());
    EXPECT_EQ(got, row.want) << got.summary();
  }
}

TEST(OtaAdmissionExplain, Summary) {
  EXPECT_EQ(Verdict::admitted().summary(), "admitted");
  EXPECT_EQ(Verdict::refuse("missing", "native", "macos:x").summary(), "missing native=macos:x");
  EXPECT_EQ(Verdict::refuse("malformed", "kind").summary(), "malformed kind");
}

TEST(OtaAdmissionHost, Assemble) {
  Json info = j(R"({"admission": 1, "version": "2.0.0", "migrations": ["m1"],
                    "contractMigrationIds": ["m1"], "protocol": 3})");
  Json facts = j(R"({"externals": ["node"], "node": "20.11.0"})");
  std::map<std::string, std::string> runtime = {
      {"os", "14.2.1"}, {"webview", "17.2 beta"}, {"Bad", "1"}, {"node", "1"}, {"app", "1"}};
  auto host = assembleHost("macos", &info, &facts, {"macos:event.READY"}, runtime);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->jsonObject(), j(R"({
      "platform": "macos",
      "sets": {"native": ["macos:event.READY"], "migrations": ["m1"], "externals": ["node"]},
      "versions": {"macos:os": "14.2.1", "macos:node": "20.11.0", "macos:app": "2.0.0"},
      "contractSteps": ["m1"]})"));

  // Non-desktop platforms need no host facts.
  auto ios = assembleHost("ios", &info, nullptr, {}, {});
  ASSERT_TRUE(ios);
  EXPECT_EQ(ios->sets.count("externals"), 0u);
  EXPECT_EQ(ios->versions, (std::map<std::string, std::string>{{"ios:app", "2.0.0"}}));

  struct Row {
    const char* name;
    std::function<void(Json&, Json&)> change;
  } rows[] = {
      {"admission 2", [](Json& i, Json&) { i["admission"] = 2; }},
      {"admission string", [](Json& i, Json&) { i["admission"] = "1"; }},
      {"version bad", [](Json& i, Json&) { i["version"] = "2.0-rc"; }},
      {"migrations missing", [](Json& i, Json&) { i.erase("migrations"); }},
      {"contract bad", [](Json& i, Json&) { i["contractMigrationIds"] = Json::array({1}); }},
      {"facts not object", [](Json&, Json& f) { f = Json::array(); }},
      {"externals empty", [](Json&, Json& f) { f["externals"] = Json::array(); }},
      {"node bad", [](Json&, Json& f) { f["node"] = "v20"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json i = info, f = facts;
    row.change(i, f);
    EXPECT_FALSE(assembleHost("linux", &i, &f, {}, {}));
  }
  EXPECT_FALSE(assembleHost("linux", nullptr, &facts, {}, {}));
  Json null;
  EXPECT_FALSE(assembleHost("linux", &null, &facts, {}, {}));
}

TEST(OtaAdmissionDisclosure, SortedWithoutDuplicates) {
  auto list = disclosure("linux", {{"voice", {"start", "stop"}}, {"auth", {"signIn"}}}, {"panel"},
                         {"READY", "ERROR"}, {"STOP"}, {"__QuibexBridgeResolve"},
                         {"__QuibexNativeBridge"}, {"NSMicrophoneUsageDescription"});
  // The same identifier from two sources (a channel action and a bare channel).
  auto dup = disclosure("linux", {{"panel", {"open"}}}, {"panel.open"}, {}, {}, {}, {}, {});
  EXPECT_EQ(dup, std::vector<std::string>{"linux:channel.panel.open"});
  EXPECT_EQ(list, (std::vector<std::string>{
                      "linux:callback.__QuibexBridgeResolve",
                      "linux:channel.auth.signIn",
                      "linux:channel.panel",
                      "linux:channel.voice.start",
                      "linux:channel.voice.stop",
                      "linux:command.STOP",
                      "linux:event.ERROR",
                      "linux:event.READY",
                      "linux:global.__QuibexNativeBridge",
                      "linux:permission.NSMicrophoneUsageDescription",
                  }));
}

TEST(OtaAdmissionDisclosure, UsageDescriptionKeysAndActions) {
  Json info = j(R"({"NSMicrophoneUsageDescription": "x", "NSCameraUsageDescription": 1,
                    "UsageDescription": "", "CFBundleName": "Q", "Bad KeyUsageDescription": "x",
                    "NSCaf\u00e9UsageDescription": "x"})");
  EXPECT_EQ(usageDescriptionKeys(&info),
            (std::vector<std::string>{"NSCameraUsageDescription", "NSMicrophoneUsageDescription",
                                      "UsageDescription"}));
  EXPECT_TRUE(usageDescriptionKeys(nullptr).empty());
  EXPECT_TRUE(acceptsAction("start", {"start", "stop"}));
  EXPECT_FALSE(acceptsAction("Start", {"start", "stop"}));
}

TEST(OtaAdmissionHighWater, MarksAndRaising) {
  Json hw = j(R"({"stable": 7, "beta": "9", "dev": 1.5})");
  EXPECT_EQ(highWaterMark(&hw, std::string("stable")), 7);
  EXPECT_EQ(highWaterMark(&hw, std::string("beta")), 0);
  EXPECT_EQ(highWaterMark(&hw, std::string("dev")), 0);
  EXPECT_EQ(highWaterMark(&hw, std::string("Stable")), 0);
  EXPECT_EQ(highWaterMark(&hw, std::nullopt), 0);
  EXPECT_EQ(highWaterMark(nullptr, std::string("stable")), 0);
  Json arr = Json::array({7});
  EXPECT_EQ(highWaterMark(&arr, std::string("stable")), 0);

  EXPECT_EQ(raisingHighWater(&hw, "stable", 3)["stable"], 7);  // never decreases
  Json raised = raisingHighWater(&hw, "stable", 12);
  EXPECT_EQ(raised, j(R"({"stable": 12, "beta": "9", "dev": 1.5})"));
  EXPECT_EQ(raisingHighWater(nullptr, "beta", 2), j(R"({"beta": 2})"));
}

}  // namespace
}  // namespace quibex::OtaAdmission
