// The panel's trust boundary, tried as an attacker would: the real `quibex` on a private
// desktop (Xvfb, openbox, AT-SPI, an unlocked keyring) with a hostile sidecar
// (fake_sidecars/hostile.cjs) whose page opens frames of every kind, navigates its main
// frame away by every road and starts a slow call before it leaves. Every document reports
// what it saw; the real effects (keychain, clipboard, opened URLs) are read back. Second:
// a port held by another program is explained on a local page and never loaded.
// Runs inside tests/desktop/desktop-session.sh --atspi --keyring; real time, generous
// limits, polls with deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/durable_file.h"
#include "base/json.h"
#include "free_port.h"
#include "glib_wait.h"
#include "host_run.h"
#include "platform/linux/processes/process_linux.h"
#include "wait_for.h"
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::clientList;
using test::closeWindow;
using test::freePort;
using test::hasWindowType;
using test::windowsOfClass;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<Json> reportLines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto j = parseJson(line); j && j->is_object()) out.push_back(*j);
  return out;
}

std::string clipboardText() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A host on a private home, with the given sidecar and port.
struct Host : test::HostRun {
  bool started = false;

  Host(const std::string& bundle, int port, std::map<std::string, std::string> extra)
      : HostRun("quibex-trust-e2e") {
    env()["QUIBEX_RELAY_PORT"] = std::to_string(port);
    if (!bundle.empty()) useSidecar(bundle);
    for (auto& [k, v] : extra) env()[k] = v;
    started = start();
    EXPECT_TRUE(started) << err();
  }
  /// Everything the host said: app.log and its system lines (standard error).
  std::string said() { return appLog() + err(); }
  void stop() {
    if (!started) return;
    EXPECT_TRUE(HostRun::stop(20s));
  }
};

void saveScreenshot(const char* name) {
  const char* dir = getenv("QUIBEX_SCREENSHOT_DIR");
  if (!dir) return;
  fs::create_directories(dir);
  std::string command = std::string("import -window root '") + dir + "/" + name + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

class TrustE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void SetUp() override {
    ASSERT_NE(getenv("QUIBEX_TEST_DESKTOP"), nullptr)
        << "run inside tests/desktop/desktop-session.sh";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }
  Display* x_ = nullptr;
};

TEST_F(TrustE2E, OnlyTheSidecarsOwnMainFrameReachesNativeCodeAndTheSecret) {
  test::TempDir reportDir("quibex-trust-report");
  fs::path reportFile = reportDir / "report.jsonl";
  int port = freePort();
  Host host(std::string(FAKE_SIDECARS) + "/hostile.cjs", port,
            {{"E2E_REPORT", reportFile.string()}});
  ASSERT_TRUE(host.started);

  auto has = [&](const std::string& kind) {
    for (const auto& r : reportLines(reportFile))
      if (r.value("kind", "") == kind) return true;
    return false;
  };
  // The slow call's dialog: close it once the page that asked has gone.
  // Ten page loads with a pause each; the sanitizer build's host and web process are slow.
  ASSERT_TRUE(test::waitForPumpingGlib([&] { return has("waiting-for-slow"); }, 400s))
      << host.said();
  std::optional<Window> dialog;
  ASSERT_TRUE(test::waitForPumpingGlib(
      [&] {
        for (Window w : windowsOfClass(x_, "Quibex"))
          if (hasWindowType(x_, w, "_NET_WM_WINDOW_TYPE_DIALOG")) dialog = w;
        return dialog.has_value();
      },
      20s));
  // Closed by the window manager's protocol; a request that reaches the dialog before it is
  // managed is lost, so it is sent again each second until the answer is dropped.
  auto lastClose = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(
      test::waitFor([&] { return host.said().find("Dropped an answer") != std::string::npos; }, 30s,
                    [&] {
                      while (g_main_context_iteration(nullptr, FALSE)) {
                      }
                      if (std::chrono::steady_clock::now() - lastClose >= 1s) {
                        closeWindow(x_, *dialog);
                        lastClose = std::chrono::steady_clock::now();
                      }
                    }))
      << "the dialog is " << (std::ranges::count(clientList(x_), *dialog) ? "still" : "no longer")
      << " managed\n"
      << host.said();
  int sidecarPid = 0;
  for (const auto& r : reportLines(reportFile))
    if (r.value("kind", "") == "secret") sidecarPid = r.value("pid", 0);
  ASSERT_GT(sidecarPid, 0);
  ::kill(sidecarPid, SIGUSR1);
  ASSERT_TRUE(test::waitForPumpingGlib([&] { return has("done"); }, 120s)) << host.said();

  std::vector<Json> reports = reportLines(reportFile);
  std::string secret;
  for (const auto& r : reports)
    if (r.value("kind", "") == "secret") secret = r.value("secret", "");
  ASSERT_FALSE(secret.empty());

  // The control: the sidecar's page, in the main frame, has the bridge and the secret, and
  // its calls work.
  std::set<std::string> mainSteps;
  for (const auto& r : reports) {
    if (r.value("kind", "") != "probe") continue;
    std::string name = r.value("name", "");
    SCOPED_TRACE(dumpCompact(r));
    if (name.starts_with("main-")) {
      mainSteps.insert(name);
      EXPECT_TRUE(r.value("bridge", false));
      EXPECT_EQ(r.value("secret", Json(nullptr)), Json(secret));
      continue;
    }
    // Everything else: frames of any origin and foreign top-level documents.
    EXPECT_FALSE(r.value("bridge", true));
    EXPECT_TRUE(r["secret"].is_null());
    EXPECT_EQ(r.value("token", ""), "undefined");
  }
  for (const char* step :
       {"main-frames", "main-script", "main-link", "main-form", "main-redirect", "main-localhost",
        "main-blob", "main-slow", "main-after-slow", "main-done"})
    EXPECT_TRUE(mainSteps.count(step)) << step;
  int controls = 0;
  for (const auto& r : reports) {
    if (r.value("kind", "") == "control") {
      ++controls;
      EXPECT_TRUE(r["control"].value("ok", false)) << dumpCompact(r);
    }
    // No document but the asking one ever sees an answer.
    if (r.value("kind", "") == "answer") {
      EXPECT_TRUE(r.value("name", "").starts_with("main-")) << dumpCompact(r);
      EXPECT_NE(r.value("id", ""), "slow-call") << dumpCompact(r);
    }
  }
  EXPECT_EQ(controls, 3);

  // Which frames reported at all (a frame that never ran proves nothing).
  std::set<std::string> framesSeen;
  for (const auto& r : reports)
    if (r.value("kind", "") == "probe") framesSeen.insert(r.value("name", ""));
  for (const char* frame : {"other-port@foreign", "same-origin", "data", "srcdoc", "blob-frame"})
    EXPECT_TRUE(framesSeen.count(frame)) << frame;

  // Real effects: the keyring holds the control only; the clipboard holds the control's
  // text; only the control's URL was opened.
  Json done;
  for (const auto& r : reports)
    if (r.value("kind", "") == "done") done = r;
  for (const auto& [name, read] : done["reads"].items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read.value("ok", false) == false || read["result"].is_null()) << dumpCompact(read);
  }
  EXPECT_EQ(clipboardText(), "control-clipboard");
  std::string app = host.said();
  EXPECT_THAT(app, HasSubstr("Opening URL via message handler: "
                             "https://example.invalid/opened-by-control"));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-other")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-same")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-data")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-srcdoc")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-blob")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-nav")));
  EXPECT_THAT(app, Not(HasSubstr("opened-by-localhost")));
  // The main frame's navigations away went to the browser, or nowhere for the form POST.
  EXPECT_THAT(app, HasSubstr("Redirecting external navigation to "));
  EXPECT_THAT(app, HasSubstr("nav-redirect"));
  EXPECT_THAT(app, HasSubstr("Refused a navigation to http://127.0.0.1:"));
  saveScreenshot("trust-hostile-page.png");

  host.stop();
}

TEST_F(TrustE2E, APortHeldByAnotherProgramIsExplainedAndNeverLoaded) {
  char tmpl[] = "/tmp/quibex-trust-holder-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  int port = freePort();
  // Another program on the sidecar's port; it writes down every request it gets.
  LinuxProcessLauncher launcher;
  LaunchOptions o;
  o.executable = NODE_EXECUTABLE;
  o.arguments = {
      "-e",
      "const fs = require('fs'); require('http').createServer((q, s) => {"
      " fs.appendFileSync(process.argv[1], q.url + '\\n'); s.end('<h1>not Quibex</h1>');"
      " }).listen(Number(process.argv[2]), '127.0.0.1', () => console.log('listening'));",
      (dir / "requests.log").string(), std::to_string(port)};
  o.environment = launcher.inheritedEnvironment();
  std::mutex mutex;
  std::string out;
  o.onStdout = [&](std::string_view c) {
    std::lock_guard lock(mutex);
    out.append(c);
  };
  o.onStderr = [](std::string_view) {};
  o.onTermination = [](Termination) {};
  auto holder = launcher.launch(std::move(o));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::waitForPumpingGlib(
      [&] {
        std::lock_guard lock(mutex);
        return out.find("listening") != std::string::npos;
      },
      20s));

  // The reference sidecar cannot listen; restarts are quick here.
  Host host("", port, {{"QUIBEX_TIME_SCALE", "0.02"}});
  ASSERT_TRUE(host.started);
  const std::string told =
      "The sidecar could not start: port " + std::to_string(port) + " is in use by another program";
  ASSERT_TRUE(
      test::waitForPumpingGlib([&] { return host.said().find(told) != std::string::npos; }, 120s))
      << host.said();
  // The system log line comes first; app.log is written behind it.
  EXPECT_TRUE(host.appLogHas("[AppDelegate] Cause: port " + std::to_string(port) +
                             " is in use by another program"))
      << host.appLog();
  // The panel is up and shows the local page.
  ASSERT_TRUE(test::waitForPumpingGlib([&] { return !windowsOfClass(x_, "Quibex").empty(); }, 20s));
  test::waitForPumpingGlib([] { return false; }, 2s);  // let the page paint for the picture
  saveScreenshot("trust-port-in-use.png");
  // Nothing of the other program's was ever loaded in the panel.
  EXPECT_FALSE(fs::exists(dir / "requests.log")) << readFile(dir / "requests.log").value_or("");

  host.stop();
  (*holder)->sendSignal(ProcessSignal::kill);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quibex
