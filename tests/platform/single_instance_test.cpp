// Two guards in one process behave as two launches: each opens the lock on its own, so the
// kernel treats them exactly like two processes.
#include "platform/linux/processes/single_instance_linux.h"

#include "platform/linux/processes/process_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quibex {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;
using Kind = SingleInstanceError::Kind;

/// What the running instance received, waitable.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lists;

  HandOverReceiver receiver() {
    return [this](std::vector<std::string> urls) {
      std::lock_guard lock(mutex);
      lists.push_back(std::move(urls));
      cv.notify_all();
    };
  }
  std::vector<std::vector<std::string>> waitFor(size_t count) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 30s, [&] { return lists.size() >= count; });  // hang guard only
    return lists;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quibex-si-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsUrlsToTheFirst) {
  Inbox inbox;
  LinuxSingleInstance first(dir);
  auto claimed = first.claimOrHandOver({"quibex://hub/install/ignored"}, inbox.receiver());
  ASSERT_TRUE(claimed.has_value()) << claimed.error().description;
  EXPECT_EQ(*claimed, Outcome::primary);
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  {
    LinuxSingleInstance second(dir);
    Inbox unused;
    auto outcome = second.claimOrHandOver(
        {"quibex://hub/install/a?name=A", "quibex://hub/install/b"}, unused.receiver());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(*outcome, Outcome::handedOver);
    // The running instance is this very process here.
    ASSERT_TRUE(second.incumbent());
    EXPECT_EQ(second.incumbent()->pid, ::getpid());
    EXPECT_EQ(second.incumbent()->path, std::filesystem::read_symlink("/proc/self/exe"));
  }
  {
    LinuxSingleInstance third(dir);
    auto outcome = third.claimOrHandOver({}, nullptr);  // a plain second launch
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, Outcome::handedOver);
  }
  LinuxSingleInstance script(dir);
  ASSERT_TRUE(script.handOver({"quibex://hub/install/c"}).has_value());

  auto lists = inbox.waitFor(3);
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{
                       {"quibex://hub/install/a?name=A", "quibex://hub/install/b"},
                       {},
                       {"quibex://hub/install/c"}}));
}

TEST_F(SingleInstanceTest, TheGuardPassesOnWhenTheRunningInstanceEnds) {
  Inbox inbox;
  {
    LinuxSingleInstance first(dir);
    ASSERT_EQ(first.claimOrHandOver({}, inbox.receiver()).value_or(Outcome::handedOver),
              Outcome::primary);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "quibex.sock"));
  LinuxSingleInstance next(dir);
  EXPECT_EQ(next.claimOrHandOver({}, inbox.receiver()).value_or(Outcome::handedOver),
            Outcome::primary);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsReplaced) {
  // A bound socket file nobody listens on, as a killed instance leaves it.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "quibex.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  LinuxSingleInstance script(dir);
  auto none = script.handOver({"quibex://hub/install/x"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::noInstance);

  Inbox inbox;
  LinuxSingleInstance fresh(dir);
  ASSERT_EQ(fresh.claimOrHandOver({}, inbox.receiver()).value_or(Outcome::handedOver),
            Outcome::primary);
  LinuxSingleInstance second(dir);
  EXPECT_EQ(second.claimOrHandOver({"quibex://x"}, nullptr).value_or(Outcome::primary),
            Outcome::handedOver);
  EXPECT_EQ(inbox.waitFor(1), (std::vector<std::vector<std::string>>{{"quibex://x"}}));
}

TEST_F(SingleInstanceTest, LaunchesRacingEachOtherElectExactlyOneInstance) {
  constexpr int kLaunches = 8;
  Inbox inbox;
  std::vector<std::unique_ptr<LinuxSingleInstance>> guards;
  for (int i = 0; i < kLaunches; ++i) guards.push_back(std::make_unique<LinuxSingleInstance>(dir));
  std::vector<std::optional<Outcome>> outcomes(kLaunches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto r =
          guards[i]->claimOrHandOver({"quibex://launch/" + std::to_string(i)}, inbox.receiver());
      if (r) outcomes[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  int primaries = 0, handedOver = 0;
  for (const auto& o : outcomes) {
    if (o == Outcome::primary) ++primaries;
    if (o == Outcome::handedOver) ++handedOver;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handedOver, kLaunches - 1);
  EXPECT_EQ(inbox.waitFor(kLaunches - 1).size(), size_t(kLaunches - 1));
}

TEST_F(SingleInstanceTest, GarbageFromAClientDoesNotStopTheListener) {
  Inbox inbox;
  LinuxSingleInstance first(dir);
  ASSERT_TRUE(first.claimOrHandOver({}, inbox.receiver()).has_value());
  for (std::string junk : {std::string("not json\n"), std::string("{\"urls\":[1]}\n"),
                           std::string("{\"urls\":\"x\"}\n"), std::string("")}) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socketPath().c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!junk.empty()) {
      ASSERT_EQ(::send(s, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    }
    ::close(s);
  }
  LinuxSingleInstance second(dir);
  EXPECT_EQ(second.claimOrHandOver({"quibex://after"}, nullptr).value_or(Outcome::primary),
            Outcome::handedOver);
  EXPECT_EQ(inbox.waitFor(1), (std::vector<std::vector<std::string>>{{"quibex://after"}}));
}

// `quibex panel toggle` and friends: the running instance takes the three known commands,
// answers anything else that names a command with a refusal, and a line mixing URLs and a
// command is dropped like any other malformed one; the URLs of such a line are not opened.
TEST_F(SingleInstanceTest, CommandsReachTheReceiverAndOnlyKnownOnesAreTaken) {
  Inbox inbox;
  std::mutex mutex;
  std::vector<InstanceCommand> commands;
  LinuxSingleInstance first(dir);
  first.setCommandReceiver([&](InstanceCommand c) {
    std::lock_guard lock(mutex);
    commands.push_back(c);
  });
  ASSERT_TRUE(first.claimOrHandOver({}, inbox.receiver()).has_value());

  for (auto c : {InstanceCommand::panelToggle, InstanceCommand::dictationStart,
                 InstanceCommand::dictationStop}) {
    SCOPED_TRACE(std::string(toText(c)));
    LinuxSingleInstance later(dir);
    auto sent = later.sendCommand(c);
    EXPECT_TRUE(sent.has_value()) << sent.error().description;
  }

  // Raw lines as another program of this user could send them.
  auto exchange = [&](const std::string& line) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socketPath().c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(s, line.data(), line.size(), 0), ssize_t(line.size()));
    std::string answer;
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    ::close(s);
    return answer;
  };
  struct Row {
    const char* line;
    const char* answer;
  } rows[] = {
      {R"({"command":"panel.toggle"})"
       "\n",
       "OK\n"},
      {R"({"command":"panel.Toggle"})"
       "\n",
       "REFUSED\n"},  // names are exact
      {R"({"command":"rm -rf ~"})"
       "\n",
       "REFUSED\n"},
      {R"({"command":7})"
       "\n",
       ""},
      {R"({"command":"panel.toggle","urls":["quibex://hub/install/x"]})"
       "\n",
       ""},
      {R"(["panel.toggle"])"
       "\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(exchange(row.line), row.answer);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(commands, (std::vector<InstanceCommand>{
                            InstanceCommand::panelToggle, InstanceCommand::dictationStart,
                            InstanceCommand::dictationStop, InstanceCommand::panelToggle}));
  }
  // URL hand-overs still work beside the commands, and the mixed line opened nothing.
  LinuxSingleInstance script(dir);
  ASSERT_TRUE(script.handOver({"quibex://hub/install/c"}).has_value());
  EXPECT_EQ(inbox.waitFor(1), (std::vector<std::vector<std::string>>{{"quibex://hub/install/c"}}));
}

TEST_F(SingleInstanceTest, ACommandWithoutARunningInstanceOrReceiverIsNotTaken) {
  {
    LinuxSingleInstance alone(dir);
    auto sent = alone.sendCommand(InstanceCommand::panelToggle);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, Kind::noInstance);
  }
  // An instance that takes no commands (a headless host, say) refuses them plainly.
  LinuxSingleInstance first(dir);
  ASSERT_TRUE(first.claimOrHandOver({}, nullptr).has_value());
  LinuxSingleInstance later(dir);
  auto sent = later.sendCommand(InstanceCommand::dictationStart);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, Kind::noAnswer);
  EXPECT_NE(sent.error().description.find("refused the command dictation.start"), std::string::npos)
      << sent.error().description;
}

// Connections that say nothing are read side by side with the launches: they hold up
// nobody. A list the running instance would refuse for its size is not sent at all.
TEST_F(SingleInstanceTest, IdleClientsHoldUpNoLaunchAndOversizedListsAreRefusedUpFront) {
  Inbox inbox;
  LinuxSingleInstance first(dir);
  ASSERT_TRUE(first.claimOrHandOver({}, inbox.receiver()).has_value());
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socketPath().c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(s, "{\"urls\":", 8, 0), 8);  // and never the rest
    idle.push_back(s);
  }
  {
    LinuxSingleInstance second(dir);
    auto started = std::chrono::steady_clock::now();
    auto outcome = second.claimOrHandOver({"quibex://hub/install/after-idle"}, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(*outcome, Outcome::handedOver);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(inbox.waitFor(1),
            (std::vector<std::vector<std::string>>{{"quibex://hub/install/after-idle"}}));
  for (int s : idle) ::close(s);

  std::vector<std::string> big(9, "quibex://hub/install/" + std::string(120 * 1024, 'x'));
  LinuxSingleInstance third(dir);
  auto refused = third.claimOrHandOver(big, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::noAnswer);
  EXPECT_NE(refused.error().description.find("too long to hand over"), std::string::npos)
      << refused.error().description;
  EXPECT_EQ(third.handOver(big).error().kind, Kind::noAnswer);
  EXPECT_EQ(inbox.waitFor(1).size(), 1u);
}

// An instance that holds the guard but cannot take the list (here: it never accepts) is
// still the running instance: the launch is told so, never made a second one.
TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerStillHoldsTheGuard) {
  int lock = ::open((dir / "quibex.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "quibex.sock").c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  LinuxSingleInstance second(dir);
  auto outcome = second.claimOrHandOver({"quibex://hub/install/x"}, nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Kind::noAnswer);
  EXPECT_NE(outcome.error().description.find("pid " + std::to_string(::getpid())),
            std::string::npos)
      << outcome.error().description;
  ::close(listening);
  ::close(lock);
}

/// Runs process_helper's "instance" mode: one real launch of the guard.
class Launch {
 public:
  Launch(LinuxProcessLauncher& launcher, const std::filesystem::path& dir,
         std::vector<std::string> urls) {
    LaunchOptions o;
    o.executable = QUIBEX_PROCESS_HELPER;
    o.arguments = {"instance", dir.string()};
    o.arguments.insert(o.arguments.end(), urls.begin(), urls.end());
    o.onStdout = [state = state_](std::string_view chunk) {
      std::lock_guard lock(state->mutex);
      state->out.append(chunk);
      state->cv.notify_all();
    };
    o.onTermination = [state = state_](Termination t) {
      std::lock_guard lock(state->mutex);
      state->ended = t;
      state->cv.notify_all();
    };
    auto child = launcher.launch(std::move(o));
    if (child) child_ = *child;
  }
  bool started() const { return child_ != nullptr; }
  /// Waits until the output contains `text` (hang guard only).
  std::string waitForOutput(std::string_view text) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, 30s, [&] { return state_->out.find(text) != std::string::npos; });
    return state_->out;
  }
  std::optional<Termination> waitForEnd() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, 30s, [&] { return state_->ended.has_value(); });
    return state_->ended;
  }
  ChildProcess& process() { return *child_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string out;
    std::optional<Termination> ended;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<ChildProcess> child_;
};

TEST_F(SingleInstanceTest, RealProcessesHandOverAndSurviveACrashedInstance) {
  LinuxProcessLauncher launcher;
  Launch first(launcher, dir, {});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.waitForOutput("primary\n"), "primary\n");

  Launch second(launcher, dir, {"quibex://hub/install/x?name=X", "quibex://y"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForEnd(), (Termination{0, TerminationReason::exit}));
  EXPECT_EQ(second.waitForOutput("\n"), "handedOver\n");
  EXPECT_EQ(first.waitForOutput("got:"),
            "primary\ngot: quibex://hub/install/x?name=X quibex://y\n");

  // Killed without any cleanup: the socket file stays, the lock goes with the process.
  first.process().sendSignal(ProcessSignal::kill);
  ASSERT_TRUE(first.waitForEnd().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "quibex.sock"));
  Launch next(launcher, dir, {"quibex://z"});
  ASSERT_TRUE(next.started());
  EXPECT_EQ(next.waitForOutput("primary\n"), "primary\n");
  next.process().sendSignal(ProcessSignal::kill);
  next.waitForEnd();
}

TEST_F(SingleInstanceTest, RuntimeFolderIsXdgOrAPrivateFallback) {
  auto xdg = instanceRuntimeDirectory(dir / "xdg", dir);
  ASSERT_TRUE(xdg.has_value());
  EXPECT_EQ(*xdg, dir / "xdg");

  auto fallback = instanceRuntimeDirectory(std::nullopt, dir);
  ASSERT_TRUE(fallback.has_value()) << fallback.error().description;
  EXPECT_EQ(*fallback, dir / ("quibex-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(instanceRuntimeDirectory(std::nullopt, dir).has_value());  // again: reused

  // Someone prepared the folder for us: open to others, or a symbolic link.
  std::filesystem::path open = dir / "open";
  std::filesystem::create_directories(open / ("quibex-" + std::to_string(::geteuid())));
  ::chmod((open / ("quibex-" + std::to_string(::geteuid()))).c_str(), 0755);
  auto refused = instanceRuntimeDirectory(std::nullopt, open);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::unsafePlace);

  std::filesystem::path linked = dir / "linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_directory_symlink(*fallback,
                                            linked / ("quibex-" + std::to_string(::geteuid())));
  auto viaLink = instanceRuntimeDirectory(std::nullopt, linked);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().kind, Kind::unsafePlace);
}

}  // namespace
}  // namespace quibex
