// The Linux facilities of the shell's face against the real thing where it is within reach:
// libcurl against a loopback server and files, browser processes among real processes
// (kernel process events where permitted, else the /proc rescan), network facts over a
// sysfs fixture and programs started detached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/durable_file.h"
#include "base/virtual_main_loop.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/network_info_linux.h"
#include "platform/linux/processes/browser_processes_linux.h"
#include "platform/linux/processes/process_linux.h"
#include "platform/linux/workspace_linux.h"
#include "wait_for.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quibex-face-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 20s) {
  return test::waitFor(done, limit);
}

FetchResult fetchAndWait(HttpFetcher& fetcher, FetchRequest request) {
  std::promise<FetchResult> result;
  auto future = result.get_future();
  fetcher.fetch(std::move(request), [&](FetchResult r) { result.set_value(std::move(r)); });
  if (future.wait_for(60s) != std::future_status::ready)
    return tl::unexpected(FetchError{"test timed out"});
  return future.get();
}

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/api/debug-logs", [this](const httplib::Request& in, httplib::Response& out) {
      lastAuth_ = in.get_header_value("x-relay-auth");
      out.status = 401;
      out.set_content(R"({"error":"Unauthorized"})", "application/json");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& out) {
      out.set_content(std::string(5000, 'x'), "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& out) {
      for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      out.set_content("slow", "text/plain");
    });
    server_.Get("/fast", [](const httplib::Request&, httplib::Response& out) {
      out.set_content("fast", "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request&, httplib::Response& out) {
      out.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/fast");
    });
    server_.Get("/redirect-to-file", [](const httplib::Request&, httplib::Response& out) {
      out.set_redirect("file:///etc/hostname");
    });
    server_.Post("/echo", [](const httplib::Request& in, httplib::Response& out) {
      out.set_content(in.method + " " + in.body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string lastAuth() const { return lastAuth_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::string lastAuth_;
  std::thread thread_;
};

TEST(CurlHttpClient, AnswersErrorsLimitsAndFiles) {
  LoopbackServer server;
  CurlHttpClient fetcher;
  auto refused = fetchAndWait(
      fetcher, {server.url("/api/debug-logs?limit=500"), {{"x-relay-auth", "relayv2_abc"}}});
  ASSERT_TRUE(refused) << refused.error().description;
  EXPECT_EQ(refused->status, 401);  // any status is an answer
  EXPECT_EQ(refused->body, R"({"error":"Unauthorized"})");
  EXPECT_EQ(server.lastAuth(), "relayv2_abc");

  FetchRequest big{server.url("/big")};
  big.maxBodyBytes = 1000;
  auto tooBig = fetchAndWait(fetcher, big);
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().description, HasSubstr("larger than 1000 bytes"));

  // Redirects are followed only to https: a plain-http hop is refused.
  EXPECT_FALSE(fetchAndWait(fetcher, {server.url("/redirect")}));

  Scratch dir;
  std::ofstream(dir.path() / "feed.json") << "{\"releases\":[]}";
  auto file = fetchAndWait(fetcher, {"file://" + (dir.path() / "feed.json").string()});
  ASSERT_TRUE(file) << file.error().description;
  EXPECT_EQ(file->status, 0);
  EXPECT_EQ(file->body, "{\"releases\":[]}");
  EXPECT_FALSE(fetchAndWait(fetcher, {"file://" + (dir.path() / "missing").string()}));
  EXPECT_FALSE(fetchAndWait(fetcher, {"ftp://127.0.0.1/x"}));
}

TEST(CurlHttpClient, ASlowAnswerHoldsUpNothingAndQuittingCancelsIt) {
  LoopbackServer server;
  auto fetcher = std::make_unique<CurlHttpClient>();
  std::promise<FetchResult> slow;
  auto slowFuture = slow.get_future();
  fetcher->fetch({server.url("/slow")}, [&](FetchResult r) { slow.set_value(std::move(r)); });
  auto fast = fetchAndWait(*fetcher, {server.url("/fast")});
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(slowFuture.wait_for(0s), std::future_status::timeout);  // still waiting
  fetcher.reset();
  ASSERT_EQ(slowFuture.wait_for(0s), std::future_status::ready);
  auto cancelled = slowFuture.get();
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().description, HasSubstr("cancelled"));
}

// The one set-up behind both ways in: each row runs through the worker (fetch) and on the
// calling thread (send) and must come out the same.
TEST(CurlHttpClient, FetchAndSendShareOneRequestPolicy) {
  LoopbackServer server;
  CurlHttpClient client;
  struct Sunk {
    std::string bytes = "<unset>";
    bool refuse = false;
  };
  struct Case {
    const char* name;
    std::function<FetchRequest(Sunk&)> request;
    std::optional<FetchError::Kind> error;  // or else an answer of this status and body
    long status = 0;
    std::string body = {};
    std::string sunk = "<unset>";  // what the sink received
  };
  auto at = [&](const std::string& path) {
    FetchRequest r;
    r.url = server.url(path);
    return r;
  };
  auto sinking = [](FetchRequest r, Sunk& sunk) {
    sunk.bytes.clear();
    r.sink = [&sunk](std::string_view piece) {
      sunk.bytes += piece;
      return !sunk.refuse;
    };
    return r;
  };
  const Case cases[] = {
      {"a redirect down to plain http is refused", [&](Sunk&) { return at("/redirect"); },
       FetchError::Kind::kTransport},
      {"a redirect to a file is refused", [&](Sunk&) { return at("/redirect-to-file"); },
       FetchError::Kind::kTransport},
      {"unfollowed, the redirect is the answer",
       [&](Sunk&) {
         auto r = at("/redirect");
         r.followRedirects = false;
         return r;
       },
       std::nullopt, 302},
      {"another scheme is refused before connecting",
       [&](Sunk&) { return FetchRequest{"ftp://127.0.0.1/x"}; },
       FetchError::Kind::kUnsupportedScheme},
      {"files only where allowed",
       [&](Sunk&) {
         FetchRequest r{"file:///etc/hostname"};
         r.allowFiles = false;
         return r;
       },
       FetchError::Kind::kUnsupportedScheme},
      {"an address that does not parse", [&](Sunk&) { return FetchRequest{"http://[::1"}; },
       FetchError::Kind::kInvalidUrl},
      {"the body cap",
       [&](Sunk&) {
         auto r = at("/big");
         r.maxBodyBytes = 4999;
         return r;
       },
       FetchError::Kind::kTooLarge},
      {"method and body",
       [&](Sunk&) {
         auto r = at("/echo");
         r.method = "POST";
         r.body = "a=1";
         return r;
       },
       std::nullopt, 200, "POST a=1"},
      {"a success goes to the sink, past the cap",
       [&](Sunk& sunk) {
         auto r = sinking(at("/big"), sunk);
         r.maxBodyBytes = 10;
         return r;
       },
       std::nullopt, 200, "", std::string(5000, 'x')},
      {"an error status keeps its body out of the sink",
       [&](Sunk& sunk) { return sinking(at("/api/debug-logs"), sunk); }, std::nullopt, 401,
       R"({"error":"Unauthorized"})", ""},
      {"a sink that refuses stops the transfer",
       [&](Sunk& sunk) {
         sunk.refuse = true;
         return sinking(at("/big"), sunk);
       },
       FetchError::Kind::kStopped, 0, "", "<any>"},  // the first piece or more
      {"progress that says stop",
       [&](Sunk&) {
         auto r = at("/slow");
         r.progress = [](std::uint64_t, std::uint64_t) { return false; };
         return r;
       },
       FetchError::Kind::kStopped},
  };
  for (const Case& c : cases) {
    for (bool async : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (fetch)" : " (send)"));
      Sunk sunk;
      FetchRequest request = c.request(sunk);
      FetchResult got = async ? fetchAndWait(client, request) : client.send(request);
      if (c.error && got) {
        ADD_FAILURE() << "answered with status " << got->status;
      } else if (c.error) {
        EXPECT_EQ(got.error().kind, *c.error) << got.error().description;
      } else if (!got) {
        ADD_FAILURE() << "failed: " << got.error().description;
      } else {
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.body);
      }
      if (c.sunk != "<any>") {
        EXPECT_EQ(sunk.bytes, c.sunk);
      }
    }
  }
}

// A /proc-like tree: pid folders with stat, cmdline and an owner.
void fakeProcess(const fs::path& proc, int pid, const std::string& comm, char state,
                 const std::string& argv0) {
  fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir);
  std::ofstream(dir / "stat") << pid << " (" << comm << ") " << state << " 1 1 1";
  std::ofstream(dir / "cmdline") << argv0 << std::string(1, '\0') << "--flag"
                                 << std::string(1, '\0');
}

TEST(BrowserProcesses, ScanMatchesNamesOwnersAndLiveness) {
  Scratch dir;
  fs::path proc = dir.path();
  fakeProcess(proc, 10, "firefox-esr", 'S', "/usr/lib/firefox-esr/firefox-esr");
  fakeProcess(proc, 11, "Isolated Web Co", 'S', "/usr/lib/firefox-esr/firefox-esr");  // content
  fakeProcess(proc, 12, "firefox", 'Z', "");                                          // zombie
  fakeProcess(proc, 13, "bash", 'S', "/bin/bash");
  fakeProcess(proc, 14, "my (odd) name) x", 'R', "/opt/firefox/firefox");  // parens in comm
  fs::create_directories(proc / "self");
  const std::vector<std::string> names{"firefox", "firefox-esr"};
  EXPECT_THAT(scanProcesses(proc, names, ::getuid()), ElementsAre(10, 11, 14));
  EXPECT_TRUE(scanProcesses(proc, names, ::getuid() + 1).empty());  // someone else's
  EXPECT_TRUE(scanProcesses(proc / "missing", names, ::getuid()).empty());
}

// Runs a copy of `sleep` under a browser-like name, as this user.
class FakeBrowser {
 public:
  FakeBrowser(LinuxProcessLauncher& launcher, const fs::path& program) {
    LaunchOptions o;
    o.executable = program.string();
    o.arguments = {"60"};
    o.environment = launcher.inheritedEnvironment();
    o.onTermination = [this](Termination) { ended_ = true; };
    auto launched = launcher.launch(std::move(o));
    if (launched) child_ = *launched;
  }
  ~FakeBrowser() { stop(); }
  void stop() {
    if (!child_) return;
    child_->sendSignal(ProcessSignal::kill);
    waitFor([&] { return ended_.load(); });
    child_.reset();
  }
  int pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::shared_ptr<ChildProcess> child_;
  std::atomic<bool> ended_{false};
};

class BrowserWatch : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserWatch, ReportsStartAndExitOfTheBrowserOnly) {
  Scratch dir;
  // Names of this test process alone (tests run in parallel and see each other's processes);
  // well under the 15 characters of a short command name.
  const std::string name = "qbxb" + std::to_string(::getpid());
  const std::string otherName = "qbxo" + std::to_string(::getpid());
  fs::copy_file("/bin/sleep", dir.path() / name);
  fs::copy_file("/bin/sleep", dir.path() / otherName);
  VirtualMainLoop loop;
  BrowserProcessWatchOptions options;
  options.allowProcessEvents = GetParam();
  options.scanInterval = 200ms;
  LinuxBrowserProcesses processes(loop, options);
  LinuxProcessLauncher launcher;
  std::vector<bool> reports;
  processes.watch({name}, [&](bool running) { reports.push_back(running); });
  if (!GetParam()) {
    EXPECT_EQ(processes.watchMode(), "scan");
  }
  RecordProperty("watchMode", processes.watchMode());
  auto settled = [&](size_t n) {
    return waitFor([&] {
      loop.runUntilIdle();
      return reports.size() >= n;
    });
  };
  EXPECT_TRUE(processes.find({name}).empty());
  {
    FakeBrowser other(launcher, dir.path() / otherName);
    std::this_thread::sleep_for(600ms);  // a few rescans, or its exec event
    loop.runUntilIdle();
    EXPECT_TRUE(reports.empty());  // another program is no news
  }
  FakeBrowser browser(launcher, dir.path() / name);
  ASSERT_GT(browser.pid(), 0);
  ASSERT_TRUE(settled(1)) << "mode " << processes.watchMode();
  EXPECT_THAT(processes.find({name}), ElementsAre(browser.pid()));
  {
    FakeBrowser second(launcher, dir.path() / name);  // a second process of the browser
    std::this_thread::sleep_for(600ms);
    loop.runUntilIdle();
  }
  browser.stop();
  ASSERT_TRUE(settled(2));
  EXPECT_THAT(reports, ElementsAre(true, false));
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserWatch, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "KernelEventsWherePermitted" : "ProcRescan";
});

TEST(NetworkFacts, ReadsTheSysfsFixtureAndTheRealList) {
  Scratch dir;
  fs::path net = dir.path();
  fs::create_directories(net / "eno1/device/power");
  std::ofstream(net / "eno1/address") << "a4:bb:6d:01:02:0f\n";
  std::ofstream(net / "eno1/device/power/wakeup") << "enabled\n";
  fs::create_directories(net / "wlan0/device/power");
  std::ofstream(net / "wlan0/address") << "00:11:22:33:44:55\n";
  std::ofstream(net / "wlan0/device/power/wakeup") << "disabled\n";
  fs::create_directories(net / "lo");
  std::ofstream(net / "lo/address") << "00:00:00:00:00:00\n";
  LinuxNetworkInfo info(net);
  EXPECT_EQ(info.macAddress("eno1"), "A4:BB:6D:01:02:0F");
  EXPECT_EQ(info.macAddress("lo"), std::nullopt);
  EXPECT_EQ(info.macAddress("../eno1"), std::nullopt);  // names never leave the folder
  // These fixture interfaces do not exist for ethtool, so the sysfs switch answers.
  EXPECT_EQ(info.wakesOnMagicPacket("eno1"), true);
  EXPECT_EQ(info.wakesOnMagicPacket("wlan0"), false);
  EXPECT_FALSE(info.wakesOnMagicPacket("lo"));
  auto real = LinuxNetworkInfo().interfaces();
  ASSERT_TRUE(real);
  bool loopback = false;
  for (const auto& e : *real)
    if (e.isLoopback) loopback = e.ipv4 == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

TEST(LinuxWorkspace, StartsProgramsDetachedAndPicksThePowerSettingsOfTheDesktop) {
  Scratch dir;
  fs::path script = dir.path() / "fake-browser";
  fs::path out = dir.path() / "args.txt";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  LinuxWorkspace workspace;
  std::optional<WorkspaceOutcome> outcome;
  workspace.launchProgram({"/nonexistent/browser", script.string()}, {"about:addons"},
                          [&](WorkspaceOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE(waitFor([&] { return readFile(out).value_or("") == "about:addons\n"; }));
  outcome.reset();
  workspace.launchProgram({"/nonexistent/a", "quibex-no-such-program"}, {},
                          [&](WorkspaceOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_THAT(outcome->error(), HasSubstr("none of /nonexistent/a, quibex-no-such-program"));

  auto kde = LinuxWorkspace::powerSettingsCommands(std::string("KDE"));
  EXPECT_EQ(kde.front(),
            (std::vector<std::string>{"systemsettings", "kcm_powerdevilprofilesconfig"}));
  auto ubuntu = LinuxWorkspace::powerSettingsCommands(std::string("ubuntu:GNOME"));
  EXPECT_EQ(ubuntu.front(), (std::vector<std::string>{"gnome-control-center", "power"}));
  EXPECT_EQ(ubuntu.size(), kde.size());  // every known program is still tried
}

}  // namespace
}  // namespace quibex
