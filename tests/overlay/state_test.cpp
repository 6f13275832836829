#include <gtest/gtest.h>

#include "overlay/liveness.h"
#include "overlay/overlay_fixture.h"
#include "overlay/sidecar_overlay.h"

namespace quibex::SidecarOverlay {
namespace {

using quibex::testing::FailingWriter;
using quibex::testing::readJson;
using quibex::testing::TempDir;
using quibex::testing::writeJson;
using quibex::testing::writeText;

Json j(const char* text) { return Json::parse(text); }

SystemTime at(const char* iso) { return *OtaLiveness::parseIso(iso); }

TEST(OverlayState, ReadingFallsBackToEmptyBadList) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Json want;
  } rows[] = {
      {"missing", std::nullopt, j(R"({"bad": []})")},
      {"empty array", "[]", j(R"({"bad": []})")},
      {"invalid", "{\"bad\": [", j(R"({"bad": []})")},
      {"number", "42", j(R"({"bad": []})")},
      {"object kept whole", R"({"x": {"y": 1}, "bad": ["a", 3]})",
       j(R"({"x": {"y": 1}, "bad": ["a", 3]})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.content) writeText(statePath(dir.path()), *row.content);
    EXPECT_EQ(readState(dir.path()), row.want);
  }
  EXPECT_EQ(statePath("/data"), std::filesystem::path("/data/sidecar-ota/state.json"));
}

TEST(OverlayState, MarkBad) {
  struct Row {
    const char* name;
    const char* before;
    const char* after;
  } rows[] = {
      {"appends and clears current",
       R"({"current": {"publishId": "p1", "channel": "c"}, "bad": ["p0"]})",
       R"({"current": null, "bad": ["p0", "p1"], "lastBad": {"version": "p1", "reason": "r"}})"},
      {"no duplicate, still updates", R"({"current": {"publishId": "p1"}, "bad": ["p1", 7],
          "lastBad": {"version": "old", "reason": "old"}})",
       R"({"current": null, "bad": ["p1"], "lastBad": {"version": "p1", "reason": "r"}})"},
      {"other current left alone", R"({"current": {"publishId": "p2"}, "z": 1})",
       R"({"current": {"publishId": "p2"}, "z": 1, "bad": ["p1"], "lastBad": {"version": "p1", "reason": "r"}})"},
      {"bad not an array", R"({"bad": {"p1": true}})",
       R"({"bad": ["p1"], "lastBad": {"version": "p1", "reason": "r"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json state = j(row.before);
    markBad(state, "p1", "r");
    EXPECT_EQ(state, j(row.after));
  }
}

TEST(OverlayState, SerializedSortedAndPrettyUnknownKeysSurvive) {
  TempDir dir;
  writeText(statePath(dir.path()),
            R"({"zeta": [1, {"b": 2, "a": 1}], "current": {"publishId": "p"}, "bad": []})");
  DurableOverlayWriter writer;
  RecordingLogger log;
  useInstalledVersion(dir.path(), at("2025-01-02T03:04:05.678Z"), log, writer);
  auto text = readFile(statePath(dir.path()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "bad": [
    "p"
  ],
  "current": null,
  "lastBad": {
    "reason": "user chose the installed version",
    "version": "p"
  },
  "zeta": [
    1,
    {
      "a": 1,
      "b": 2
    }
  ]
}
)");
}

TEST(OverlayStamps, ReadPackagedStamps) {
  const std::string hex(64, 'a');
  Json good = {{"version", "1.2.3"},
               {"buildDate", "2025-01-01T00:00:00Z"},
               {"protocol", 3},
               {"migrationIdentity", hex},
               {"runtimeLockHash", std::string(32, 'F') + std::string(32, '0')}};
  TempDir dir;
  auto path = dir.path() / "build-info.json";
  writeJson(path, good);
  EXPECT_EQ(readPackagedStamps(path),
            (PackagedStamps{"1.2.3", "2025-01-01T00:00:00Z", 3, hex,
                            std::string(32, 'F') + std::string(32, '0')}));
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
  } rows[] = {
      {"version missing", [](Json& b) { b.erase("version"); }},
      {"buildDate number", [](Json& b) { b["buildDate"] = 1; }},
      {"protocol string", [](Json& b) { b["protocol"] = "3"; }},
      {"protocol negative", [](Json& b) { b["protocol"] = -3; }},
      {"identity 63", [](Json& b) { b["migrationIdentity"] = std::string(63, 'a'); }},
      {"identity non-hex", [](Json& b) { b["migrationIdentity"] = std::string(63, 'a') + "g"; }},
      {"lock hash 65", [](Json& b) { b["runtimeLockHash"] = std::string(65, 'a'); }},
      {"array", [](Json& b) { b = Json::array(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json b = good;
    row.change(b);
    writeJson(path, b);
    EXPECT_EQ(readPackagedStamps(path), std::nullopt);
  }
  EXPECT_EQ(readPackagedStamps(dir.path() / "missing.json"), std::nullopt);
}

TEST(OverlayEscapeHatch, SwitchDetection) {
  EXPECT_TRUE(wantsInstalledVersion({"/usr/bin/quibex", "--x", "--use-installed-version"}));
  EXPECT_FALSE(wantsInstalledVersion({"--use-installed-version"}));
  EXPECT_FALSE(wantsInstalledVersion({"/usr/bin/quibex", "--use-installed-version=1"}));
  EXPECT_FALSE(wantsInstalledVersion({}));

  TempDir dir;
  writeJson(statePath(dir.path()), j(R"({"current": {"publishId": "p"}})"));
  RecordingLogger log;
  DurableOverlayWriter writer;
  EXPECT_EQ(useInstalledVersionAtLaunch({"--use-installed-version"}, dir.path(),
                                        at("2025-01-02T03:04:05Z"), log, writer),
            std::nullopt);
  EXPECT_EQ(readJson(statePath(dir.path()))["current"]["publishId"], "p");
  EXPECT_EQ(useInstalledVersionAtLaunch({"quibex", "--use-installed-version"}, dir.path(),
                                        at("2025-01-02T03:04:05Z"), log, writer),
            std::vector<std::string>{"sidecar p"});
  EXPECT_TRUE(readJson(statePath(dir.path()))["current"].is_null());
}

TEST(OverlayEscapeHatch, BothHalves) {
  struct Row {
    const char* name;
    std::optional<std::string> sidecarState;
    std::optional<std::string> uiState;
    std::vector<std::string> labels;
    std::string quarantineLine;  // empty: no log file
  } rows[] = {
      {"both with revision",
       R"({"current": {"publishId": "p7"}})",
       R"({"current": {"version": "3.1.0", "revision": "r2"}, "other": 1})",
       {"sidecar p7", "ui 3.1.0 (r2)"},
       R"({"at":"2025-01-02T03:04:05.678Z","reason":"user chose the installed version","revision":"r2","version":"3.1.0"})"
       "\n"},
      {"empty revision",
       std::nullopt,
       R"({"current": {"version": "3.1.0", "revision": ""}})",
       {"ui 3.1.0"},
       R"({"at":"2025-01-02T03:04:05.678Z","reason":"user chose the installed version","version":"3.1.0"})"
       "\n"},
      {"nothing active", R"({"current": null})", R"({"current": {"version": ""}})", {}, ""},
      {"empty publish id", R"({"current": {"publishId": ""}})", "not json", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.sidecarState) writeText(statePath(dir.path()), *row.sidecarState);
    if (row.uiState) writeText(uiStatePath(dir.path()), *row.uiState);
    auto uiBefore = readFile(uiStatePath(dir.path()));
    RecordingLogger log;
    DurableOverlayWriter writer;
    auto labels = useInstalledVersion(dir.path(), at("2025-01-02T03:04:05.678Z"), log, writer);
    EXPECT_EQ(labels, row.labels);
    EXPECT_TRUE(log.appLines.empty());
    auto quarantine = readFile(quarantineLogPath(dir.path()));
    if (row.quarantineLine.empty()) {
      EXPECT_FALSE(quarantine);
      EXPECT_EQ(readFile(uiStatePath(dir.path())), uiBefore);
    } else {
      EXPECT_EQ(quarantine, row.quarantineLine);
      EXPECT_FALSE(readJson(uiStatePath(dir.path())).contains("current"));
    }
  }
}

TEST(OverlayEscapeHatch, QuarantineLogIsAppended) {
  TempDir dir;
  writeText(quarantineLogPath(dir.path()), "{\"earlier\":1}\n");
  writeJson(uiStatePath(dir.path()), j(R"({"current": {"version": "2"}})"));
  RecordingLogger log;
  DurableOverlayWriter writer;
  useInstalledVersion(dir.path(), at("2025-01-02T03:04:05Z"), log, writer);
  EXPECT_EQ(
      readFile(quarantineLogPath(dir.path())),
      "{\"earlier\":1}\n"
      R"({"at":"2025-01-02T03:04:05.000Z","reason":"user chose the installed version","version":"2"})"
      "\n");
}

TEST(OverlayEscapeHatch, FailuresAreLoggedAndLeaveFilesAlone) {
  TempDir dir;
  writeJson(statePath(dir.path()), j(R"({"current": {"publishId": "p7"}})"));
  writeJson(uiStatePath(dir.path()), j(R"({"current": {"version": "3"}})"));
  auto stateBefore = readFile(statePath(dir.path()));
  auto uiBefore = readFile(uiStatePath(dir.path()));

  {
    SCOPED_TRACE("append fails");
    RecordingLogger log;
    FailingWriter writer(/*failWrite=*/false, /*failAppend=*/true);
    auto labels = useInstalledVersion(dir.path(), at("2025-01-02T03:04:05Z"), log, writer);
    EXPECT_EQ(labels, std::vector<std::string>{"sidecar p7"});
    EXPECT_EQ(log.appLines, std::vector<std::string>{
                                "[SidecarOverlay] could not condemn the UI half 3: disk full"});
    EXPECT_EQ(readFile(uiStatePath(dir.path())), uiBefore);
    EXPECT_EQ(writer.writes, 1);  // the sidecar state only
  }
  writeText(statePath(dir.path()), *stateBefore);
  {
    SCOPED_TRACE("writes fail");
    RecordingLogger log;
    FailingWriter writer(/*failWrite=*/true, /*failAppend=*/false);
    auto labels = useInstalledVersion(dir.path(), at("2025-01-02T03:04:05Z"), log, writer);
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(log.appLines, (std::vector<std::string>{
                                "[SidecarOverlay] could not condemn sidecar p7: disk full",
                                "[SidecarOverlay] could not condemn the UI half 3: disk full"}));
    EXPECT_EQ(readFile(statePath(dir.path())), stateBefore);
  }
}

TEST(OverlayHost, EnvironmentAndRuntimeVersions) {
  auto env = hostEnvironment("linux", {"linux:event.READY", "linux:channel.voice.start"},
                             {{"os", "6.1.0"}, {"webview", "2.42.4"}});
  EXPECT_EQ(
      env, (std::map<std::string, std::string>{
               {"QUIBEX_HOST_PLATFORM", "linux"},
               {"QUIBEX_HOST_CAPABILITIES", R"(["linux:event.READY","linux:channel.voice.start"])"},
               {"QUIBEX_HOST_VERSIONS", R"({"os":"6.1.0","webview":"2.42.4"})"}}));

  struct Row {
    const char* kernel;
    std::optional<std::string> webkit;
    std::map<std::string, std::string> want;
  } rows[] = {
      {"6.1.0-18-amd64", "2.42.4", {{"os", "6.1.0"}, {"webview", "2.42.4"}}},
      {"5.15.0", std::nullopt, {{"os", "5.15.0"}}},
      {"6.8.0.rc3", "2.42 beta", {{"os", "6.8.0"}}},
      {"4.19.", "2.4x", {{"os", "4.19"}}},
      {"generic", "2.44.0", {{"webview", "2.44.0"}}},
      {"", std::nullopt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kernel);
    EXPECT_EQ(linuxRuntimeVersions({row.kernel, row.webkit}), row.want);
  }
}

TEST(OverlayHost, RestartExit) {
  EXPECT_TRUE(isRestartExit(75));
  for (std::optional<int> s :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(1), std::optional<int>(-75),
        std::optional<int>(76), std::optional<int>(75 + 256)}) {
    EXPECT_FALSE(isRestartExit(s));
  }
}

}  // namespace
}  // namespace quibex::SidecarOverlay
