#include <gtest/gtest.h>

#include "overlay/liveness.h"
#include "overlay/overlay_fixture.h"
#include "overlay/sidecar_overlay.h"

namespace quibex::SidecarOverlay {
namespace {

namespace fs = std::filesystem;
using quibex::testing::FailingWriter;
using quibex::testing::readJson;
using quibex::testing::TempDir;
using quibex::testing::writeJson;
using quibex::testing::writeText;

Json j(const char* text) { return Json::parse(text); }
SystemTime at(const char* iso) { return *OtaLiveness::parseIso(iso); }

const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// A data directory with an activated bundle "p1" that every rule admits, and a packaged
// ui-dist folder; tests change the JSON documents, then write() puts them on disk.
struct Fixture {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path uiDist = tmp.path() / "ui-dist";
  fs::path relay = data / "sidecar-ota" / "p1" / "relay";
  Json state = j(R"({"current": {"publishId": "p1", "channel": "stable"}, "bad": [],
                     "highWater": {"stable": 4}, "lastPollAttemptAt": "2025-01-01T00:00:00Z",
                     "sidecarOwned": {"keep": true}})");
  Json buildInfo = j(R"({"admission": 1, "version": "2.0.0",
                         "buildDate": "2025-01-01T00:00:00.000Z", "protocol": 3,
                         "migrations": ["m1"], "contractMigrationIds": ["m1"]})");
  Json hostFacts = j(R"({"externals": ["node"], "node": "20.11.0"})");
  Json manifest = j(R"({"kind": "sidecar-bundle", "version": "2.1.0",
                        "createdAt": "2025-02-01T00:00:00Z",
                        "files": [{"path": "/server-bundle.cjs", "size": 5},
                                  {"path": "/lib/a.js", "size": 3}],
                        "publish": {"sequence": 4},
                        "compat": {"protocol": 3,
                                   "requires": {"native": ["macos:event.READY"]},
                                   "provides": {"migrations": ["m1"]}}})");
  bool withBuildInfo = true;

  void useOlderPackage() {
    buildInfo = {{"version", "2.0.0"},
                 {"buildDate", "2025-01-01T00:00:00.000Z"},
                 {"protocol", 3},
                 {"migrationIdentity", kHexA},
                 {"runtimeLockHash", kHexB}};
    manifest["compat"] = {
        {"protocol", 3}, {"migrationIdentity", kHexA}, {"runtimeLockHash", kHexB}};
  }

  void write() {
    writeJson(statePath(data), state);
    writeJson(uiDist / "build-info.json", buildInfo);
    writeJson(uiDist / "host-facts.json", hostFacts);
    writeJson(data / "sidecar-ota" / "p1" / "manifest.json", manifest);
    writeText(relay / "server-bundle.cjs", "12345");
    writeText(relay / "lib" / "a.js", "abc");
    fs::create_directories(relay / "node_modules");
  }

  ResolveInputs inputs(const char* now = "2025-03-01T12:00:00.000Z") const {
    ResolveInputs in;
    in.dataDir = data;
    if (withBuildInfo) in.buildInfoPath = uiDist / "build-info.json";
    in.nativeList = {"macos:event.READY", "macos:channel.voice.start"};
    in.runtimeVersions = {{"os", "14.2.1"}};
    in.now = at(now);
    in.platform = "macos";
    return in;
  }
};

struct Row {
  const char* name;
  std::function<void(Fixture&)> before;  // changes the documents
  std::function<void(Fixture&)> disk;    // changes files after they are written
  std::string reason;                    // empty: the overlay bundle runs
  bool stateWritten;
};

void runRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    if (row.before) row.before(fx);
    fx.write();
    if (row.disk) row.disk(fx);
    auto stateBefore = readFile(statePath(fx.data));
    RecordingLogger log;
    DurableOverlayWriter writer;
    Decision got = Decision::packaged("<unset>");
    got = resolve(fx.inputs(), log, writer);
    if (row.reason.empty()) {
      EXPECT_TRUE(got.isOverlay()) << got.reason;
    } else {
      EXPECT_EQ(got, Decision::packaged(row.reason));
    }
    EXPECT_EQ(readFile(statePath(fx.data)) != stateBefore, row.stateWritten);
    EXPECT_TRUE(log.appLines.empty());
  }
}

TEST(OverlayResolve, ActivationBadListAndBootAttempts) {
  runRows({
      {"admitted", nullptr, nullptr, "", true},
      {"no current", [](Fixture& f) { f.state.erase("current"); }, nullptr,
       "no sidecar bundle activated", false},
      {"current null", [](Fixture& f) { f.state["current"] = nullptr; }, nullptr,
       "no sidecar bundle activated", false},
      {"empty publish id", [](Fixture& f) { f.state["current"]["publishId"] = ""; }, nullptr,
       "no sidecar bundle activated", false},
      {"numeric publish id", [](Fixture& f) { f.state["current"]["publishId"] = 1; }, nullptr,
       "no sidecar bundle activated", false},
      {"state not JSON", nullptr,
       [](Fixture& f) { writeText(statePath(f.data), "{\"current\": {\"publishId\": \"p1\""); },
       "no sidecar bundle activated", false},
      {"publish id ..", [](Fixture& f) { f.state["current"]["publishId"] = ".."; }, nullptr,
       "sidecar bundle \"..\" is not a plain folder name", false},
      {"publish id with slash",
       [](Fixture& f) { f.state["current"]["publishId"] = "../../../tmp/x"; }, nullptr,
       "sidecar bundle \"../../../tmp/x\" is not a plain folder name", false},
      // The bad list is consulted before the attempt count.
      {"marked bad",
       [](Fixture& f) {
         f.state["bad"] = Json::array({"p0", "p1"});
         f.state["attempts"] = {{"p1", 3}};
       },
       nullptr, "sidecar bundle p1 is marked bad", false},
      {"two attempts still run",
       [](Fixture& f) {
         f.state["attempts"] = {{"p1", 2}};
       },
       nullptr, "", true},
      {"malformed attempt count reads as 0",
       [](Fixture& f) {
         f.state["attempts"] = {{"p1", "3"}};
       },
       nullptr, "", true},
      // The attempt rule runs before any admission check (the manifest is missing here).
      {"three attempts condemn",
       [](Fixture& f) {
         f.state["attempts"] = {{"p1", 3}};
         f.manifest = "gone";
       },
       nullptr, "sidecar bundle p1 failed to boot 3 times; marked bad", true},
      {"four attempts",
       [](Fixture& f) {
         f.state["attempts"] = {{"p1", 4}};
       },
       nullptr, "sidecar bundle p1 failed to boot 4 times; marked bad", true},
  });
}

TEST(OverlayResolve, AdmissionRefusals) {
  runRows({
      {"no build information", [](Fixture& f) { f.withBuildInfo = false; }, nullptr,
       "this package carries no sidecar OTA stamps", false},
      {"manifest missing", nullptr,
       [](Fixture& f) { fs::remove(f.data / "sidecar-ota" / "p1" / "manifest.json"); },
       "sidecar bundle p1 has no manifest", false},
      {"manifest not an object", [](Fixture& f) { f.manifest = Json::array(); }, nullptr,
       "sidecar bundle p1 has no manifest", false},
      {"kind ui", [](Fixture& f) { f.manifest["kind"] = "ui-bundle"; }, nullptr,
       "sidecar bundle p1: kind ui-bundle is not a sidecar-bundle", false},
      {"kind missing", [](Fixture& f) { f.manifest.erase("kind"); }, nullptr,
       "sidecar bundle p1: kind (none) is not a sidecar-bundle", false},
      // Protocol before the admission rules (requires is missing too).
      {"protocol missing",
       [](Fixture& f) {
         f.manifest["compat"].erase("protocol");
         f.manifest["compat"].erase("requires");
       },
       nullptr, "sidecar bundle p1: protocol missing on executable kind sidecar-bundle", false},
      {"packaged protocol unreadable", [](Fixture& f) { f.buildInfo["protocol"] = "3"; }, nullptr,
       "sidecar bundle p1: the packaged protocol is unreadable; no executable entry is admitted",
       false},
      {"protocol below", [](Fixture& f) { f.manifest["compat"]["protocol"] = 2; }, nullptr,
       "sidecar bundle p1: protocol 2 is below the packaged protocol 3", false},
      {"protocol above passes", [](Fixture& f) { f.manifest["compat"]["protocol"] = 4; }, nullptr,
       "", true},
      {"not admitted with value",
       [](Fixture& f) { f.manifest["compat"]["requires"]["native"] = {"macos:event.NOPE"}; },
       nullptr, "sidecar bundle p1: not admitted: missing native macos:event.NOPE", false},
      {"not admitted without value", [](Fixture& f) { f.manifest["compat"].erase("requires"); },
       nullptr, "sidecar bundle p1: not admitted: requires-absent requires", false},
      // Admission rules before the publish sequence.
      {"not admitted before sequence",
       [](Fixture& f) {
         f.manifest["compat"]["spawn"] = {{"entry", "missing.js"}};
         f.manifest.erase("publish");
       },
       nullptr, "sidecar bundle p1: not admitted: malformed spawn", false},
      {"no sequence",
       [](Fixture& f) {
         f.manifest["publish"] = {{"sequence", "4"}};
       },
       nullptr, "sidecar bundle p1: no publish.sequence", false},
      {"sequence below mark", [](Fixture& f) { f.manifest["publish"]["sequence"] = 3; }, nullptr,
       "sidecar bundle p1: publish.sequence 3 is below the high-water 4", false},
      {"no channel compares against 0",
       [](Fixture& f) {
         f.state["current"].erase("channel");
         f.manifest["publish"]["sequence"] = 0;
       },
       nullptr, "", true},
      {"another channel's mark",
       [](Fixture& f) {
         f.state["current"]["channel"] = "beta";
         f.manifest["publish"]["sequence"] = 1;
       },
       nullptr, "", true},
  });
}

TEST(OverlayResolve, OlderPackages) {
  auto older = [](std::function<void(Fixture&)> more) {
    return [more](Fixture& f) {
      f.useOlderPackage();
      if (more) more(f);
    };
  };
  runRows({
      {"stamps match", older(nullptr), nullptr, "", true},
      {"stamps bad", older([](Fixture& f) { f.buildInfo["runtimeLockHash"] = "short"; }), nullptr,
       "this package carries no sidecar OTA stamps", false},
      {"protocol above refused", older([](Fixture& f) { f.manifest["compat"]["protocol"] = 4; }),
       nullptr, "sidecar bundle p1: protocol 4 != host 3", false},
      {"protocol missing renders nil",
       older([](Fixture& f) { f.manifest["compat"].erase("protocol"); }), nullptr,
       "sidecar bundle p1: protocol nil != host 3", false},
      {"protocol string", older([](Fixture& f) { f.manifest["compat"]["protocol"] = "3"; }),
       nullptr, "sidecar bundle p1: protocol \"3\" != host 3", false},
      {"identity differs",
       older([](Fixture& f) { f.manifest["compat"]["migrationIdentity"] = kHexB; }), nullptr,
       "sidecar bundle p1: migrationIdentity does not equal the package's", false},
      {"lock hash missing",
       older([](Fixture& f) { f.manifest["compat"].erase("runtimeLockHash"); }), nullptr,
       "sidecar bundle p1: runtimeLockHash does not equal the package's", false},
      {"entry not listed", older([](Fixture& f) {
         f.manifest["files"] = Json::array({{{"path", "/lib/a.js"}, {"size", 3}}});
       }),
       nullptr, "sidecar bundle p1: server-bundle.cjs is not one of its files", false},
      // Nothing in an older package's grammar stops an entry that climbs out; it is
      // refused before it could be spawned.
      {"entry climbs out", older([](Fixture& f) {
         f.manifest["compat"]["spawn"] = {{"entry", "../../evil.js"}};
         f.manifest["files"].push_back({{"path", "/../../evil.js"}, {"size", 4}});
       }),
       [](Fixture& f) { writeText(f.data / "sidecar-ota" / "evil.js", "evil"); },
       "sidecar bundle p1: entry \"../../evil.js\" is not a plain relative path", false},
  });
}

TEST(OverlayResolve, FreshnessProbeAndEntry) {
  runRows({
      {"same version, created a second early",
       [](Fixture& f) {
         f.manifest["version"] = "2.0";
         f.manifest["createdAt"] = "2024-12-31T23:59:59Z";
       },
       nullptr,
       "sidecar bundle p1 (2.0, created 2024-12-31T23:59:59Z) is older than the packaged 2.0.0 "
       "(built 2025-01-01T00:00:00.000Z)",
       false},
      {"same version, same time",
       [](Fixture& f) {
         f.manifest["version"] = "2.0.0";
         f.manifest["createdAt"] = "2025-01-01T00:00:00Z";
       },
       nullptr, "", true},
      {"same version, unparsable time",
       [](Fixture& f) {
         f.manifest["version"] = "2.0.0";
         f.manifest["createdAt"] = "yesterday";
       },
       nullptr,
       "sidecar bundle p1 (2.0.0, created yesterday) is older than the packaged 2.0.0 (built "
       "2025-01-01T00:00:00.000Z)",
       false},
      {"same version, no build date",
       [](Fixture& f) {
         f.manifest["version"] = "2.0.0";
         f.buildInfo.erase("buildDate");
       },
       nullptr,
       "sidecar bundle p1 (2.0.0, created 2025-02-01T00:00:00Z) is older than the packaged 2.0.0 "
       "(built no buildDate)",
       false},
      {"lower version", [](Fixture& f) { f.manifest["version"] = "1.99"; }, nullptr,
       "sidecar bundle p1 (1.99, created 2025-02-01T00:00:00Z) is older than the packaged 2.0.0 "
       "(built 2025-01-01T00:00:00.000Z)",
       false},
      {"version missing",
       [](Fixture& f) {
         f.manifest.erase("version");
         f.manifest.erase("createdAt");
       },
       nullptr,
       "sidecar bundle p1 (, created ) is older than the packaged 2.0.0 (built "
       "2025-01-01T00:00:00.000Z)",
       false},
      {"files not an array", [](Fixture& f) { f.manifest["files"] = Json::object(); }, nullptr,
       "sidecar bundle p1: manifest lists no files", false},
      {"file without size",
       [](Fixture& f) {
         f.manifest["files"][1] = {{"path", "/lib/a.js"}, {"size", 3.5}};
       },
       nullptr, "sidecar bundle p1: manifest lists a file without a path and size", false},
      {"relative path",
       [](Fixture& f) {
         f.manifest["files"][1] = {{"path", "lib/a.js"}, {"size", 3}};
       },
       nullptr, "sidecar bundle p1: manifest lists a file without a path and size", false},
      // The first mismatch in manifest order wins.
      {"size off by one",
       [](Fixture& f) {
         f.manifest["files"][1]["size"] = 4;
         f.manifest["files"].push_back({{"path", "/lib/missing.js"}, {"size", 1}});
       },
       nullptr, "sidecar bundle p1: /lib/a.js is 3 bytes, manifest says 4", false},
      {"file missing", nullptr, [](Fixture& f) { fs::remove(f.relay / "lib" / "a.js"); },
       "sidecar bundle p1: /lib/a.js missing", false},
      {"file is a link", nullptr,
       [](Fixture& f) {
         fs::rename(f.relay / "lib" / "a.js", f.relay / "lib" / "b.js");
         fs::create_symlink("b.js", f.relay / "lib" / "a.js");
       },
       "sidecar bundle p1: /lib/a.js missing", false},
      {"file is a folder", nullptr,
       [](Fixture& f) {
         fs::remove(f.relay / "lib" / "a.js");
         fs::create_directory(f.relay / "lib" / "a.js");
       },
       "sidecar bundle p1: /lib/a.js missing", false},
      {"node_modules dangling", nullptr,
       [](Fixture& f) {
         fs::remove(f.relay / "node_modules");
         fs::create_directory_symlink(f.tmp.path() / "nowhere", f.relay / "node_modules");
       },
       "sidecar bundle p1: node_modules link missing or dangling", false},
      {"node_modules link to folder", nullptr,
       [](Fixture& f) {
         fs::remove(f.relay / "node_modules");
         fs::create_directory(f.tmp.path() / "modules");
         fs::create_directory_symlink(f.tmp.path() / "modules", f.relay / "node_modules");
       },
       "", true},
      {"node_modules is a file", nullptr,
       [](Fixture& f) {
         fs::remove(f.relay / "node_modules");
         writeText(f.relay / "node_modules", "x");
       },
       "sidecar bundle p1: node_modules link missing or dangling", false},
      {"default entry not listed",
       [](Fixture& f) {
         f.manifest["files"] = Json::array({{{"path", "/lib/a.js"}, {"size", 3}}});
       },
       nullptr, "sidecar bundle p1: server-bundle.cjs is not one of its files", false},
  });
}

TEST(OverlayResolve, SpawnOfAnAdmittedBundle) {
  Fixture fx;
  fx.manifest["compat"]["spawn"] = {{"entry", "lib/a.js"}, {"args", {"--expose-gc", "--x=1"}}};
  fx.state["attempts"] = {{"p1", 1}, {"other", 2}};
  fx.write();
  RecordingLogger log;
  DurableOverlayWriter writer;
  auto d = resolve(fx.inputs("2025-03-01T12:00:00.000Z"), log, writer);
  EXPECT_EQ(d, Decision::fromOverlay(
                   Spawn{"p1", fx.relay, fx.relay / "lib" / "a.js", {"--expose-gc", "--x=1"}}));
  Json state = readJson(statePath(fx.data));
  EXPECT_EQ(state["attempts"], j(R"({"p1": 2, "other": 2})"));
  EXPECT_EQ(state["liveness"], j(R"({"publishId": "p1", "attempt": "2025-01-01T00:00:00Z",
                                     "boots": 1, "since": "2025-03-01T12:00:00.000Z"})"));
  EXPECT_EQ(state["sidecarOwned"], j(R"({"keep": true})"));
  EXPECT_EQ(state["highWater"], j(R"({"stable": 4})"));
}

TEST(OverlayResolve, SpawnOfAndListsFile) {
  struct Row {
    const char* manifest;
    EntryPoint want;
  } rows[] = {
      {R"({})", {"server-bundle.cjs", {}}},
      {R"({"compat": {"spawn": {"args": ["--a"]}}})", {"server-bundle.cjs", {}}},
      {R"({"compat": {"spawn": {"entry": "m.js", "args": ["--a", "", 3, "-b"]}}})",
       {"m.js", {"--a", "-b"}}},
      {R"({"compat": {"spawn": {"entry": "m.js", "args": {"a": 1}}}})", {"m.js", {}}},
      {R"({"compat": []})", {"server-bundle.cjs", {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest);
    EXPECT_EQ(entryPointOf(j(row.manifest)), row.want);
  }
  Json m = j(R"({"files": [3, {"path": 1}, {"path": "/a.js"}]})");
  EXPECT_TRUE(listsFile(m, "/a.js"));
  EXPECT_FALSE(listsFile(m, "a.js"));
  EXPECT_EQ(highWater(j(R"({"highWater": {"c": 9}})"), std::string("c")), 9);
  EXPECT_EQ(highWater(j(R"({"highWater": {"c": 9}})"), std::nullopt), 0);
}

TEST(OverlayResolve, UnrecordableLaunchIsNotSpawned) {
  Fixture fx;
  fx.write();
  auto before = readFile(statePath(fx.data));
  RecordingLogger log;
  FailingWriter writer(/*failWrite=*/true, /*failAppend=*/true);
  auto d = resolve(fx.inputs(), log, writer);
  EXPECT_EQ(d,
            Decision::packaged("sidecar bundle p1: could not record the boot attempt: disk full"));
  EXPECT_EQ(writer.writes, 1);
  EXPECT_EQ(readFile(statePath(fx.data)), before);
}

TEST(OverlayResolve, FailedQuarantineWriteIsLoggedAndRetriedNextTime) {
  Fixture fx;
  fx.state["attempts"] = {{"p1", 3}};
  fx.write();
  RecordingLogger log;
  FailingWriter failing(/*failWrite=*/true, /*failAppend=*/true);
  auto d = resolve(fx.inputs(), log, failing);
  EXPECT_EQ(d, Decision::packaged("sidecar bundle p1 failed to boot 3 times; marked bad"));
  EXPECT_EQ(log.appLines, std::vector<std::string>{
                              "[SidecarOverlay] could not persist quarantine of p1: disk full"});
  DurableOverlayWriter writer;
  EXPECT_EQ(resolve(fx.inputs(), log, writer), d);
  Json state = readJson(statePath(fx.data));
  EXPECT_EQ(state["bad"], j(R"(["p1"])"));
  EXPECT_TRUE(state["current"].is_null());
  EXPECT_EQ(state["lastBad"], j(R"({"version": "p1", "reason": "failed to boot 3 times"})"));
  EXPECT_EQ(state["attempts"]["p1"], 3);
  EXPECT_EQ(resolve(fx.inputs(), log, writer), Decision::packaged("no sidecar bundle activated"));
}

// Three launches that never report READY, then the fourth decision condemns; a READY in
// between resets the count.
TEST(OverlayLiveness, BootAttemptsAcrossLaunches) {
  Fixture fx;
  fx.write();
  RecordingLogger log;
  DurableOverlayWriter writer;
  auto attempts = [&] { return readJson(statePath(fx.data))["attempts"]["p1"]; };
  EXPECT_TRUE(resolve(fx.inputs(), log, writer).isOverlay());
  EXPECT_TRUE(resolve(fx.inputs(), log, writer).isOverlay());
  EXPECT_EQ(attempts(), 2);
  recordHealthy(fx.data, "p1", log, writer);
  EXPECT_EQ(attempts(), 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(resolve(fx.inputs(), log, writer).isOverlay());
    EXPECT_EQ(attempts(), i);
  }
  EXPECT_EQ(resolve(fx.inputs(), log, writer),
            Decision::packaged("sidecar bundle p1 failed to boot 3 times; marked bad"));
  EXPECT_EQ(attempts(), 3);
  EXPECT_TRUE(log.appLines.empty());
}

TEST(OverlayLiveness, RecordHealthy) {
  struct Row {
    const char* name;
    const char* attempts;  // nullptr: no attempts key
    bool written;
  } rows[] = {
      {"no attempts", nullptr, false},           {"no entry", R"({"other": 2})", false},
      {"zero", R"({"p1": 0})", false},           {"malformed", R"({"p1": "2"})", false},
      {"two", R"({"p1": 2, "other": 5})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Json state = j(R"({"current": {"publishId": "p1"}, "liveness": {"boots": 3}})");
    if (row.attempts) state["attempts"] = j(row.attempts);
    writeJson(statePath(dir.path()), state);
    auto before = readFile(statePath(dir.path()));
    RecordingLogger log;
    FailingWriter writer(false, false);
    recordHealthy(dir.path(), "p1", log, writer);
    EXPECT_EQ(writer.writes, row.written ? 1 : 0);
    if (row.written) {
      Json after = readJson(statePath(dir.path()));
      EXPECT_EQ(after["attempts"], j(R"({"p1": 0, "other": 5})"));
      EXPECT_EQ(after["liveness"], j(R"({"boots": 3})"));
    } else {
      EXPECT_EQ(readFile(statePath(dir.path())), before);
    }
  }
  TempDir dir;
  writeJson(statePath(dir.path()), j(R"({"attempts": {"p1": 1}})"));
  RecordingLogger log;
  FailingWriter failing(true, true);
  recordHealthy(dir.path(), "p1", log, failing);
  EXPECT_EQ(log.appLines, std::vector<std::string>{
                              "[SidecarOverlay] could not reset boot attempts for p1: disk full"});
}

TEST(OverlayLiveness, StepSequence) {
  const Json marker = "2025-01-01T00:00:00Z";
  Json record;  // absent at first
  struct Launch {
    const char* now;
    std::int64_t boots;
    bool condemn;
  } launches[] = {
      {"2025-03-01T00:00:00.000Z", 1, false}, {"2025-03-01T01:00:00.000Z", 2, false},
      {"2025-03-01T02:00:00.000Z", 3, false}, {"2025-03-01T03:00:00.000Z", 4, false},
      {"2025-03-01T04:00:00.000Z", 5, false}, {"2025-03-01T23:00:00.000Z", 6, false},
      {"2025-03-02T01:00:00.000Z", 6, true},
  };
  for (const auto& l : launches) {
    SCOPED_TRACE(l.now);
    auto s = OtaLiveness::step(record.is_null() ? nullptr : &record, "p1", &marker, at(l.now));
    EXPECT_EQ(s.condemn, l.condemn);
    EXPECT_EQ(s.record["boots"], l.boots);
    EXPECT_EQ(s.record["since"], "2025-03-01T00:00:00.000Z");
    EXPECT_EQ(s.record["attempt"], marker);
    record = s.record;
  }
}

TEST(OverlayLiveness, StepRestarts) {
  const Json stored = j(R"({"publishId": "p1", "attempt": "m1", "boots": 7,
                           "since": "2025-01-01T00:00:00.000Z", "extra": 1})");
  const SystemTime now = at("2025-01-01T10:00:00.000Z");
  const Json fresh1 = j(R"({"publishId": "p1", "attempt": "m1", "boots": 1,
                           "since": "2025-01-01T10:00:00.000Z"})");
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::optional<Json> observed;  // nullopt: absent
    Json want;
  } rows[] = {
      {"kept, extra key kept", nullptr, Json("m1"),
       j(R"({"publishId": "p1", "attempt": "m1", "boots": 8,
             "since": "2025-01-01T00:00:00.000Z", "extra": 1})")},
      {"marker changed", nullptr, Json("m2"), j(R"({"publishId": "p1", "attempt": "m2", "boots": 1,
             "since": "2025-01-01T10:00:00.000Z"})")},
      {"marker compared canonically", [](Json& r) { r["attempt"] = j(R"({"b": 1, "a": 2.0})"); },
       j(R"({"a": 2, "b": 1})"), j(R"({"publishId": "p1", "attempt": {"b": 1, "a": 2.0}, "boots": 8,
             "since": "2025-01-01T00:00:00.000Z", "extra": 1})")},
      {"absent equals null", [](Json& r) { r["attempt"] = nullptr; }, std::nullopt,
       j(R"({"publishId": "p1", "attempt": null, "boots": 8,
             "since": "2025-01-01T00:00:00.000Z", "extra": 1})")},
      {"missing attempt equals absent", [](Json& r) { r.erase("attempt"); }, std::nullopt,
       j(R"({"publishId": "p1", "boots": 8, "since": "2025-01-01T00:00:00.000Z", "extra": 1})")},
      {"another bundle", [](Json& r) { r["publishId"] = "p0"; }, Json("m1"), fresh1},
      {"since not a time", [](Json& r) { r["since"] = "2025-01-01 00:00"; }, Json("m1"), fresh1},
      {"boots zero", [](Json& r) { r["boots"] = 0; }, Json("m1"), fresh1},
      {"boots string", [](Json& r) { r["boots"] = "7"; }, Json("m1"), fresh1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json r = stored;
    if (row.change) row.change(r);
    auto s = OtaLiveness::step(&r, "p1", row.observed ? &*row.observed : nullptr, now);
    EXPECT_FALSE(s.condemn);
    EXPECT_EQ(s.record, row.want);
  }
  auto none = OtaLiveness::step(nullptr, "p1", nullptr, now);
  EXPECT_EQ(none.record["attempt"], nullptr);
  EXPECT_EQ(none.record["boots"], 1);
}

TEST(OverlayLiveness, NeverPollingBundleIsCondemnedByResolve) {
  Fixture fx;
  fx.state["liveness"] = j(R"({"publishId": "p1", "attempt": "2025-01-01T00:00:00Z",
                              "boots": 5, "since": "2025-02-28T12:00:00.000Z"})");
  fx.state["attempts"] = {{"p1", 1}};
  fx.write();
  RecordingLogger log;
  DurableOverlayWriter writer;
  EXPECT_EQ(resolve(fx.inputs("2025-03-01T11:59:59.999Z"), log, writer).isOverlay(), true);
  EXPECT_EQ(readJson(statePath(fx.data))["liveness"]["boots"], 6);
  EXPECT_EQ(resolve(fx.inputs("2025-03-01T12:00:00.000Z"), log, writer),
            Decision::packaged(
                "sidecar bundle p1 never polled for updates in 5 boots over 24 h; marked bad"));
  Json state = readJson(statePath(fx.data));
  EXPECT_EQ(state["bad"], j(R"(["p1"])"));
  EXPECT_EQ(state["lastBad"]["reason"], "never polled for updates in 5 boots over 24 h");
  EXPECT_EQ(state["attempts"]["p1"], 2);  // the condemning decision records no launch
}

TEST(OverlayTime, IsoFormats) {
  auto t = OtaLiveness::parseIso("2025-01-02T03:04:05.678Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(OtaLiveness::iso(*t), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(OtaLiveness::iso(*OtaLiveness::parseIso("2025-01-02T03:04:05Z")),
            "2025-01-02T03:04:05.000Z");
  for (const char* bad : {"2025-01-02 03:04:05Z", "2025-01-02T03:04:05",
                          "2025-01-02T03:04:05+01:00", "", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(OtaLiveness::parseIso(bad));
  }
}

}  // namespace
}  // namespace quibex::SidecarOverlay
