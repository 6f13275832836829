#include "sidecar/server_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/virtual_main_loop.h"
#include "platform/sim/sim_notifier.h"
#include "platform/sim/sim_process.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A resources folder with a packaged bundle, Node.js at /usr/bin/node, and an empty data
// directory, all in a temporary folder; the existence check sees the real files plus
// whatever the test lists in `extraPaths`.
class ServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-sm-XXXXXX";
    root_ = mkdtemp(tmpl);
    resources_ = root_ / "share/quibex";
    fs::create_directories(resources_ / "relay");
    std::ofstream(resources_ / "relay/server-bundle.cjs") << "// bundle";
    env_ = {{"PATH", "/usr/bin"}};
    launcher_.environment = {{"PATH", "/usr/bin"}, {"quibex_AGENT_BUNDLE", "/inherited"}};
  }
  void TearDown() override {
    // Sim children only end when told; end them the way SIGKILL would.
    for (auto& child : launcher_.launches)
      if (child) child->terminate({9, TerminationReason::uncaughtSignal});
    manager_.reset();
    fs::remove_all(root_);
  }

  ServerManager& make(ServerManagerConfig config = {}) {
    config.resourcesDir = resources_;
    config.applicationSupportDir = root_ / "support";
    if (!config.overrideNodePath) config.overrideNodePath = "/usr/bin/node";
    config.platform = "linux";
    config.timeZone = "Europe/Berlin";
    ServerManagerServices services{loop_,
                                   log_,
                                   launcher_,
                                   notifier_,
                                   writer_,
                                   fixedEnvironment(env_),
                                   [this](const std::string& p) {
                                     return p == "/usr/bin/node" || extraPaths_.count(p) ||
                                            fs::exists(p);
                                   },
                                   [] { return SystemTime{} + 1000h; },
                                   [this](const std::string& line) { printed_.push_back(line); }};
    if (overlayDecision_)
      services.resolve = [d = *overlayDecision_](const SidecarOverlay::ResolveInputs&) {
        return d;
      };
    manager_ = std::make_unique<ServerManager>(std::move(config), std::move(services));
    manager_->onEvent = [this](const ServerEvent& e) { events_.push_back(e); };
    return *manager_;
  }

  fs::path root_, resources_;
  std::map<std::string, std::string, std::less<>> env_;
  std::set<std::string> extraPaths_;
  VirtualMainLoop loop_;
  RecordingLogger log_;
  SimProcessLauncher launcher_;
  SimUserNotifier notifier_;
  DurableOverlayWriter writer_;
  std::vector<std::string> printed_;
  std::vector<ServerEvent> events_;
  std::optional<SidecarOverlay::Decision> overlayDecision_;
  std::unique_ptr<ServerManager> manager_;
};

TEST_F(ServerManagerTest, StartLaunchesPackagedBundleWithItsEnvironment) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  ASSERT_EQ(launcher_.launches.size(), 1u);
  const auto& o = launcher_.last()->options();
  EXPECT_EQ(o.executable, "/usr/bin/node");
  EXPECT_EQ(o.arguments,
            std::vector<std::string>{(resources_ / "relay/server-bundle.cjs").string()});
  EXPECT_EQ(o.workingDirectory, (resources_ / "relay").string());
  const auto& env = o.environment;
  EXPECT_EQ(env.at("PORT"), "3847");
  EXPECT_EQ(env.at("HTTPS_PORT"), "3848");
  EXPECT_EQ(env.at("TZ"), "Europe/Berlin");
  EXPECT_EQ(env.at("quibex_DATA_DIR"), (root_ / "support/quibex/relay-data").string());
  EXPECT_EQ(env.at("NODE_PATH"), (resources_ / "relay/node_modules").string());
  EXPECT_EQ(env.at("PATH"), "/usr/bin");  // no bundled uv: unchanged
  EXPECT_EQ(env.at("quibex_RESOURCES_DIR"), resources_.string());
  EXPECT_EQ(env.at("quibex_HELPERS_DIR"), (resources_ / "helpers").string());
  EXPECT_EQ(env.at("quibex_UI_DIST"), (resources_ / "ui-dist").string());
  EXPECT_EQ(env.at("quibex_HOST_OS"), "linux");
  EXPECT_EQ(env.at("QUIBEX_HOST_PLATFORM"), "linux");
  // No agent bundle packaged: an inherited value is left alone.
  EXPECT_EQ(env.at("quibex_AGENT_BUNDLE"), "/inherited");
  EXPECT_TRUE(m.state().isRunning);
  EXPECT_TRUE(m.isPreventingAppNap());
  EXPECT_FALSE(m.readyWatchdog().isArmed());
  EXPECT_THAT(log_.appLines, Contains(HasSubstr("[ServerManager] Spawning packaged sidecar (")));
  EXPECT_THAT(log_.appLines, Contains("[ServerManager] start() completed"));
}

TEST_F(ServerManagerTest, StartFailuresCarryTheirDescriptions) {
  {
    ServerManagerConfig c;
    c.overrideServerBundlePath = std::nullopt;
    fs::remove(resources_ / "relay/server-bundle.cjs");
    auto& m = make(c);
    auto r = m.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().localizedDescription(),
              "Server bundle not found: server-bundle.cjs. The app may need to be reinstalled.");
    std::ofstream(resources_ / "relay/server-bundle.cjs") << "// bundle";
  }
  {
    ServerManagerConfig c;
    c.overrideNodePath = (root_ / "no-node").string();
    auto& m = make(c);
    auto r = m.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ServerManagerError::nodeNotFound((root_ / "no-node").string()));
  }
  {
    auto& m = make();
    launcher_.failNextLaunch = LaunchError{13, "Permission denied"};
    auto r = m.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().localizedDescription(), "Failed to start server: Permission denied");
    loop_.runUntilIdle();
    EXPECT_FALSE(m.state().isRunning);
  }
}

TEST_F(ServerManagerTest, SecondStartWhileRunningLaunchesNothing) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  ASSERT_TRUE(m.start());
  EXPECT_EQ(launcher_.launches.size(), 1u);
  EXPECT_THAT(log_.appLines, Contains("[ServerManager] Server already running"));
}

TEST_F(ServerManagerTest, PortsComeFromTheEnvironmentWhenDecimal) {
  struct Row {
    const char* value;
    std::int64_t port;
  } rows[] = {{"4000", 4000}, {"+4000", 4000}, {"-1", -1},      {"0", 0},
              {"abc", 3847},  {"", 3847},      {"40 00", 3847}, {"99999999999999999999", 3847}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    env_ = {{"QUIBEX_RELAY_PORT", r.value}};
    EXPECT_EQ(make().port(), r.port);
  }
}

TEST_F(ServerManagerTest, EventsReachTheOwnerAfterTheManagersOwnHandling) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto child = launcher_.last();
  child->feedStdout("log line\n{\"type\":\"READY\",\"port\":5000,\"relaySessionSecret\":\"s3\"}\n");
  child->feedStdout(
      "{\"type\":\"ERROR\"}\n{\"type\":\"NOTIFY_USER\",\"title\":\"T\",\"body\":\"B\","
      "\"threadId\":\"th\"}\n");
  loop_.runUntilIdle();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(m.state().relaySessionSecret, "s3");
  EXPECT_EQ(m.state().lastError, "Unknown error");
  EXPECT_THAT(printed_,
              Contains("[ServerManager] Server ready on port 5000 (HTTPS: 3848), secret: present"));
  EXPECT_THAT(printed_, Contains("[ServerManager] Server error: Unknown error"));
  ASSERT_EQ(notifier_.presented.size(), 1u);
  EXPECT_EQ(notifier_.presented[0].threadId, "th");
  EXPECT_EQ(notifier_.presented[0].title, "T");
  EXPECT_THAT(log_.relayLines, Contains("log line"));
  // The secret never reaches a log.
  for (const auto* lines : {&log_.appLines, &log_.systemLines, &log_.relayLines})
    for (const auto& l : *lines) EXPECT_EQ(l.find("s3"), std::string::npos) << l;
}

TEST_F(ServerManagerTest, NotificationFailuresArePrintedByKind) {
  struct Row {
    NotificationError error;
    const char* line;
  } rows[] = {
      {{NotificationError::Kind::authorizationError, "no service"},
       "[ServerManager] Notification authorization error: no service"},
      {{NotificationError::Kind::authorizationDenied, ""},
       "[ServerManager] Notification not presented \u2014 authorization denied"},
      {{NotificationError::Kind::submitFailed, "refused"},
       "[ServerManager] Failed to present notification: refused"},
  };
  auto& m = make();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    printed_.clear();
    notifier_.nextResult = tl::unexpected(r.error);
    m.handleEvent(NotifyUserEvent{"t", "b", std::nullopt});
    EXPECT_THAT(printed_, ElementsAre(r.line));
  }
}

TEST_F(ServerManagerTest, TerminationOfCurrentEpochBecomesStoppedEvent) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  launcher_.last()->terminate({3, TerminationReason::exit});
  loop_.runUntilIdle();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(std::get<StoppedEvent>(events_[0]).exitCode, 3);
  EXPECT_FALSE(m.state().isRunning);
  EXPECT_FALSE(m.isPreventingAppNap());
  EXPECT_THAT(log_.appLines,
              Contains("[ServerManager] Server process terminated with code 3, reason: 1"));
}

TEST_F(ServerManagerTest, StopThenStartIgnoresTheOldProcessesTermination) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto first = launcher_.last();
  m.stop();
  EXPECT_EQ(first->stdinWritten(), "{\"type\":\"STOP_ALL_MCP_SERVERS\"}\n{\"type\":\"STOP\"}\n");
  loop_.runUntilIdle();
  EXPECT_FALSE(m.state().isRunning);
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto second = launcher_.last();
  ASSERT_NE(first, second);
  first->terminate({0, TerminationReason::exit});
  loop_.runUntilIdle();
  EXPECT_TRUE(events_.empty());
  EXPECT_THAT(log_.appLines, Contains("[ServerManager] Ignoring stale termination (epoch 1 != 2)"));
  // The old force step fires later and leaves the new process alone.
  loop_.advance(8s);
  EXPECT_EQ(m.serverProcess(), second);
  EXPECT_TRUE(second->signalsSent().empty());
  EXPECT_TRUE(m.state().isRunning);
}

TEST_F(ServerManagerTest, StopForcesSigtermAfterEightSeconds) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto child = launcher_.last();
  m.stop();
  loop_.advance(7999ms);
  EXPECT_TRUE(child->signalsSent().empty());
  loop_.advance(1ms);
  EXPECT_EQ(child->signalsSent(), std::vector<ProcessSignal>{ProcessSignal::terminate});
  EXPECT_THAT(log_.appLines, Contains("[ServerManager] Force terminating server..."));
  EXPECT_THAT(log_.appLines, Contains("[ServerManager] Cleanup complete"));
  EXPECT_EQ(m.serverProcess(), nullptr);
}

TEST_F(ServerManagerTest, CommandsAfterExitAreDroppedWithALogLine) {
  auto& m = make();
  m.requestStatus();
  EXPECT_THAT(
      log_.appLines,
      Contains("[ServerManager] Cannot send command - process not running or stdin unavailable"));
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  m.notifySafariProcessState(false);
  EXPECT_EQ(launcher_.last()->stdinWritten(),
            "{\"running\":false,\"type\":\"SAFARI_HOST_STATE\"}\n");
}

// The main loop sends commands and must never wait for the sidecar to read them.
TEST_F(ServerManagerTest, SendingNeverWaitsForASidecarThatStoppedReading) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto child = launcher_.last();
  child->setStdinRoom(0);
  for (int i = 0; i < 20000; ++i) m.requestSyncStatus();  // returns: nothing blocks here
  m.stop();
  EXPECT_EQ(child->stdinWritten(), "");
  EXPECT_THAT(log_.appLines, Contains(HasSubstr("The sidecar is not reading its standard input")));
  // When it reads again it gets the newest status requests and both stops, in order.
  child->setStdinRoom(std::nullopt);
  std::string written = child->stdinWritten();
  EXPECT_TRUE(
      written.ends_with("{\"type\":\"GET_SYNC_STATUS\"}\n{\"type\":\"STOP_ALL_MCP_SERVERS\"}\n{"
                        "\"type\":\"STOP\"}\n"));
  EXPECT_LE(written.size(), 10000 * IpcCommand::getSyncStatus().encodeLine().size());
}

// Signal dispositions belong to each program's main(), not to a library object.
TEST_F(ServerManagerTest, LeavesTheProcessSignalDispositionsAlone) {
  struct sigaction before {
  }, after{};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  make();
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(ServerManagerTest, OverlayLaunchIsWatchedUntilReady) {
  SidecarOverlay::Spawn spawn{
      "pub-7", root_ / "ota/pub-7/relay", root_ / "ota/pub-7/relay/main.cjs", {"--no-warnings"}};
  overlayDecision_ = SidecarOverlay::Decision::fromOverlay(spawn);
  auto& m = make();
  // Watchdog fires: SIGTERM at the time-out, SIGKILL five seconds later.
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto child = launcher_.last();
  EXPECT_EQ(child->options().arguments,
            (std::vector<std::string>{"--no-warnings", spawn.entryPath.string()}));
  EXPECT_EQ(child->options().workingDirectory, spawn.relayDir.string());
  EXPECT_EQ(child->options().environment.count("quibex_AGENT_BUNDLE"), 0u);
  EXPECT_TRUE(m.readyWatchdog().isArmed());
  loop_.advance(119s);
  EXPECT_TRUE(child->signalsSent().empty());
  loop_.advance(1s);
  EXPECT_EQ(child->signalsSent(), std::vector<ProcessSignal>{ProcessSignal::terminate});
  EXPECT_THAT(log_.appLines,
              Contains("[ServerManager] Sidecar overlay pub-7 sent no READY within 120 s; "
                       "killing it (its boot attempt stays counted)"));
  loop_.advance(5s);
  EXPECT_EQ(child->signalsSent(),
            (std::vector<ProcessSignal>{ProcessSignal::terminate, ProcessSignal::kill}));
  child->terminate({9, TerminationReason::uncaughtSignal});
  loop_.runUntilIdle();
  ASSERT_EQ(events_.size(), 1u);

  // A READY at 119 s disarms it and nothing is killed.
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto second = launcher_.last();
  loop_.advance(119s);
  second->feedStdout("{\"type\":\"READY\"}\n");
  loop_.runUntilIdle();
  EXPECT_FALSE(m.readyWatchdog().isArmed());
  loop_.advance(10s);
  EXPECT_TRUE(second->signalsSent().empty());
}

// The host advertises what this build serves and nothing more, in the list the overlay
// admits bundles by and in the sidecar's environment alike.
TEST_F(ServerManagerTest, AdvertisesExactlyWhatThisBuildServes) {
  auto& m = make();
  const std::vector<std::string> expected = {"linux:command.COMPUTER_USE_RESULT",
                                             "linux:command.GET_STATUS",
                                             "linux:command.GET_SYNC_STATUS",
                                             "linux:command.LIST_MCP_SERVERS",
                                             "linux:command.SAFARI_HOST_STATE",
                                             "linux:command.STOP",
                                             "linux:command.STOP_ALL_MCP_SERVERS",
                                             "linux:command.SYSTEM_WAKE",
                                             "linux:event.ACTIVATE_SAFARI",
                                             "linux:event.CLOSE_SAFARI_TABS",
                                             "linux:event.COMPUTER_USE_ACTION",
                                             "linux:event.ERROR",
                                             "linux:event.MCP_ALL_SERVERS_STOPPED",
                                             "linux:event.MCP_SERVERS",
                                             "linux:event.NOTIFY_USER",
                                             "linux:event.READY",
                                             "linux:event.STATUS",
                                             "linux:event.STOPPED",
                                             "linux:event.SYNC_STATUS"};
  EXPECT_EQ(m.hostCapabilities(), expected);
  ASSERT_TRUE(m.start());
  loop_.runUntilIdle();
  auto advertised =
      parseJson(launcher_.last()->options().environment.at("QUIBEX_HOST_CAPABILITIES"));
  ASSERT_TRUE(advertised);
  EXPECT_EQ(*advertised, Json(expected));
  // The same facts for the operator's commands.
  HostFacts facts = hostFactsOf("linux", ShellSurface{}, nullptr, SidecarOverlay::RuntimeFacts{});
  EXPECT_EQ(facts.capabilities, expected);
}

TEST_F(ServerManagerTest, CapabilitiesScriptIsFrozenAndNamesThePlatform) {
  auto& m = make();
  std::string script = m.capabilitiesScript();
  EXPECT_THAT(script, HasSubstr("window.__QuibexNativeCapabilities = Object.freeze({ platform: "
                                "'linux', native: Object.freeze(["));
  EXPECT_THAT(script, HasSubstr("\"linux:event.READY\""));
  EXPECT_THAT(script, HasSubstr("\"linux:command.STOP\""));
  EXPECT_THAT(script, HasSubstr("), runtime: Object.freeze({"));
  EXPECT_TRUE(script.ends_with("} );"));
  auto before = m.hostCapabilities();
  ShellSurface s;
  s.channels["speech"] = {"start"};
  m.setShellSurface(s);
  EXPECT_NE(m.hostCapabilities(), before);
}

}  // namespace
}  // namespace quibex
