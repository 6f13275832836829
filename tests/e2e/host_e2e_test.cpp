// The host as a user runs it: `quibex --headless` launched as a real process with its own
// temporary home, supervising real Node.js sidecars. These tests wait on real time (with
// generous limits) because they watch real processes; nothing here is a timing assertion
// beyond the bounds the behaviour promises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/durable_file.h"
#include "base/json.h"
#include "host_run.h"
#include "platform/linux/processes/process_linux.h"
#include "wait_for.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using test::waitFor;

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile(entry.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

bool processExists(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && (*stat)[close + 2] != 'Z';
}

char processState(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return '?';
  return (*stat)[stat->rfind(')') + 2];
}

size_t openFdCount(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long residentKb(int pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto pos = status->find("VmRSS:");
  if (pos == std::string::npos) return -1;
  return std::stol(status->substr(pos + 6));
}

// The headless host in a private home, on a fast clock, with no notification service.
class HostRun : public test::HostRun {
 public:
  explicit HostRun(std::map<std::string, std::string> extraEnv = {}) : test::HostRun("quibex-e2e") {
    env()["QUIBEX_TIME_SCALE"] = "0.01";
    env().erase("DBUS_SESSION_BUS_ADDRESS");  // no notification service to reach
    for (auto& [k, v] : extraEnv) env()[k] = v;
  }

  void useFake(const std::string& script) { useSidecar(std::string(FAKE_SIDECARS) + "/" + script); }
  void start(std::vector<std::string> args = {"--headless"}) {
    ASSERT_TRUE(test::HostRun::start(std::move(args))) << err();
  }
  /// True once the exit was reported (after the last output arrived).
  bool exited() { return termination().has_value(); }
  size_t count(const std::string& haystack, const std::string& needle) const {
    size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
      ++n;
    return n;
  }
};

TEST(HostE2E, RunsTheReferenceSidecarAndStopsItOnSigterm) {
  HostRun host;
  host.start();
  ASSERT_TRUE(waitFor(
      [&] { return host.out().find("[ServerManager] Server ready on port") != std::string::npos; },
      30s))
      << host.out() << host.err() << host.appLog();
  EXPECT_THAT(host.appLog(), HasSubstr("[ServerManager] Spawning packaged sidecar ("));
  EXPECT_THAT(host.appLog(), HasSubstr("[AppDelegate] === quibex launched ==="));
  auto children = childrenOf(host.pid());
  ASSERT_EQ(children.size(), 1u);
  // `quibex --headless` became the headless host program, which maps no toolkit.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe"),
            fs::canonical(QUIBEX_HEADLESS_BINARY));
  std::string maps = readFile("/proc/" + std::to_string(host.pid()) + "/maps").value_or("");
  EXPECT_THAT(maps, HasSubstr("libglib-2.0"));
  for (const char* toolkit : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
    EXPECT_THAT(maps, Not(HasSubstr(toolkit)));
  host.signal(ProcessSignal::terminate);
  ASSERT_TRUE(waitFor([&] { return host.exited(); }, 15s));
  EXPECT_EQ(host.termination()->status, 0);
  EXPECT_FALSE(processExists(children[0]));
  EXPECT_THAT(host.appLog(), HasSubstr("[ServerManager] Stopping server..."));
  EXPECT_THAT(host.appLog(), HasSubstr("[AppDelegate] Server stopped (user-initiated)"));
}

// The relay secret is announced once, on the sidecar's standard output; the host keeps it
// out of its logs and its own output.
TEST(HostE2E, TheRelaySecretTheSidecarPrintedIsInNoLog) {
  HostRun host;
  host.useFake("tee_reference.cjs");
  host.env()["E2E_REFERENCE_BUNDLE"] =
      std::string(QUIBEX_STAGED_RESOURCES) + "/relay/server-bundle.cjs";
  host.env()["E2E_STDOUT_COPY"] = (host.root() / "sidecar-stdout").string();
  host.start();
  ASSERT_TRUE(waitFor(
      [&] { return host.out().find("[ServerManager] Server ready on port") != std::string::npos; },
      30s))
      << host.out() << host.err() << host.appLog();
  host.signal(ProcessSignal::terminate);
  ASSERT_TRUE(waitFor([&] { return host.exited(); }, 15s));
  std::optional<std::string> secret;
  std::istringstream printed(readFile(host.root() / "sidecar-stdout").value_or(""));
  for (std::string line; std::getline(printed, line);) {
    auto event = parseJson(line);
    if (event && getString(*event, "type") == "READY")
      secret = getString(*event, "relaySessionSecret");
  }
  ASSERT_TRUE(secret) << "the sidecar printed no READY with a secret";
  ASSERT_GE(secret->size(), 32u);
  for (const auto& [where, text] :
       {std::pair{"relay.log", host.relayLog()}, std::pair{"app.log", host.appLog()},
        std::pair{"standard output", host.out()}, std::pair{"standard error", host.err()}}) {
    SCOPED_TRACE(where);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(*secret), std::string::npos);
  }
}

TEST(HostE2E, CrashLoopBacksOffAndGivesUpWithoutZombies) {
  HostRun host;
  host.useFake("crash.cjs");
  host.start();
  ASSERT_TRUE(host.appLogHas("[AppDelegate] Server crashed 5 times, giving up", 60s))
      << host.appLog();
  std::string log = host.appLog();
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    int delay = std::min(1 << n, 16);
    EXPECT_THAT(log, HasSubstr("restart attempt " + std::to_string(n) + "/5 in " +
                               std::to_string(delay) + ".0s"));
  }
  EXPECT_EQ(host.count(log, "[ServerManager] Server process started with PID"), 6u);
  // Every crashed child was reaped.
  for (int child : childrenOf(host.pid())) EXPECT_NE(processState(child), 'Z') << child;
  EXPECT_TRUE(childrenOf(host.pid()).empty());
  EXPECT_THAT(host.relayLog(), HasSubstr("fake sidecar: crashing at start"));
}

TEST(HostE2E, ExitSeventyFiveRespawnsAtOnceAndLeaksNoDescriptors) {
  HostRun host;
  host.useFake("respawn.cjs");
  host.env()["E2E_COUNTER"] = (host.root() / "counter").string();
  host.env()["E2E_RESPAWNS"] = "100";
  host.start();
  ASSERT_TRUE(
      waitFor([&] { return host.out().find("Server ready on port") != std::string::npos; }, 120s))
      << host.appLog().substr(0, 4000);
  EXPECT_EQ(readFile(host.root() / "counter"), "101");
  std::string log = host.appLog();
  EXPECT_EQ(host.count(log, "asked to be respawned from its OTA overlay (exit 75); restarting now"),
            100u);
  EXPECT_EQ(log.find("Server stopped unexpectedly"), std::string::npos);
  // Same descriptors after 100 launches as a host holds with one sidecar: compare with a
  // fresh host running the same sidecar once.
  size_t afterHundred = openFdCount(host.pid());
  HostRun fresh;
  fresh.useFake("steady.cjs");
  fresh.start();
  ASSERT_TRUE(
      waitFor([&] { return fresh.out().find("Server ready on port") != std::string::npos; }, 30s));
  // Some descriptors open only after READY (the shell's browser watch, the log file of the
  // sidecar's output) and some live only for a moment (the idle inhibitor's attempt to reach
  // the system bus at each launch): compare the two hosts once both have settled. A leak
  // keeps the first host above the fresh one for good.
  waitFor([&] { return openFdCount(host.pid()) == openFdCount(fresh.pid()); }, 15s);
  EXPECT_EQ(openFdCount(host.pid()), openFdCount(fresh.pid()))
      << "after a hundred: " << afterHundred;
}

TEST(HostE2E, SidecarThatIgnoresStopGetsSigtermAfterEightSeconds) {
  HostRun host;
  host.useFake("steady.cjs");
  host.env()["E2E_IGNORE_STOP"] = "1";
  host.start();
  ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
  auto children = childrenOf(host.pid());
  ASSERT_EQ(children.size(), 1u);
  auto asked = std::chrono::steady_clock::now();
  host.signal(ProcessSignal::terminate);
  ASSERT_TRUE(waitFor([&] { return !processExists(children[0]); }, 20s));
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(host.appLogHas("[ServerManager] Force terminating server..."));
  ASSERT_TRUE(waitFor([&] { return host.exited(); }, 5s));
}

// A sidecar that stops reading its standard input while the host keeps answering it: the
// host's own loop must stay free, so URL hand-over and SIGTERM work as usual.
TEST(HostE2E, ASidecarThatNeverReadsItsInputCannotFreezeTheHost) {
  HostRun host;
  host.useFake("deaf.cjs");
  host.env()["E2E_ACTIONS"] = "20000";
  host.start();
  ASSERT_TRUE(
      waitFor([&] { return host.relayLog().find("ACTIONS SENT") != std::string::npos; }, 60s))
      << host.appLog().substr(0, 4000);
  ASSERT_TRUE(host.appLogHas("[ServerManager] The sidecar is not reading its standard input", 30s))
      << host.appLog().substr(0, 4000);
  auto children = childrenOf(host.pid());
  ASSERT_EQ(children.size(), 1u);

  HostRun opener;
  opener.env() = host.env();
  opener.start({"open", "quibex://hub/install/pkg-deaf"});
  ASSERT_TRUE(waitFor([&] { return opener.exited(); }, 10s));
  EXPECT_EQ(opener.termination()->status, 0) << opener.err();
  EXPECT_TRUE(host.appLogHas("packageId=pkg-deaf name=nil", 10s));

  // The sidecar never reads STOP: SIGTERM follows after the usual eight seconds.
  auto asked = std::chrono::steady_clock::now();
  host.signal(ProcessSignal::terminate);
  ASSERT_TRUE(waitFor([&] { return host.exited(); }, 20s)) << host.appLog().substr(0, 4000);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(host.termination()->status, 0);
  EXPECT_FALSE(processExists(children[0]));
  std::string log = host.appLog();
  auto stopping = log.find("[ServerManager] Stopping server...");
  auto forced = log.find("[ServerManager] Force terminating server...");
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_NE(forced, std::string::npos);
  EXPECT_LT(stopping, forced);
  // What never reached the sidecar is named, the two stops among it.
  EXPECT_THAT(log,
              HasSubstr("[ServerManager] Commands the sidecar never got: COMPUTER_USE_RESULT x"));
  EXPECT_THAT(log, HasSubstr("STOP x1, STOP_ALL_MCP_SERVERS x1"));
}

TEST(HostE2E, KilledHostLeavesNoSidecarBehind) {
  HostRun host;
  host.useFake("steady.cjs");
  host.env()["E2E_IGNORE_STOP"] = "1";
  host.start();
  ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
  auto children = childrenOf(host.pid());
  ASSERT_EQ(children.size(), 1u);
  host.signal(ProcessSignal::kill);
  EXPECT_TRUE(waitFor([&] { return !processExists(children[0]); }, 1s));
}

TEST(HostE2E, NeverReadyOverlayIsKilledAndQuarantined) {
  HostRun host;
  host.env()["QUIBEX_READY_TIMEOUT"] = "1";
  // Publish a bundle whose entry never reports READY, the way the sidecar itself would.
  fs::path bundle = host.root() / "bundle";
  fs::create_directories(bundle);
  fs::copy_file(std::string(FAKE_SIDECARS) + "/hang.cjs", bundle / "server-bundle.cjs");
  std::string publish = std::string(NODE_EXECUTABLE) + " " + QUIBEX_STAGED_RESOURCES +
                        "/tools/publish-bundle.cjs --data-dir " + (host.root() / "relay").string() +
                        " --from " + bundle.string() + " --publish-id hang-1 --version 9.0.0" +
                        " >/dev/null";
  ASSERT_EQ(std::system(publish.c_str()), 0);
  host.start();
  ASSERT_TRUE(host.appLogHas("[ServerManager] Spawning packaged sidecar (", 60s)) << host.appLog();
  ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
  std::string log = host.appLog();
  EXPECT_EQ(host.count(log, "[ServerManager] Spawning sidecar from OTA overlay hang-1"), 3u) << log;
  EXPECT_EQ(
      host.count(log, "sent no READY within 1 s; killing it (its boot attempt stays counted)"), 3u);
  auto state = parseJson(readFile(host.root() / "relay/sidecar-ota/state.json").value_or(""));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["bad"], Json::array({"hang-1"}));
  EXPECT_TRUE((*state)["current"].is_null());
}

TEST(HostE2E, StdoutFloodKeepsHostMemoryBoundedAndTheRelayLogCurrent) {
  HostRun host;
  host.useFake("flood.cjs");
#if defined(__SANITIZE_ADDRESS__)
  host.env()["E2E_FLOOD_MB"] = "128";  // the same path, at sanitizer speed
#else
  host.env()["E2E_FLOOD_MB"] = "1024";
#endif
  host.start();
  long peakKb = 0;
  bool done = waitFor(
      [&] {
        peakKb = std::max(peakKb, residentKb(host.pid()));
        return host.relayLog().find("FLOOD DONE") != std::string::npos;
      },
      300s);
  ASSERT_TRUE(done);
  RecordProperty("peakResidentKb", std::to_string(peakKb));
  std::cout << "host resident memory peaked at " << peakKb << " kB\n";
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's quarantine and shadow memory make resident size meaningless there.)
  EXPECT_LT(peakKb, 100 * 1024);  // for a 1 GB stream
#endif
  // The log was cut and archived along the way instead of growing without bound.
  EXPECT_LE(fs::file_size(host.root() / "logs/relay.log"), 10000000u + 4096u);
  EXPECT_TRUE(fs::exists(host.root() / "logs/relay.log.1"));

  // No relay line was lost: the numbered lines still on disk, oldest archive first, run
  // without a gap up to the last one printed. Only the oldest are gone, dropped by the
  // archive ring on purpose.
  std::string relay = host.relayLog();
  auto doneAt = relay.find("FLOOD DONE ");
  ASSERT_NE(doneAt, std::string::npos);
  const long printed = std::stol(relay.substr(doneAt + 11));
  long expected = -1, seen = 0;
  for (const char* name :
       {"relay.log.4", "relay.log.3", "relay.log.2", "relay.log.1", "relay.log"}) {
    std::istringstream lines(readFile(host.root() / "logs" / name).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("] flood ");
      if (at == std::string::npos) continue;
      long n = std::stol(line.substr(at + 8, 10));
      if (expected >= 0) {
        ASSERT_EQ(n, expected) << "in " << name;
      }
      expected = n + 1;
      ++seen;
    }
  }
  EXPECT_EQ(expected, printed);
  RecordProperty("floodLinesKept", std::to_string(seen));
  RecordProperty("floodLinesPrinted", std::to_string(printed));
}

// One hand-over straight on the running instance's socket, as a later launch makes it:
// true when the instance answered that it took the URL.
bool handOverOnce(const fs::path& socketPath, const std::string& url) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  bool taken = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string message = "{\"urls\":[\"" + url + "\"]}\n";
    std::string answer;
    char c;
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(message.size())) {
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    taken = answer == "OK";
  }
  ::close(fd);
  return taken;
}

// Hand-overs keep arriving while the host stops: each one is either refused (the launch
// then starts afresh) or routed; none is acknowledged and then lost, and the host always
// ends cleanly.
TEST(HostE2E, HandOversRacingSigtermAreRoutedOrRefusedNeverLost) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HostRun host;
    host.useFake("steady.cjs");
    host.start();
    ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
    const fs::path socketPath = host.root() / "runtime" / "quibex.sock";
    std::vector<int> taken;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      for (int i = 0; !stop; ++i)
        if (handOverOnce(socketPath, "quibex://hub/install/race-" + std::to_string(i)))
          taken.push_back(i);
    });
    std::this_thread::sleep_for(20ms);  // hand-overs are flowing
    host.signal(ProcessSignal::terminate);
    bool exited = waitFor([&] { return host.exited(); }, 20s);
    stop = true;
    client.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(host.termination(), (Termination{0, TerminationReason::exit})) << host.err();
    ASSERT_FALSE(taken.empty());
    std::set<std::string> routed;
    std::string log = host.appLog();
    const std::string marker = "packageId=race-";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
      routed.insert(log.substr(at + marker.size(), log.find(' ', at) - at - marker.size()));
    for (int i : taken)
      ASSERT_TRUE(routed.count(std::to_string(i))) << "hand-over " << i << " lost";
  }
}

TEST(HostE2E, SecondLaunchHandsItsUrlsToTheFirst) {
  HostRun host;
  host.useFake("steady.cjs");
  host.start();
  ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
  HostRun second;
  second.env() = host.env();
  // Only quibex:// arguments travel; anything else stays with the launch that got it.
  second.start(
      {"--headless", "https://elsewhere.example/page", "quibex://hub/install/pkg-42?name=Weather"});
  ASSERT_TRUE(waitFor([&] { return second.exited(); }, 10s));
  EXPECT_EQ(second.termination()->status, 0);
  EXPECT_TRUE(host.appLogHas("quibex://hub/install \u2014 packageId=pkg-42 name=Weather"))
      << host.appLog();
  EXPECT_THAT(host.appLog(), Not(HasSubstr("elsewhere.example")));
  // The second launch says so in the application log too, naming the running instance.
  EXPECT_THAT(host.appLog(),
              HasSubstr("[AppDelegate] Duplicate instance of ai.quibex.Quibex detected \u2014 "
                        "incumbent pid=" +
                        std::to_string(host.pid()) +
                        " path=" + fs::canonical(QUIBEX_HEADLESS_BINARY).string() +
                        ". Activating incumbent and terminating this launch (pid=" +
                        std::to_string(second.pid()) + ")."));
  // The script path: `quibex open`.
  HostRun opener;
  opener.env() = host.env();
  opener.start({"open", "quibex://hub/install/pkg-43"});
  ASSERT_TRUE(waitFor([&] { return opener.exited(); }, 10s));
  EXPECT_EQ(opener.termination()->status, 0) << opener.err();
  EXPECT_TRUE(host.appLogHas("packageId=pkg-43 name=nil"));
  EXPECT_EQ(childrenOf(host.pid()).size(), 1u);
  // `open` with nothing it could hand over says so and fails; nothing reaches the host.
  HostRun nothing;
  nothing.env() = host.env();
  nothing.start({"open", "http://example.org/"});
  ASSERT_TRUE(waitFor([&] { return nothing.exited(); }, 10s));
  EXPECT_NE(nothing.termination()->status, 0);
  EXPECT_THAT(nothing.err(), HasSubstr("not a quibex:// URL, skipped: http://example.org/"));
  EXPECT_THAT(nothing.err(), HasSubstr("nothing to open"));
  EXPECT_THAT(host.appLog(), Not(HasSubstr("example.org")));
}

// While a host holds the instance lock a later launch never becomes a second host (a
// second sidecar on the same data), whatever stops the hand-over: it says why and fails.
TEST(HostE2E, ASecondLaunchNeverBecomesASecondHost) {
  struct Row {
    const char* name;
    std::function<void(HostRun& host, std::vector<std::string>& args)> arrange;
    std::function<void(HostRun& host)> restore;
    int status;             // the second launch's exit status
    const char* errorText;  // on its standard error, or nullptr
  };
  std::vector<int> idle;
  const Row rows[] = {
      {"running instance frozen",
       [](HostRun& host, std::vector<std::string>&) { ::kill(host.pid(), SIGSTOP); },
       [](HostRun& host) { ::kill(host.pid(), SIGCONT); }, 1, "did not take the URLs within 5 s"},
      {"URLs over 1 MB",
       [](HostRun&, std::vector<std::string>& args) {
         for (int i = 0; i < 9; ++i)
           args.push_back("quibex://hub/install/" + std::string(120 * 1024, 'a' + i));
       },
       [](HostRun&) {}, 1, "too long to hand over"},
      {"five idle clients on the socket",
       [&idle](HostRun& host, std::vector<std::string>&) {
         for (int i = 0; i < 5; ++i) {
           int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           sockaddr_un addr{};
           addr.sun_family = AF_UNIX;
           std::strncpy(addr.sun_path, (host.root() / "runtime" / "quibex.sock").c_str(),
                        sizeof addr.sun_path - 1);
           ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
           idle.push_back(fd);
         }
       },
       [&idle](HostRun&) {
         for (int fd : idle) ::close(fd);
         idle.clear();
       },
       0, nullptr},
  };
  HostRun host;
  host.useFake("steady.cjs");
  host.start();
  ASSERT_TRUE(waitFor([&] { return host.out().find("Server ready") != std::string::npos; }, 30s));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--headless"};
    row.arrange(host, args);
    args.push_back("quibex://hub/install/second-" + std::to_string(&row - rows));
    HostRun second;
    second.env() = host.env();
    second.start(args);
    bool exited = waitFor([&] { return second.exited(); }, 15s);
    row.restore(host);
    ASSERT_TRUE(exited) << "the second launch is running as a host: " << second.out();
    EXPECT_EQ(second.termination()->status, row.status) << second.err();
    EXPECT_THAT(second.out(), Not(HasSubstr("Server ready")));
    if (row.errorText) {
      EXPECT_THAT(second.err(), HasSubstr(row.errorText));
      // The two share the log folder: the refusal is on record there too.
      EXPECT_THAT(host.appLog(), HasSubstr("[AppDelegate] Another instance of ai.quibex.Quibex "
                                           "is running but did not take this launch: "));
    } else {
      EXPECT_TRUE(host.appLogHas("packageId=second-" + std::to_string(&row - rows)));
    }
    EXPECT_EQ(childrenOf(host.pid()).size(), 1u) << "one sidecar, the first host's";
  }
  // Hand-overs are taken in order: the last one was routed, so the frozen one's turn came
  // and went. A launch that reported failure is not acted on behind its back.
  EXPECT_THAT(host.appLog(), Not(HasSubstr("packageId=second-0")));
}

}  // namespace
}  // namespace quibex
