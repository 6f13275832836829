// The shell's face against real peers: "Copy Debug Log" against the reference sidecar run by
// the real server manager (with and without the relay secret, unified and raw), and the
// signed release feed read from files through libcurl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/linux/curl_http_client.h"
#include "platform/linux/processes/process_linux.h"
#include "shell/debug_log_export.h"
#include "shell/ed25519_fixture.h"
#include "shell/shell_fixture.h"
#include "shell/updates.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;

template <typename F>
bool pumpUntil(VirtualMainLoop& loop, F done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    loop.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The packaged reference sidecar under the real server manager, on a port of its choosing.
class ReferenceSidecar {
 public:
  ReferenceSidecar() {
    fs::create_directories(logDir);
    std::ofstream(logDir / "app.log") << "[2025-03-01T12:00:00.000Z] [AppDelegate] === quibex "
                                         "launched ===\n";
    std::ofstream(logDir / "relay.log") << "[2025-03-01T12:00:01.000Z] [relay] listening\n";
    ServerManagerConfig config;
    config.resourcesDir = fs::path(QUIBEX_STAGED_RESOURCES);
    config.applicationSupportDir = dir.path() / "support";
    config.overrideNodePath = NODE_EXECUTABLE;
    config.overrideDataDir = (dir.path() / "relay-data").string();
    server = std::make_unique<ServerManager>(
        config, ServerManagerServices{loop, log, launcher, notifier, writer,
                                      fixedEnvironment({{"QUIBEX_RELAY_PORT", "0"},
                                                        {"QUIBEX_RELAY_HTTPS_PORT", "0"},
                                                        {"PATH", "/usr/bin:/bin"}}),
                                      [](const std::string& p) { return fs::exists(p); },
                                      [] { return std::chrono::system_clock::now(); },
                                      [](const std::string&) {}});
    endpoint = std::make_unique<SidecarEndpoint>(*server);
    server->onEvent = [this](const ServerEvent& e) {
      if (auto* ready = std::get_if<ReadyEvent>(&e)) {
        endpoint->noteReady(*ready);
        isReady = true;
      }
    };
  }
  ~ReferenceSidecar() {
    server->stop();
    pumpUntil(
        loop, [&] { return !server->hasUnfinishedLaunches(); }, 15s);
    exporter.reset();
    server.reset();
  }
  bool start() {
    if (!server->start()) return false;
    return pumpUntil(loop, [&] { return isReady; });
  }
  DebugLogExporter& exporterWith(std::function<std::optional<std::string>()> secret) {
    exporter = std::make_unique<DebugLogExporter>(
        DebugLogExportServices{loop, log, http, clipboard, *endpoint, std::move(secret), logDir,
                               [] { return std::chrono::system_clock::now(); }});
    exporter->onCopied = [this](const std::string&, bool u) { unified = u; };
    return *exporter;
  }
  std::string copy(DebugLogExporter& e) {
    size_t before = clipboard.history.size();
    e.copyDebugLog();
    if (!pumpUntil(loop, [&] { return clipboard.history.size() > before; })) return "<timed out>";
    return clipboard.texts().back();
  }

  ScratchDir dir;
  fs::path logDir = dir.path() / "logs";
  VirtualMainLoop loop;
  RecordingLogger log;
  LinuxProcessLauncher launcher;
  testing::NullNotifier notifier;
  DurableOverlayWriter writer;
  CurlHttpClient http;
  SimClipboard clipboard;
  std::unique_ptr<ServerManager> server;
  std::unique_ptr<SidecarEndpoint> endpoint;
  std::unique_ptr<DebugLogExporter> exporter;
  bool isReady = false;
  bool unified = false;
};

TEST(DebugLogWithTheReferenceSidecar, SignedRequestsGetTheUnifiedLog) {
  ReferenceSidecar s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.server->state().relaySessionSecret);
  DebugLogExporter& e = s.exporterWith([&] { return s.server->state().relaySessionSecret; });
  std::string text = s.copy(e);
  EXPECT_TRUE(s.unified);
  EXPECT_THAT(text, HasSubstr("=== Quibex Unified Debug Log ===\nTimestamp: "));
  EXPECT_THAT(text, HasSubstr("Total entries: "));
  EXPECT_THAT(text, HasSubstr("Sources: "));
  EXPECT_THAT(text,
              ::testing::ContainsRegex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[INFO\\] \\["));
  // The secret itself is never part of what is copied.
  EXPECT_THAT(text, Not(HasSubstr(*s.server->state().relaySessionSecret)));
}

TEST(DebugLogWithTheReferenceSidecar, WithoutOrWithAWrongSecretTheRawFilesAreCopied) {
  ReferenceSidecar s;
  ASSERT_TRUE(s.start());
  struct Row {
    const char* name;
    std::optional<std::string> secret;
  } rows[] = {{"no secret yet", std::nullopt}, {"another run's secret", std::string(64, 'a')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DebugLogExporter& e = s.exporterWith([&] { return row.secret; });
    std::string text = s.copy(e);
    EXPECT_FALSE(s.unified);
    EXPECT_THAT(text, HasSubstr("=== Quibex Debug Log ===\nTimestamp: "));
    EXPECT_THAT(text, HasSubstr("=== app.log ===\n[2025-03-01T12:00:00.000Z] [AppDelegate] === "
                                "quibex launched ===\n\n\n=== relay.log ===\n"));
  }
  // And with the sidecar gone.
  s.server->stop();
  ASSERT_TRUE(pumpUntil(s.loop, [&] { return !s.server->hasUnfinishedLaunches(); }));
  DebugLogExporter& e = s.exporterWith([&] { return s.server->state().relaySessionSecret; });
  EXPECT_THAT(s.copy(e), HasSubstr("=== Quibex Debug Log ==="));
}

TEST(ReleaseFeedFromFiles, SignedFeedsAreOfferedAndTamperedOnesRefused) {
  testing::FeedSigner signer;
  ScratchDir feeds;
  const std::string newer =
      R"({"releases":[{"version":"2.0.0","releasePage":"https://example.org/2.0.0"}]})";
  std::ofstream(feeds.path() / "feed.json") << newer;
  std::ofstream(feeds.path() / "feed.json.sig") << signer.signatureFile(newer);
  std::ofstream(feeds.path() / "tampered.json") << newer;
  std::ofstream(feeds.path() / "tampered.json.sig") << signer.signatureFile(newer + " ");

  testing::ShellHost h;
  CurlHttpClient http;
  struct Row {
    const char* name;
    std::string feed;
    size_t asked;  ///< alerts so far, this row's included
    const char* last;
  } rows[] = {
      {"newer and signed", (feeds.path() / "feed.json").string(), 1,
       "A new version of Quibex is available!"},
      {"bad signature", (feeds.path() / "tampered.json").string(), 2, "Update Error!"},
      {"unreachable", "file://" + (feeds.path() / "missing.json").string(), 3, "Update Error!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateSettings settings;
    settings.feed = row.feed;
    settings.publicKey = signer.publicKeyBase64();
    settings.currentVersion = "1.4.2";
    UpdateManager updates(UpdateServices{h.loop, h.log, http, h.alerts, h.workspace, *h.shell,
                                         *h.server, h.writer, testing::fixedWallClock},
                          settings);
    updates.setup();
    updates.checkForUpdates();
    ASSERT_TRUE(pumpUntil(h.loop, [&] { return updates.canCheckForUpdates(); }));
    ASSERT_EQ(h.alerts.asked.size(), row.asked);
    EXPECT_EQ(h.alerts.asked.back().messageText, row.last);
  }
  EXPECT_THAT(h.log.systemLines,
              ::testing::Contains("[Updater] Update check failed: the release feed's signature "
                                  "does not verify; feed refused"));
}

}  // namespace
}  // namespace quibex
