#include "shell/app_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/virtual_main_loop.h"
#include "platform/sim/sim_alerts.h"
#include "platform/sim/sim_notifier.h"
#include "platform/sim/sim_process.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The shell over a real ServerManager whose children are simulated: the test plays the
// sidecar (READY lines, exits) and moves virtual time.
class AppShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-shell-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "res/relay");
    std::ofstream(root_ / "res/relay/server-bundle.cjs") << "//";
    ServerManagerConfig config;
    config.resourcesDir = root_ / "res";
    config.applicationSupportDir = root_ / "support";
    config.overrideNodePath = "/usr/bin/node";
    ServerManagerServices services{
        loop_,
        log_,
        launcher_,
        notifier_,
        writer_,
        fixedEnvironment({}),
        [](const std::string& p) { return p == "/usr/bin/node" || fs::exists(p); },
        [] { return SystemTime{}; },
        [this](const std::string& l) { printed_.push_back(l); }};
    server_ = std::make_unique<ServerManager>(config, services);
    shell_ = std::make_unique<AppShell>(
        AppShellServices{loop_, log_, *server_, alerts_, writer_, [] { return SystemTime{}; },
                         [this](const std::string& l) { printed_.push_back(l); }});
    shell_->applicationDidFinishLaunching({"quibex"}, "/logs");
    loop_.runUntilIdle();
  }
  void TearDown() override {
    for (auto& child : launcher_.launches)
      if (child) child->terminate({9, TerminationReason::uncaughtSignal});
    shell_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  void crash(int status = 1) {
    launcher_.last()->terminate({status, TerminationReason::exit});
    loop_.runUntilIdle();
  }
  void ready() {
    launcher_.last()->feedStdout("{\"type\":\"READY\",\"relaySessionSecret\":\"x\"}\n");
    loop_.runUntilIdle();
  }
  size_t launches() const { return launcher_.launches.size(); }

  fs::path root_;
  VirtualMainLoop loop_;
  RecordingLogger log_;
  SimProcessLauncher launcher_;
  SimUserNotifier notifier_;
  DurableOverlayWriter writer_;
  SimAlerts alerts_;
  std::vector<std::string> printed_;
  std::unique_ptr<ServerManager> server_;
  std::unique_ptr<AppShell> shell_;
};

TEST_F(AppShellTest, CrashLoopBacksOffThenGivesUp) {
  ASSERT_EQ(launches(), 1u);
  const int delays[] = {2, 4, 8, 16, 16};
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    crash();
    EXPECT_EQ(shell_->restartAttempts(), n);
    loop_.advance(std::chrono::seconds(delays[n - 1]) - 1ms);
    EXPECT_EQ(launches(), static_cast<size_t>(n));
    loop_.advance(1ms);
    EXPECT_EQ(launches(), static_cast<size_t>(n + 1));
  }
  crash();
  loop_.advance(60s);
  EXPECT_EQ(launches(), 6u);
  EXPECT_THAT(log_.appLines,
              Contains("[AppDelegate] Server stopped unexpectedly, restart attempt 1/5 in 2.0s"));
  EXPECT_THAT(log_.appLines,
              Contains("[AppDelegate] Server stopped unexpectedly, restart attempt 5/5 in 16.0s"));
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Crash recovery: starting server (attempt 3)"));
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Server crashed 5 times, giving up"));
  EXPECT_EQ(shell_->serverStatusTitle(), "Status: Crashed (restart failed)");
}

TEST_F(AppShellTest, GivingUpTellsThePanelAndTheMenuWhy) {
  std::vector<std::string> causes;
  int stops = 0;
  shell_->onSidecarStopped = [&] { ++stops; };
  shell_->onSidecarGaveUp = [&](const std::string& cause) { causes.push_back(cause); };
  shell_->sidecarFailureCause = [] {
    return std::optional<std::string>("port 3847 is in use by another program");
  };
  auto crashUntilGivenUp = [&] {
    for (int n = 1; n <= 5; ++n) {
      crash();
      loop_.advance(16s);
    }
    crash();
  };
  crashUntilGivenUp();
  EXPECT_EQ(stops, 6);
  EXPECT_THAT(causes, ElementsAre("port 3847 is in use by another program"));
  EXPECT_EQ(shell_->serverStatusTitle(),
            "Status: Crashed (restart failed): port 3847 is in use by another program");
  // Retry (the user's restart) starts a new round; without a known cause the user still
  // learns what happened.
  shell_->sidecarFailureCause = [] { return std::optional<std::string>(); };
  shell_->restartServer();
  loop_.advance(3s);
  crashUntilGivenUp();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_THAT(causes[1], HasSubstr("stopped 5 times"));
  EXPECT_EQ(shell_->serverStatusTitle(), "Status: Crashed (restart failed)");
}

TEST_F(AppShellTest, ReadyBetweenCrashesResetsTheCounter) {
  crash();
  loop_.advance(2s);
  crash();
  loop_.advance(4s);
  ready();
  EXPECT_EQ(shell_->restartAttempts(), 0);
  crash();
  EXPECT_EQ(shell_->restartAttempts(), 1);
  const size_t before = launches();
  loop_.advance(2s);
  EXPECT_EQ(launches(), before + 1);
}

TEST_F(AppShellTest, ReadyAsksForStatusAndShowsThePanelOnce) {
  int shown = 0;
  shell_->onFirstReady = [&] { ++shown; };
  ready();
  EXPECT_EQ(launcher_.last()->stdinWritten(),
            "{\"type\":\"GET_STATUS\"}\n{\"type\":\"GET_SYNC_STATUS\"}\n");
  crash();
  loop_.advance(2s);
  ready();
  EXPECT_EQ(shown, 1);
  EXPECT_THAT(printed_, Contains("[AppDelegate] Server ready on port 3847"));
}

TEST_F(AppShellTest, ThePanelsSurfaceIsAdvertisedFromTheFirstLaunchAndItsHooksRunInOrder) {
  // A second shell over the same manager, as a desktop host wires it before launching.
  for (auto& child : launcher_.launches)
    if (child) child->terminate({0, TerminationReason::exit});
  loop_.runUntilIdle();
  std::vector<std::string> calls;
  shell_ = std::make_unique<AppShell>(AppShellServices{loop_, log_, *server_, alerts_, writer_,
                                                       [] { return SystemTime{}; }, [](auto&) {}});
  shell_->shellSurface.channels["clipboard"] = {"write"};
  shell_->onSidepanelInitialize = [&] { calls.push_back("initialize"); };
  auto onReady = shell_->onReady.subscribe(
      [&](const ReadyEvent& e) { calls.push_back("ready " + e.relaySessionSecret.value_or("-")); });
  shell_->onFirstReady = [&] { calls.push_back("show"); };
  shell_->onWake = [&] { calls.push_back("wake"); };
  auto onTerminate = shell_->onTerminate.subscribe([&] { calls.push_back("terminate"); });
  shell_->applicationDidFinishLaunching({"quibex"}, "/logs");
  loop_.runUntilIdle();
  const auto& env = launcher_.last()->options().environment;
  ASSERT_TRUE(env.count("QUIBEX_HOST_CAPABILITIES"));
  EXPECT_THAT(env.at("QUIBEX_HOST_CAPABILITIES"), HasSubstr("\"linux:channel.clipboard.write\""));
  ready();
  ready();
  shell_->systemDidWake();
  shell_->applicationWillTerminate();
  EXPECT_THAT(calls, ElementsAre("initialize", "ready x", "show", "ready x", "wake", "terminate"));
  EXPECT_THAT(log_.systemLines, Contains("[AppDelegate] Sidepanel window initialized"));
}

TEST_F(AppShellTest, ReopeningWithNoVisibleWindowShowsThePanel) {
  int shown = 0;
  EXPECT_TRUE(shell_->applicationShouldHandleReopen(false));  // headless: nothing to show
  EXPECT_FALSE(shell_->sidebarItemTitle());
  shell_->onReopen = [&] { ++shown; };
  EXPECT_TRUE(shell_->applicationShouldHandleReopen(true));
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(shell_->applicationShouldHandleReopen(false));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(shell_->sidebarItemTitle(), "Hide Sidebar");
}

TEST_F(AppShellTest, RestartServerCancelsRecoveryAndComesBackAfterTwoAndAHalfSeconds) {
  crash();
  ASSERT_TRUE(shell_->hasPendingCrashRecovery());
  // A fresh launch is needed for stop() to have something to stop: let recovery run once.
  loop_.advance(2s);
  crash();
  ASSERT_TRUE(shell_->hasPendingCrashRecovery());
  const size_t before = launches();
  shell_->restartServer();
  EXPECT_FALSE(shell_->hasPendingCrashRecovery());
  EXPECT_EQ(shell_->restartAttempts(), 0);
  loop_.advance(2499ms);
  EXPECT_EQ(launches(), before);
  loop_.advance(1ms);
  EXPECT_EQ(launches(), before + 1);
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Restart callback fired, self is valid"));
  EXPECT_FALSE(shell_->isUserInitiatedStop());
}

TEST_F(AppShellTest, UserStopIsNotACrash) {
  ready();
  shell_->restartServer();
  crash(0);  // the sidecar obeys STOP
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Server stopped (user-initiated)"));
  EXPECT_EQ(shell_->restartAttempts(), 0);
  EXPECT_FALSE(shell_->hasPendingCrashRecovery());
}

TEST_F(AppShellTest, ExitSeventyFiveRespawnsAtOnceEvenAfterAUserStop) {
  crash();
  EXPECT_EQ(shell_->restartAttempts(), 1);
  loop_.advance(2s);
  const size_t before = launches();
  crash(75);
  EXPECT_EQ(launches(), before + 1);
  EXPECT_EQ(shell_->restartAttempts(), 0);
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Sidecar asked to be respawned from its OTA "
                                      "overlay (exit 75); restarting now"));
  shell_->restartServer();
  crash(75);
  EXPECT_EQ(launches(), before + 2);
  EXPECT_TRUE(shell_->isUserInitiatedStop());  // left as it was
}

TEST_F(AppShellTest, StoppedLineFromTheSidecarCountsAsACrash) {
  launcher_.last()->feedStdout("{\"type\":\"STOPPED\"}\n");
  loop_.runUntilIdle();
  EXPECT_EQ(shell_->restartAttempts(), 1);
}

TEST_F(AppShellTest, ErrorEventShowsAServerErrorAlert) {
  launcher_.last()->feedStdout("{\"type\":\"ERROR\",\"error\":\"disk full\"}\n");
  loop_.runUntilIdle();
  EXPECT_THAT(alerts_.asked, ElementsAre(AlertRequest{"Server Error", "disk full", {"OK"}}));
}

TEST_F(AppShellTest, FailedStartShowsTheAlertAndStopsRecovery) {
  crash();
  launcher_.failNextLaunch = LaunchError{2, "No such file or directory"};
  loop_.advance(2s);
  ASSERT_EQ(alerts_.asked.size(), 1u);
  EXPECT_EQ(alerts_.asked[0].informativeText, "Failed to start server: No such file or directory");
  loop_.advance(60s);
  EXPECT_EQ(shell_->restartAttempts(), 1);
}

TEST_F(AppShellTest, WakeAndUrlsAndTermination) {
  shell_->systemDidWake();
  EXPECT_EQ(launcher_.last()->stdinWritten(), "{\"type\":\"SYSTEM_WAKE\"}\n");
  shell_->openUrls({"quibex://hub/install/pkg-1?name=Tool", "https://example.com/x",
                    "QUIBEX://HUB/install/pkg-2"});
  ASSERT_EQ(shell_->pendingHubInstalls().size(), 2u);
  EXPECT_EQ(shell_->pendingHubInstalls()[0], (HubInstallRequest{"pkg-1", "Tool"}));
  EXPECT_EQ(shell_->pendingHubInstalls()[1], (HubInstallRequest{"pkg-2", std::nullopt}));
  shell_->applicationWillTerminate();
  EXPECT_THAT(launcher_.last()->stdinWritten(), HasSubstr("{\"type\":\"STOP\"}\n"));
  crash(0);
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Server stopped (user-initiated)"));
}

// However many links arrive before the panel takes them, the waiting list holds each
// request once and never more than the limit, newest kept.
TEST_F(AppShellTest, WaitingHubInstallsAreDedupedAndBounded) {
  std::vector<std::string> seen;
  shell_->onHubInstall = [&seen](const HubInstallRequest& r) { seen.push_back(r.packageId); };
  shell_->openUrls({"quibex://hub/install/a", "quibex://hub/install/b", "quibex://hub/install/a",
                    "quibex://hub/install/a?name=A"});
  EXPECT_EQ(shell_->pendingHubInstalls(),
            (std::vector<HubInstallRequest>{{"b", std::nullopt}, {"a", std::nullopt}, {"a", "A"}}));
  EXPECT_EQ(seen.size(), 4u) << "every link still reaches the panel";
  for (int i = 0; i < 100; ++i) shell_->openUrls({"quibex://hub/install/p" + std::to_string(i)});
  const auto& pending = shell_->pendingHubInstalls();
  ASSERT_EQ(pending.size(), AppShell::maxPendingHubInstalls);
  EXPECT_EQ(pending.front().packageId, "p" + std::to_string(100 - AppShell::maxPendingHubInstalls));
  EXPECT_EQ(pending.back().packageId, "p99");
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] Too many hub installs waiting \u2014 "
                                      "dropping packageId=b"));
  auto taken = shell_->takePendingHubInstalls();
  EXPECT_EQ(taken.size(), AppShell::maxPendingHubInstalls);
  EXPECT_TRUE(shell_->pendingHubInstalls().empty());
}

TEST_F(AppShellTest, AWaitingSignInTakesItsCallbackBeforeRoutingAndNothingLogsIt) {
  std::vector<std::string> offered;
  shell_->onAuthCallbackUrl = [&offered](const std::string& url) {
    offered.push_back(url);
    return url.rfind("quibex://oauth/", 0) == 0;
  };
  shell_->openUrls(
      {"quibex://oauth/google?code=SECRET-CODE&state=S", "quibex://hub/install/pkg-1"});
  EXPECT_EQ(offered, (std::vector<std::string>{"quibex://oauth/google?code=SECRET-CODE&state=S",
                                               "quibex://hub/install/pkg-1"}));
  ASSERT_EQ(shell_->pendingHubInstalls().size(), 1u);
  EXPECT_EQ(shell_->pendingHubInstalls()[0].packageId, "pkg-1");
  EXPECT_THAT(log_.appLines, Contains("[AppDelegate] routeIncomingURL: sign-in callback handed "
                                      "to the waiting sign-in"));
  for (const auto* lines : {&log_.appLines, &log_.systemLines})
    for (const auto& line : *lines) EXPECT_THAT(line, Not(HasSubstr("SECRET-CODE")));
}

TEST_F(AppShellTest, ComputerUseRequestsAreAnsweredWithAnError) {
  launcher_.last()->feedStdout(
      "{\"type\":\"COMPUTER_USE_ACTION\",\"requestId\":\"r1\",\"action\":{\"type\":\"screenshot\"}}"
      "\n");
  loop_.runUntilIdle();
  EXPECT_THAT(launcher_.last()->stdinWritten(), HasSubstr("\"requestId\":\"r1\""));
  EXPECT_THAT(launcher_.last()->stdinWritten(), HasSubstr("COMPUTER_USE_RESULT"));
}

TEST_F(AppShellTest, ComputerUseRequestsGoToTheHandlerWhenThereIsOne) {
  std::vector<ComputerUseActionEvent> handed;
  shell_->onComputerUseAction = [&](const ComputerUseActionEvent& e) { handed.push_back(e); };
  launcher_.last()->feedStdout(
      "{\"type\":\"COMPUTER_USE_ACTION\",\"requestId\":\"r2\",\"action\":{\"action\":"
      "\"screenshot\"}}\n");
  loop_.runUntilIdle();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (ComputerUseActionEvent{"r2", "{\"action\":\"screenshot\"}"}));
  // The handler answers; the shell does not.
  EXPECT_THAT(launcher_.last()->stdinWritten(), Not(HasSubstr("COMPUTER_USE_RESULT")));
}

}  // namespace
}  // namespace quibex
