#include "overlay/overlay_command.h"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "overlay/liveness.h"
#include "overlay/overlay_fixture.h"
#include "overlay/sidecar_overlay.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using quibex::testing::readJson;
using quibex::testing::TempDir;
using quibex::testing::writeJson;
using quibex::testing::writeText;

Json j(const char* text) { return Json::parse(text); }

// An activated bundle "p1" that a linux host admits, and its packaged ui-dist.
struct CommandFixture {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path uiDist = tmp.path() / "ui-dist";
  fs::path relay = data / "sidecar-ota" / "p1" / "relay";

  CommandFixture() {
    writeJson(SidecarOverlay::statePath(data),
              j(R"({"current": {"publishId": "p1"}, "attempts": {"p1": 1}})"));
    writeJson(uiDist / "build-info.json",
              j(R"({"admission": 1, "version": "1.0.0", "buildDate": "2025-01-01T00:00:00Z",
                    "protocol": 2, "migrations": [], "contractMigrationIds": []})"));
    writeJson(uiDist / "host-facts.json", j(R"({"externals": ["node"], "node": "20.0.0"})"));
    writeJson(
        data / "sidecar-ota" / "p1" / "manifest.json",
        j(R"({"kind": "sidecar-bundle", "version": "1.1.0", "createdAt": "2025-02-01T00:00:00Z",
                    "files": [{"path": "/server-bundle.cjs", "size": 2}],
                    "publish": {"sequence": 1},
                    "compat": {"protocol": 2, "requires": {"native": ["linux:event.READY"]},
                               "provides": {"migrations": []},
                               "spawn": {"entry": "server-bundle.cjs", "args": ["--a=1"]}}})"));
    writeText(relay / "server-bundle.cjs", "//");
    fs::create_directories(relay / "node_modules");
    writeJson(SidecarOverlay::uiStatePath(data),
              j(R"({"current": {"version": "5", "revision": "r"}})"));
  }

  OverlayCommandContext context() const {
    OverlayCommandContext c;
    c.platform = "linux";
    c.nativeList = {"linux:event.READY"};
    c.runtimeVersions = {{"os", "6.1.0"}};
    c.now = [] { return *OtaLiveness::parseIso("2025-03-01T00:00:00.000Z"); };
    return c;
  }

  struct Result {
    int status;
    std::string out, err;
  };
  Result run(std::vector<std::string> args) {
    std::ostringstream out, err;
    RecordingLogger log;
    DurableOverlayWriter writer;
    int status = runOverlayCommand(args, out, err, context(), log, writer);
    return {status, out.str(), err.str()};
  }
};

// Every file under `root` with its content: a change anywhere shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    files[e.path().string()] = e.is_regular_file() ? readFile(e.path()).value_or("?") : "<dir>";
  }
  return files;
}

TEST(OverlayCommand, ExplainWritesNothingAndMatchesResolve) {
  CommandFixture fx;
  auto before = snapshot(fx.tmp.path());
  auto explained =
      fx.run({"explain", "--data-dir", fx.data.string(), "--ui-dist", fx.uiDist.string()});
  EXPECT_EQ(explained.status, 0);
  EXPECT_EQ(explained.err, "");
  const std::string expected = "overlay: sidecar bundle p1\n  relayDir: " + fx.relay.string() +
                               "\n  entryPath: " + (fx.relay / "server-bundle.cjs").string() +
                               "\n  nodeArgs: [\"--a=1\"]\n";
  EXPECT_EQ(explained.out, expected);
  EXPECT_EQ(snapshot(fx.tmp.path()), before);

  auto resolved =
      fx.run({"resolve", "--data-dir=" + fx.data.string(), "--ui-dist", fx.uiDist.string()});
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(resolved.out, expected);
  EXPECT_EQ(readJson(SidecarOverlay::statePath(fx.data))["attempts"]["p1"], 2);
}

TEST(OverlayCommand, ExplainOfACondemningDecisionCondemnsNothing) {
  CommandFixture fx;
  writeJson(SidecarOverlay::statePath(fx.data),
            j(R"({"current": {"publishId": "p1"}, "attempts": {"p1": 3}})"));
  auto before = snapshot(fx.tmp.path());
  auto r = fx.run({"explain", "--data-dir", fx.data.string(), "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"case":"packaged","reason":"sidecar bundle p1 failed to boot 3 times; marked bad"})"
            "\n");
  EXPECT_EQ(snapshot(fx.tmp.path()), before);
}

TEST(OverlayCommand, JsonDecisions) {
  CommandFixture fx;
  auto r = fx.run(
      {"resolve", "--json", "--data-dir", fx.data.string(), "--ui-dist", fx.uiDist.string()});
  EXPECT_EQ(r.status, 0);
  Json got = Json::parse(r.out);
  EXPECT_EQ(got, (Json{{"case", "overlay"},
                       {"publishId", "p1"},
                       {"relayDir", fx.relay.string()},
                       {"entryPath", (fx.relay / "server-bundle.cjs").string()},
                       {"nodeArgs", {"--a=1"}}}));
  // Without --ui-dist there is no build information.
  auto packaged = fx.run({"explain", "--data-dir", fx.data.string()});
  EXPECT_EQ(packaged.status, 0);
  EXPECT_EQ(packaged.out, "packaged: this package carries no sidecar OTA stamps\n");
}

TEST(OverlayCommand, UseInstalled) {
  CommandFixture fx;
  auto r = fx.run({"use-installed", "--data-dir", fx.data.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "condemned sidecar p1\ncondemned ui 5 (r)\n");
  EXPECT_EQ(readJson(SidecarOverlay::statePath(fx.data))["bad"], j(R"(["p1"])"));
  auto again = fx.run({"use-installed", "--data-dir", fx.data.string(), "--json"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "{\"condemned\":[]}\n");
  auto decision =
      fx.run({"resolve", "--data-dir", fx.data.string(), "--ui-dist", fx.uiDist.string()});
  EXPECT_EQ(decision.out, "packaged: no sidecar bundle activated\n");
}

TEST(OverlayCommand, BadArgumentsAndUnreadableDataDirectory) {
  CommandFixture fx;
  const std::string d = fx.data.string();
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{},
       2,
       "quibex overlay: missing subcommand (explain, resolve or use-installed) (see quibex overlay "
       "--help)\n"},
      {{"frobnicate", "--data-dir", d},
       2,
       "quibex overlay: unknown subcommand frobnicate (see quibex overlay --help)\n"},
      {{"explain"}, 2, "quibex overlay: --data-dir is required (see quibex overlay --help)\n"},
      {{"explain", "--data-dir"},
       2,
       "quibex overlay: --data-dir needs a value (see quibex overlay --help)\n"},
      {{"explain", "--data-dir="},
       2,
       "quibex overlay: --data-dir needs a value (see quibex overlay --help)\n"},
      {{"explain", "--data-dir", d, "--data-dir", d},
       2,
       "quibex overlay: --data-dir given twice (see quibex overlay --help)\n"},
      {{"explain", "--data-dir", d, "--verbose"},
       2,
       "quibex overlay: unknown option --verbose (see quibex overlay --help)\n"},
      {{"explain", "resolve", "--data-dir", d},
       2,
       "quibex overlay: unexpected argument resolve (see quibex overlay --help)\n"},
      {{"use-installed", "--data-dir", d, "--ui-dist", d},
       2,
       "quibex overlay: use-installed takes no --ui-dist (see quibex overlay --help)\n"},
      {{"explain", "--data-dir", d + "/nope"},
       1,
       "quibex overlay: cannot read data directory " + d + "/nope: No such file or directory\n"},
      {{"use-installed", "--data-dir", (fx.uiDist / "build-info.json").string()},
       1,
       "quibex overlay: cannot read data directory " + (fx.uiDist / "build-info.json").string() +
           ": Not a directory\n"},
  };
  for (const auto& row : rows) {
    std::string name;
    for (const auto& a : row.args) name += a + " ";
    SCOPED_TRACE(name);
    auto before = snapshot(fx.tmp.path());
    auto r = fx.run(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(fx.tmp.path()), before);
  }
  auto help = fx.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: quibex overlay"), std::string::npos);
}

}  // namespace
}  // namespace quibex
