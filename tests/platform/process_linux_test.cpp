// Real child processes through LinuxProcessLauncher, driven by process_helper.
#include "platform/linux/processes/process_linux.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quibex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHelper = QUIBEX_PROCESS_HELPER;
// A guard against a hung test, not a timing assertion.
constexpr auto kHang = 60s;

/// Collects everything one launch reports and lets the test wait for its end.
struct Capture : std::enable_shared_from_this<Capture> {
  std::mutex mutex;
  std::string out, err;
  int outChunks = 0;
  // Sizes seen when the termination callback ran: output must be complete by then.
  size_t outAtEnd = 0, errAtEnd = 0;
  std::promise<Termination> ended;
  std::future<Termination> endedFuture = ended.get_future();

  LaunchOptions options(std::vector<std::string> args) {
    LaunchOptions o;
    o.executable = kHelper;
    o.arguments = std::move(args);
    // The callbacks keep the capture alive: they may still be returning on the launcher's
    // threads when the test has already seen the end.
    auto self = shared_from_this();
    o.onStdout = [self](std::string_view c) {
      std::lock_guard lock(self->mutex);
      self->out.append(c);
      ++self->outChunks;
    };
    o.onStderr = [self](std::string_view c) {
      std::lock_guard lock(self->mutex);
      self->err.append(c);
    };
    o.onTermination = [self](Termination t) {
      {
        std::lock_guard lock(self->mutex);
        self->outAtEnd = self->out.size();
        self->errAtEnd = self->err.size();
      }
      self->ended.set_value(t);
    };
    return o;
  }

  Termination wait() {
    if (endedFuture.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "child did not end";
      return {-100, TerminationReason::exit};
    }
    return endedFuture.get();
  }

  std::string stdoutText() {
    std::lock_guard lock(mutex);
    return out;
  }
};

std::vector<std::string> openFds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    fds.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool isFlood(const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

/// Waits until the process is gone or a zombie (dead either way), up to `limit`.
bool diesWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class LinuxProcessTest : public ::testing::Test {
 protected:
  LinuxProcessLauncher launcher;
};

TEST_F(LinuxProcessTest, ReportsExitStatusAndUncaughtSignal) {
  struct Row {
    std::vector<std::string> args;
    Termination expected;
  };
  const Row rows[] = {
      {{"exit", "0"}, {0, TerminationReason::exit}},
      {{"exit", "3"}, {3, TerminationReason::exit}},
      {{"exit", "75"}, {75, TerminationReason::exit}},
      {{"raise", "15"}, {15, TerminationReason::uncaughtSignal}},
      {{"raise", "9"}, {9, TerminationReason::uncaughtSignal}},
      {{"raise", "11"}, {11, TerminationReason::uncaughtSignal}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    auto capture = std::make_shared<Capture>();
    auto child = launcher.launch(capture->options(row.args));
    ASSERT_TRUE(child.has_value()) << child.error().description;
    EXPECT_GT((*child)->pid(), 0);
    EXPECT_EQ(capture->wait(), row.expected);
    EXPECT_FALSE((*child)->isRunning());
  }
}

TEST_F(LinuxProcessTest, SignalsReachTheChildAndStopAfterItIsReaped) {
  auto capture = std::make_shared<Capture>();
  auto child = launcher.launch(capture->options({"ignore-term"}));
  ASSERT_TRUE(child.has_value());
  // Wait until the child has installed its SIGTERM disposition.
  for (int i = 0; i < 6000 && capture->stdoutText() != "ready\n"; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(capture->stdoutText(), "ready\n");
  EXPECT_TRUE((*child)->sendSignal(ProcessSignal::terminate));
  EXPECT_EQ(capture->endedFuture.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE((*child)->isRunning());
  EXPECT_TRUE((*child)->sendSignal(ProcessSignal::kill));
  EXPECT_EQ(capture->wait(), (Termination{9, TerminationReason::uncaughtSignal}));
  EXPECT_FALSE((*child)->sendSignal(ProcessSignal::kill));

  auto sleeping = std::make_shared<Capture>();
  auto sleeper = launcher.launch(sleeping->options({"sleep"}));
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE((*sleeper)->sendSignal(ProcessSignal::terminate));
  EXPECT_EQ(sleeping->wait(), (Termination{15, TerminationReason::uncaughtSignal}));
}

TEST_F(LinuxProcessTest, LargeOutputArrivesWholeAndInOrderBeforeTermination) {
  constexpr size_t kOut = 16 * 1024 * 1024 + 7;
  constexpr size_t kErr = 3 * 1024 * 1024 + 1;
  auto capture = std::make_shared<Capture>();
  auto child =
      launcher.launch(capture->options({"flood", std::to_string(kOut), std::to_string(kErr)}));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(capture->wait(), (Termination{0, TerminationReason::exit}));
  std::lock_guard lock(capture->mutex);
  EXPECT_EQ(capture->outAtEnd, kOut);
  EXPECT_EQ(capture->errAtEnd, kErr);
  EXPECT_TRUE(isFlood(capture->out));
  EXPECT_TRUE(isFlood(capture->err));
  EXPECT_GT(capture->outChunks, 1);
}

TEST_F(LinuxProcessTest, StdinWritesLargerThanThePipeReachTheChild) {
  auto capture = std::make_shared<Capture>();
  auto launched = launcher.launch(capture->options({"echo"}));
  ASSERT_TRUE(launched.has_value());
  auto child = *launched;
  std::string expected;
  // Two writers at once: each write is whole, so the output is some interleaving of
  // complete 256 KiB blocks.
  std::string blockA(256 * 1024, 'A'), blockB(256 * 1024, 'B');
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(child->writeStdin(blockB).has_value());
  });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(child->writeStdin(blockA).has_value());
  other.join();
  child->closeStdin();
  EXPECT_EQ(capture->wait(), (Termination{0, TerminationReason::exit}));
  std::string out = capture->stdoutText();
  ASSERT_EQ(out.size(), 8 * blockA.size());
  for (size_t at = 0; at < out.size(); at += blockA.size()) {
    std::string_view block(out.data() + at, blockA.size());
    EXPECT_TRUE(block == blockA || block == blockB) << "mixed block at " << at;
  }
  EXPECT_FALSE(child->writeStdin("late").has_value());
}

TEST_F(LinuxProcessTest, WritingToAChildThatStoppedReadingFailsInsteadOfKillingTheHost) {
  auto capture = std::make_shared<Capture>();
  auto child = launcher.launch(capture->options({"exit", "0"}));
  ASSERT_TRUE(child.has_value());
  capture->wait();
  auto written = (*child)->writeStdin(std::string(1024 * 1024, 'x'));
  EXPECT_FALSE(written.has_value());
}

TEST_F(LinuxProcessTest, AWriterBlockedOnAChildThatNeverReadsIsReleasedWhenItDies) {
  auto capture = std::make_shared<Capture>();
  auto launched = launcher.launch(capture->options({"sleep"}));
  ASSERT_TRUE(launched.has_value());
  auto child = *launched;
  std::promise<bool> writeResult;
  auto written = writeResult.get_future();
  std::thread writer([&] {
    // Far more than a pipe holds: this blocks until the child is gone.
    writeResult.set_value(child->writeStdin(std::string(4 * 1024 * 1024, 'x')).has_value());
  });
  EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(child->sendSignal(ProcessSignal::kill));
  EXPECT_EQ(capture->wait(), (Termination{9, TerminationReason::uncaughtSignal}));
  ASSERT_EQ(written.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(written.get());
  writer.join();
}

// What a host's main loop relies on: writing to a child that reads nothing returns at once,
// and the facility says when there is room again, or that there never will be.
TEST_F(LinuxProcessTest, NonBlockingStdinWritesReturnAtOnceAndRoomIsAnnounced) {
  auto deafCapture = std::make_shared<Capture>();
  auto deaf = launcher.launch(deafCapture->options({"sleep"}));
  ASSERT_TRUE(deaf.has_value());
  const std::string big(4 * 1024 * 1024, 'x');
  auto first = (*deaf)->writeStdinNow(big);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());  // only what the pipe holds
  auto second = (*deaf)->writeStdinNow(big);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0u);  // full: nothing, and no waiting
  std::promise<void> announced;
  (*deaf)->whenStdinWritable([&] { announced.set_value(); });
  auto announcedFuture = announced.get_future();
  EXPECT_EQ(announcedFuture.wait_for(100ms), std::future_status::timeout);
  // The child's end is announced too: after it, writes fail instead of queueing.
  EXPECT_TRUE((*deaf)->sendSignal(ProcessSignal::kill));
  EXPECT_EQ(announcedFuture.wait_for(kHang), std::future_status::ready);
  deafCapture->wait();
  EXPECT_FALSE((*deaf)->writeStdinNow("late"));
  std::promise<void> afterEnd;
  (*deaf)->whenStdinWritable([&] { afterEnd.set_value(); });  // answered at once
  EXPECT_EQ(afterEnd.get_future().wait_for(kHang), std::future_status::ready);

  // A child that reads: room is announced once it has taken some, and every byte arrives.
  auto echoCapture = std::make_shared<Capture>();
  auto echo = launcher.launch(echoCapture->options({"echo"}));
  ASSERT_TRUE(echo.has_value());
  std::string_view rest = big;
  while (!rest.empty()) {
    auto n = (*echo)->writeStdinNow(rest);
    ASSERT_TRUE(n.has_value()) << n.error();
    rest.remove_prefix(*n);
    if (*n > 0) continue;
    std::promise<void> room;
    (*echo)->whenStdinWritable([&] { room.set_value(); });
    ASSERT_EQ(room.get_future().wait_for(kHang), std::future_status::ready);
  }
  (*echo)->closeStdin();
  EXPECT_EQ(echoCapture->wait(), (Termination{0, TerminationReason::exit}));
  EXPECT_EQ(echoCapture->stdoutText(), big);
}

// SIGPIPE belongs to each program's main(): the facility leaves the disposition alone, and a
// write to a child that has gone fails without it even where SIGPIPE would kill.
TEST_F(LinuxProcessTest, LeavesSigpipeAloneAndWritesToAGoneChildStillJustFail) {
  struct sigaction before {
  }, after{};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);  // a test process starts with the default
  {
    LinuxProcessLauncher another;
    auto capture = std::make_shared<Capture>();
    auto child = another.launch(capture->options({"exit", "0"}));
    ASSERT_TRUE(child.has_value());
    capture->wait();
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
  }
  // The exited child's stdin reader is gone: EPIPE, and this process lives on.
  auto capture = std::make_shared<Capture>();
  auto child = launcher.launch(capture->options({"close-stdin-then-sleep"}));
  ASSERT_TRUE(child.has_value());
  auto until = std::chrono::steady_clock::now() + kHang;
  while (capture->stdoutText() != "closed\n" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto written = (*child)->writeStdinNow("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::system_category().message(EPIPE));
  EXPECT_FALSE((*child)->writeStdin("blocking write too").has_value());
  (*child)->sendSignal(ProcessSignal::kill);
  capture->wait();
}

TEST_F(LinuxProcessTest, ChildGetsExactlyItsEnvironmentDirectoryAndThreeFds) {
  auto dir = std::filesystem::temp_directory_path() / ("quibex-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Row {
    std::vector<std::string> args;
    std::string expected;
  };
  const Row rows[] = {
      {{"env", "QUIBEX_TEST_VALUE"}, "a b=c"},
      {{"env", "HOME"}, "<unset>"},  // nothing is inherited implicitly
      {{"cwd"}, std::filesystem::canonical(dir).string()},
      {{"fds"}, "0 1 2 "},
      {{"sigpipe"}, "default"},  // the host ignores SIGPIPE, its children do not
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto capture = std::make_shared<Capture>();
    LaunchOptions options = capture->options(row.args);
    options.environment = {{"QUIBEX_TEST_VALUE", "a b=c"}};
    options.workingDirectory = dir.string();
    auto child = launcher.launch(std::move(options));
    ASSERT_TRUE(child.has_value());
    capture->wait();
    EXPECT_EQ(capture->stdoutText(), row.expected);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(LinuxProcessTest, LaunchFailuresAreValuesAndLeakNothing) {
  auto before = openFds();
  auto notExecutable = std::filesystem::temp_directory_path() / "quibex-proc-not-exec";
  std::ofstream(notExecutable) << "data";
  struct Row {
    std::string executable, directory;
    int code;
    std::string descriptionStart;
  };
  const Row rows[] = {
      {"/nonexistent/node", "", ENOENT, "cannot start /nonexistent/node: "},
      {notExecutable.string(), "", EACCES, "cannot start " + notExecutable.string() + ": "},
      {kHelper, "/nonexistent/dir", ENOENT,
       "cannot change to working directory /nonexistent/dir: "},
      {"", "", EINVAL, "cannot start a process without an executable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable);
    bool ended = false;
    LaunchOptions options;
    options.executable = row.executable;
    options.arguments = {"exit", "0"};
    options.workingDirectory = row.directory;
    options.onTermination = [&](Termination) { ended = true; };
    auto child = launcher.launch(std::move(options));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, row.code);
    EXPECT_EQ(child.error().description.rfind(row.descriptionStart, 0), 0u)
        << child.error().description;
    EXPECT_FALSE(ended);
  }
  std::filesystem::remove(notExecutable);
  EXPECT_EQ(openFds(), before);
}

TEST_F(LinuxProcessTest, HundredLaunchesLeaveNoFileDescriptorOrZombie) {
  auto before = openFds();
  std::vector<std::shared_ptr<ChildProcess>> children;
  for (int i = 0; i < 100; ++i) {
    auto capture = std::make_shared<Capture>();
    auto child = launcher.launch(capture->options({"exit", std::to_string(i % 7)}));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(capture->wait().status, i % 7);
    children.push_back(*child);  // handles kept alive: they must not pin any fd either
  }
  EXPECT_EQ(openFds(), before);
  for (const auto& child : children) {
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child->pid()), ec))
        << "zombie or survivor " << child->pid();
  }
}

TEST_F(LinuxProcessTest, AGrandchildHoldingThePipesDoesNotDelayTerminationForever) {
  auto capture = std::make_shared<Capture>();
  LaunchOptions options = capture->options({"grandchild-holds"});
  options.outputDrainLimit = 100ms;
  auto child = launcher.launch(std::move(options));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(capture->wait(), (Termination{0, TerminationReason::exit}));
  std::string out = capture->stdoutText();
  ASSERT_FALSE(out.empty());
  pid_t grandchild = std::stoi(out);
  ::kill(grandchild, SIGKILL);
}

TEST_F(LinuxProcessTest, ChildDiesWithinASecondWhenItsHostIsKilled) {
  auto capture = std::make_shared<Capture>();
  auto host = launcher.launch(capture->options({"host"}));
  ASSERT_TRUE(host.has_value());
  std::string out;
  for (int i = 0; i < 6000; ++i) {
    out = capture->stdoutText();
    if (out.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(out.find('\n'), std::string::npos) << "the intermediate host never reported";
  pid_t sidecar = std::stoi(out);
  ASSERT_FALSE(diesWithin(sidecar, 0ms));
  ASSERT_TRUE((*host)->sendSignal(ProcessSignal::kill));
  EXPECT_EQ(capture->wait(), (Termination{9, TerminationReason::uncaughtSignal}));
  EXPECT_TRUE(diesWithin(sidecar, 1000ms));
  ::kill(sidecar, SIGKILL);  // never leave it behind, even when the check failed
}

TEST(LinuxProcessLauncherTest, DestroyingTheLauncherEndsChildrenThatStillRun) {
  auto capture = std::make_shared<Capture>();
  int pid = 0;
  {
    LinuxProcessLauncher launcher;
    auto child = launcher.launch(capture->options({"sleep"}));
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
  }
  EXPECT_EQ(capture->wait(), (Termination{9, TerminationReason::uncaughtSignal}));
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid), ec));
}

TEST(LinuxProcessLauncherTest, InheritedEnvironmentIsTheHostsOwn) {
  LinuxProcessLauncher launcher;
  Environment env = launcher.inheritedEnvironment();
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env["PATH"], path);
}

}  // namespace
}  // namespace quibex
