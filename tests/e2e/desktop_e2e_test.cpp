// The host on a desktop: the real `quibex` with the reference sidecar inside a private
// desktop session (Xvfb, openbox, session bus). This program is the desktop's panel: it
// runs a StatusNotifierWatcher, reads the host's menu back over dbusmenu and uses it. It
// also registers the build with the desktop in a temporary home and follows a quibex://
// link through xdg-open to the running host. CTest runs it inside desktop-session.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "base/durable_file.h"
#include "host_run.h"
#include "platform/linux/processes/process_linux.h"
#include "sni_watcher.h"
#include "wait_for.h"

// Last: Xlib defines short macros (Status, None, Bool).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quibex {
namespace {

// Whether the side panel's window (class quibex / Quibex, title "Quibex"; the tiling
// nudge of this desktop without an accessibility bus shares the class) is among the window
// manager's clients, which holds only mapped windows.
bool panelOnScreen() {
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(nullptr), XCloseDisplay);
  if (!x) return false;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(x.get(), DefaultRootWindow(x.get()),
                         XInternAtom(x.get(), "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* ids = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(x.get(), static_cast<Window>(ids[i]), &hint)) continue;
      char* title = nullptr;
      XFetchName(x.get(), static_cast<Window>(ids[i]), &title);
      found = hint.res_name && hint.res_class && std::string(hint.res_name) == "quibex" &&
              std::string(hint.res_class) == "Quibex" && title && std::string(title) == "Quibex";
      if (title) XFree(title);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (data) XFree(data);
  return found;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DbusMenuNode;
using ::testing::HasSubstr;
using testing::RegisteredItem;
using testing::SniWatcher;

using test::waitFor;

// The host in a temporary home on a fast clock, and other programs run in that home.
class Home : public test::HostRun {
 public:
  Home() : HostRun("quibex-desktop") {
    env()["QUIBEX_TIME_SCALE"] = "0.01";
    useDesktopSanitizerOptions();
  }

  /// Runs a program to its end; its exit status.
  int run(std::string program, std::vector<std::string> args) {
    std::mutex m;
    std::optional<int> status;
    LaunchOptions o;
    o.executable = std::move(program);
    o.arguments = std::move(args);
    o.environment = env();
    o.onTermination = [&](Termination t) {
      std::lock_guard lock(m);
      status = t.status;
    };
    LinuxProcessLauncher launcher;
    auto child = launcher.launch(std::move(o));
    if (!child) return -1;
    waitFor(
        [&] {
          std::lock_guard lock(m);
          return status.has_value();
        },
        30s);
    std::lock_guard lock(m);
    return status.value_or(-1);
  }

  void startHost(std::vector<std::string> args) { ASSERT_TRUE(start(std::move(args))) << err(); }
  std::optional<Termination> exit() { return termination(); }
  /// The port of the n-th READY (1-based), 0 until it came.
  int readyPort(size_t n = 1) {
    static const std::regex ready(R"(\[ServerManager\] Server ready on port (\d+))");
    std::string text = out();
    size_t seen = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), ready), end; it != end; ++it)
      if (++seen == n) return std::stoi((*it)[1]);
    return 0;
  }
};

std::vector<std::string> describe(const DbusMenuNode& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu.children) {
    if (!c.visible) continue;
    if (c.type == "separator") {
      out.push_back("—");
      continue;
    }
    out.push_back(c.label + (c.enabled ? " +" : ""));
  }
  return out;
}

TEST(DesktopE2E, TheTrayMenuOfARunningHostReadsLikeTheMenuAndWorks) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  Home home;
  home.env()["QUIBEX_TIME_SCALE"] = "1";  // the real 2.5 seconds between stop and start
  home.startHost({});
  ASSERT_TRUE(waitFor([&] { return home.readyPort() > 0; }, 60s)) << home.err();
  const int port = home.readyPort();
  ASSERT_TRUE(waitFor([&] { return !watcher.items().empty(); }, 20s)) << home.err();
  RegisteredItem item = watcher.items().front();
  EXPECT_EQ(watcher.itemProperty(item, "Title").value_or(""), "Quibex");

  const std::string running = "Status: Running on port " + std::to_string(port);
  const std::vector<std::string> patterns = {
      running + R"( \(HTTPS: \d+\))",
      R"(Server: 0\.1\.0( \| UI: .+)?( \| Agent: .+)?)",
      "Extension: Disconnected",
      "Sync: .+",
      "Mode: Standalone Server",
      "Clients: 0",
      "Storage: --",
      "—",
      R"(Browsers: None \+)",
      "—",
      R"(Network: [0-9.]+:)" + std::to_string(port) + R"( \+)",
      R"(Hide Sidebar \+)",  // the side panel is shown after the first READY
      "—",
      R"(Home Hub \+)",
      "—",
      "Check for Updates…",  // no release feed configured
      "—",
      R"(Open in Browser \(HTTPS\) \+)",
      R"(Open in Browser \(HTTP\) \+)",
      "—",
      R"(Restart Server \+)",
      R"(Use the Installed Version… \+)",
      "—",
      R"(View Logs in File Manager \+)",
      R"(Copy Debug Log \+)",
      "—",
      "HTTPS: Not available",
      "—",
      "Use Settings in app to manage data",
      "—",
      R"(Quit Quibex \+)",
  };
  auto matches = [&](const std::vector<std::string>& lines) {
    if (lines.size() != patterns.size()) return false;
    for (size_t i = 0; i < patterns.size(); ++i)
      if (!std::regex_match(lines[i], std::regex(patterns[i]))) return false;
    return true;
  };
  // The lines fill in as READY, STATUS, SYNC_STATUS and the browser list arrive.
  DbusMenuNode menu;
  waitFor(
      [&] {
        auto read = watcher.readMenu(item);
        if (!read) return false;
        menu = *read;
        return matches(describe(menu));
      },
      20s);
  auto lines = describe(menu);
  ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << i << ": " << lines[i] << " !~ " << patterns[i];
  const DbusMenuNode* browsers = testing::findByLabel(menu, "Browsers: None");
  ASSERT_NE(browsers, nullptr);
  EXPECT_EQ(describe(*browsers), (std::vector<std::string>{"No browsers connected", "—",
                                                           "Get Quibex for Firefox... +"}));

  // The panel opens the menu: storage arrives, and a browser that connects shows up within a
  // refresh round.
  ASSERT_TRUE(watcher.aboutToShow(item, 0));
  ASSERT_TRUE(watcher.sendEvent(item, 0, "opened"));
  httplib::Client sidecar("127.0.0.1", port);
  auto registered = sidecar.Post(
      "/api/browser/register", R"({"browserType":"firefox","browserId":"ff-e2e","name":"Firefox"})",
      "application/json");
  ASSERT_TRUE(registered && registered->status == 200);
  ASSERT_TRUE(waitFor(
      [&] {
        auto read = watcher.readMenu(item);
        if (!read) return false;
        menu = *read;
        return testing::findByLabel(menu, "Browsers: 1 connected") != nullptr &&
               testing::findByLabel(menu, "Storage: --") == nullptr;
      },
      15s))
      << ::testing::PrintToString(describe(menu));
  EXPECT_NE(testing::findByLabel(menu, "Mode: Server + Relay"), nullptr);
  EXPECT_EQ(testing::findByLabel(menu, "Get Quibex for Firefox..."), nullptr);
  lines = describe(menu);
  EXPECT_TRUE(std::regex_match(
      lines[6], std::regex(R"(Storage: [0-9.]+ [KMG]?B \(0 threads, 0 attachments, 0 skills\))")))
      << lines[6];
  ASSERT_TRUE(watcher.sendEvent(item, 0, "closed"));

  // "Hide Sidebar" hides the side panel, and the item follows; choosing it again shows it.
  ASSERT_TRUE(waitFor(panelOnScreen, 10s));
  for (const auto& [choose, becomes, shown] : {std::tuple{"Hide Sidebar", "Show Sidebar", false},
                                               std::tuple{"Show Sidebar", "Hide Sidebar", true}}) {
    const DbusMenuNode* sidebar = testing::findByLabel(menu, choose);
    ASSERT_NE(sidebar, nullptr) << ::testing::PrintToString(describe(menu));
    ASSERT_TRUE(watcher.sendEvent(item, sidebar->id, "clicked"));
    ASSERT_TRUE(waitFor(
        [&] {
          auto read = watcher.readMenu(item);
          if (!read) return false;
          menu = *read;
          return testing::findByLabel(menu, becomes) != nullptr;
        },
        10s))
        << ::testing::PrintToString(describe(menu));
    EXPECT_TRUE(waitFor([&] { return panelOnScreen() == shown; }, 10s)) << choose;
  }

  // "Restart Server" restarts the sidecar; "Quit Quibex" ends the host in order.
  const DbusMenuNode* restart = testing::findByLabel(menu, "Restart Server");
  ASSERT_NE(restart, nullptr);
  ASSERT_TRUE(watcher.sendEvent(item, restart->id, "clicked"));
  ASSERT_TRUE(waitFor([&] { return home.readyPort(2) > 0; }, 30s)) << home.appLog();
  EXPECT_THAT(home.appLog(), HasSubstr("[AppDelegate] restartServer() called"));
  EXPECT_THAT(home.appLog(), HasSubstr("[AppDelegate] Server stopped (user-initiated)"));
  const DbusMenuNode* quit = testing::findByLabel(menu, "Quit Quibex");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(watcher.sendEvent(item, quit->id, "clicked"));
  ASSERT_TRUE(waitFor([&] { return home.exit().has_value(); }, 20s)) << home.err();
  EXPECT_EQ(home.exit()->status, 0) << home.err();
  EXPECT_THAT(home.err(), HasSubstr("[AppDelegate] Termination requested"));
}

TEST(DesktopE2E, AQuibexLinkOpenedWithXdgOpenReachesTheRunningHost) {
  Home home;
  // What the run command does: desktop file, icons and the scheme handler for this user.
  ASSERT_EQ(home.run("/bin/bash",
                     {QUIBEX_SOURCE_DIR "/scripts/register-desktop.sh", QUIBEX_STAGED_SHARE}),
            0);
  home.startHost({"--headless"});
  ASSERT_TRUE(waitFor([&] { return home.readyPort() > 0; }, 60s)) << home.err();
  ASSERT_EQ(home.run("/usr/bin/xdg-open", {"quibex://hub/install/pkg-7?name=X"}), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        return home.appLog().find(
                   "[AppDelegate] quibex://hub/install \u2014 packageId=pkg-7 "
                   "name=X") != std::string::npos;
      },
      20s))
      << home.appLog();
}

}  // namespace
}  // namespace quibex
