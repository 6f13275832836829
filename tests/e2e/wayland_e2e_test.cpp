// `quibex` on Wayland desktops. On headless sway (tests/desktop/desktop-session.sh --wayland),
// with native Wayland programs beside it. The panel is a layer surface that keeps its width
// for itself, so sway lays a native terminal (foot) out beside it; `quibex panel toggle`
// hides and shows it and the terminal reflows; `quibex dictation start|stop` dictates into a
// native GTK text field, through the accessibility bus or, without it, a paste typed on the
// compositor's virtual keyboard. Window places are read from `swaymsg -t get_tree`, pixels
// with grim. With QUIBEX_SCREENSHOT_DIR set, the desktop is saved there as
// wayland-panel-sway.png. On headless GNOME Shell (desktop-session.sh --gnome), which offers
// no layer-shell, GTK stays on XWayland: the panel is an X window docked at the right edge of
// the work area, its status menu is in its title bar, and `quibex panel toggle` unmaps and maps
// it; pixels come from the shell's own screenshots (wayland-panel-gnome.png). Real time with
// generous limits; every wait polls with a deadline.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "../voice/desktop_fixture.h"
#include "../voice/speech_fixture.h"
#include "base/durable_file.h"
#include "base/json.h"
#include "gnome_shell_screenshot.h"
#include "host_run.h"
#include "platform/linux/processes/process_linux.h"
#include "wait_for.h"
#include "x11_windows.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kPanelWidth = 425;  // the docked width of a first start

// Polls `done` while the default main context runs.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  return test::waitFor(done, limit, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a fixed command line of this test (never built from outside input).
CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "{" << b.x << ", " << b.y << ", " << b.width << "x" << b.height << "}";
}

// The place sway gave the first window of `appId`, from its tree.
std::optional<Box> windowOf(const std::string& appId) {
  auto tree = parseJson(run("swaymsg -t get_tree").output);
  if (!tree) return std::nullopt;
  std::optional<Box> found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (found) return;
    if (node.value("app_id", Json()).is_string() && node["app_id"] == appId) {
      const Json& r = node["rect"];
      found = Box{r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(),
                  r["height"].get<double>()};
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child);
  };
  walk(*tree);
  return found;
}

// The app_id of the window sway gives the keyboard to.
std::optional<std::string> focusedAppId() {
  auto tree = parseJson(run("swaymsg -t get_tree").output);
  if (!tree) return std::nullopt;
  std::optional<std::string> found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.value("focused", false) && node.value("app_id", Json()).is_string())
      found = node["app_id"].get<std::string>();
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child);
  };
  walk(*tree);
  return found;
}

Box outputBox() {
  auto outputs = parseJson(run("swaymsg -t get_outputs").output);
  if (!outputs || !outputs->is_array() || outputs->empty()) return {};
  const Json& r = (*outputs)[0]["rect"];
  return {r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(),
          r["height"].get<double>()};
}

// One pixel of the screen as grim reads it (PPM: a text header, then RGB bytes).
std::optional<std::array<int, 3>> pixelAt(int x, int y) {
  std::string ppm =
      run("grim -t ppm -g '" + std::to_string(x) + "," + std::to_string(y) + " 1x1' -").output;
  if (ppm.size() < 3 || ppm.compare(0, 2, "P6") != 0) return std::nullopt;
  // "P6\n1 1\n255\n" then three bytes.
  size_t at = 0;
  for (int fields = 0; fields < 4 && at < ppm.size(); ++fields) {
    while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
    while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
  }
  ++at;
  if (at + 3 > ppm.size()) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>(ppm[at]),
                            static_cast<unsigned char>(ppm[at + 1]),
                            static_cast<unsigned char>(ppm[at + 2])};
}

// The host in a private home on this desktop; `quibex ARGS` beside it.
class WaylandHost : public test::HostRun {
 public:
  explicit WaylandHost(const std::map<std::string, std::string>& extra)
      : HostRun("quibex-wayland-e2e") {
    for (const auto& [k, v] : extra) env()[k] = v;
  }
  CommandResult command(const std::string& args) {
    std::vector<std::string> argv;
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    return HostRun::command(std::move(argv));
  }
  /// Whether the system log (the host's standard error) has a line containing `text`.
  bool said(const std::string& text) { return err().find(text) != std::string::npos; }
  std::string stderrText() { return diagnostics(); }
};

// The self-test ran in the page and every outcome reached the relay log.
void expectSelfTestPassed(WaylandHost& host) {
  std::smatch done;
  std::string log;
  ASSERT_TRUE(waitFor(
      [&] {
        log = host.relayLog();
        return std::regex_search(log, done, std::regex("SELFTEST done (\\d+)/(\\d+)"));
      },
      90s))
      << host.relayLog() << host.stderrText();
  EXPECT_EQ(done[1].str(), done[2].str()) << log;
  EXPECT_GE(std::stoi(done[2].str()), 5);
}

// The host's own process (not WebKit's) hit no failed GLib or GTK assertion, and SIGTERM
// ends it normally. (In the sanitizer build the leak check at exit walks full stacks, which
// takes a while under load.)
void expectCleanExit(WaylandHost& host) {
  const std::string err = host.stderrText();
  EXPECT_FALSE(std::regex_search(err, std::regex(R"(\(quibex:\d+\): [\w-]+-CRITICAL)"))) << err;
  auto ended = host.stop(90s);
  ASSERT_TRUE(ended) << host.stderrText();
  EXPECT_EQ(ended->reason, TerminationReason::exit) << host.stderrText();
  EXPECT_EQ(ended->status, 0) << host.stderrText();
}

class WaylandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUIBEX_TEST_DESKTOP") || !getenv("SWAYSOCK"))
      GTEST_SKIP() << "run inside tests/desktop/desktop-session.sh --wayland";
  }
};

TEST_F(WaylandE2E, PanelKeepsItsEdgeRunsTheSelfTestAndTogglesFromTheCommandLine) {
  WaylandHost host(std::map<std::string, std::string>{{"QUIBEX_SIDECAR_SELFTEST", "1"}});

  // Without a running instance the commands say so and fail.
  for (const char* args : {"panel toggle", "dictation start", "dictation stop"}) {
    SCOPED_TRACE(args);
    auto r = host.command(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Quibex is not running"), std::string::npos) << r.output;
  }

  // A native terminal fills the screen before the panel comes.
  Box screen = outputBox();
  ASSERT_GT(screen.width, kPanelWidth);
  // The user nobody (sway runs as) has no login shell: the terminal runs a long sleep.
  ASSERT_EQ(run("swaymsg exec 'foot sleep 86400'").status, 0);
  ASSERT_TRUE(waitFor([] { return windowOf("foot").has_value(); }, 20s));
  EXPECT_TRUE(waitFor([&] { return windowOf("foot") == screen; }, 10s)) << *windowOf("foot");

  ASSERT_TRUE(host.start());
  Box beside{screen.x, screen.y, screen.width - kPanelWidth, screen.height};
  EXPECT_TRUE(waitFor([&] { return windowOf("foot") == beside; }, 60s))
      << "foot at " << *windowOf("foot") << "\n"
      << host.stderrText();
  EXPECT_TRUE(host.said("GTK on Wayland, layer-shell offered")) << host.stderrText();
  // No status notifier host here: the status menu is in the panel's title bar.
  EXPECT_TRUE(host.appLogHas("[SidepanelWindow] Status menu offered in the title bar"))
      << host.appLog();
  EXPECT_FALSE(host.appLogHas("Status menu shown by the desktop's panel", 0s));

  // The panel's own pixels at the right edge: its title bar, between the window buttons and
  // the title.
  const int barX = static_cast<int>(screen.width - kPanelWidth + 100);
  auto panelPainted = [&] { return pixelAt(barX, 16) == std::array<int, 3>{31, 31, 31}; };
  EXPECT_TRUE(waitFor(panelPainted, 20s)) << "pixel " << (*pixelAt(barX, 16))[0];

  expectSelfTestPassed(host);

  if (const char* dir = getenv("QUIBEX_SCREENSHOT_DIR")) {
    fs::create_directories(dir);
    EXPECT_EQ(run(std::string("grim '") + dir + "/wayland-panel-sway.png'").status, 0);
  }

  // Hidden: its space goes back to the terminal; shown again: the terminal moves aside.
  auto hide = host.command("panel toggle");
  EXPECT_EQ(hide.status, 0) << hide.output;
  EXPECT_TRUE(waitFor([&] { return windowOf("foot") == screen; }, 10s)) << *windowOf("foot");
  EXPECT_TRUE(waitFor([&] { return !panelPainted(); }, 10s));
  auto show = host.command("panel toggle");
  EXPECT_EQ(show.status, 0) << show.output;
  EXPECT_TRUE(waitFor([&] { return windowOf("foot") == beside; }, 10s)) << *windowOf("foot");
  EXPECT_TRUE(waitFor(panelPainted, 10s));

  // No X11 call was made on the Wayland display: the host ends normally.
  expectCleanExit(host);
  run("swaymsg '[app_id=foot] kill'");
}

// GNOME Shell has no layer-shell: GTK stays on XWayland, where the panel is an ordinary X
// window that mutter keeps at the right edge of the work area (below the top bar).
class GnomeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* compositor = getenv("QUIBEX_TEST_COMPOSITOR");
    if (!getenv("QUIBEX_TEST_DESKTOP") || !compositor || std::string(compositor) != "gnome")
      GTEST_SKIP() << "run inside tests/desktop/desktop-session.sh --gnome";
    x_ = XOpenDisplay(nullptr);  // XWayland's
    ASSERT_NE(x_, nullptr) << "no XWayland display";
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }
  Display* x_ = nullptr;
};

TEST_F(GnomeE2E, PanelStaysOnXWaylandOffersTheTitleBarMenuAndTogglesFromTheCommandLine) {
  WaylandHost host(std::map<std::string, std::string>{{"QUIBEX_SIDECAR_SELFTEST", "1"}});
  ASSERT_TRUE(host.start());
  // The session is Wayland and the desktop GNOME; without the layer-shell GTK takes X11.
  EXPECT_TRUE(waitFor(
      [&] {
        return host.said(
            "[AppDelegate] Desktop: session wayland (gnome), GTK on X11, layer-shell not offered");
      },
      30s))
      << host.stderrText();

  // The panel is a managed X window, docked at the right edge of the work area.
  const Rect area = test::workArea(x_);
  EXPECT_GT(area.y, 0) << "the top bar keeps the screen's top";
  std::optional<Window> panel;
  ASSERT_TRUE(waitFor(
      [&] { return (panel = test::windowOfClass(x_, "quibex", "Quibex")).has_value(); }, 60s))
      << host.stderrText();
  const Rect docked{area.maxX() - kPanelWidth, area.y, kPanelWidth, area.height};
  EXPECT_TRUE(waitFor([&] { return test::outerFrame(x_, *panel) == docked; }, 20s))
      << test::outerFrame(x_, *panel).x << "," << test::outerFrame(x_, *panel).y << " "
      << test::outerFrame(x_, *panel).width << "x" << test::outerFrame(x_, *panel).height;
  EXPECT_TRUE(waitFor([&] { return test::isViewable(x_, *panel); }, 10s));

  // No status notifier host in this session: the status menu is in the panel's title bar.
  EXPECT_TRUE(
      host.appLogHas("[SidepanelWindow] Status menu offered in the title bar until the "
                     "desktop's panel shows the status item"))
      << host.appLog();
  EXPECT_FALSE(host.appLogHas("Status menu shown by the desktop's panel", 0s));

  // What a person sees: the shell composites the panel's title bar at the right edge.
  const int barX = static_cast<int>(docked.x + 100), barY = static_cast<int>(docked.y + 16);
  constexpr std::array<int, 3> kTitleBar{31, 31, 31};
  auto pixel = [&] { return test::gnomeShellPixel(barX, barY); };
  auto panelPainted = [&] { return pixel() == kTitleBar; };
  // Read, and something else than the title bar: the desktop shows through.
  auto panelGone = [&] {
    auto p = pixel();
    return p && *p != kTitleBar;
  };
  EXPECT_TRUE(waitFor(panelPainted, 20s))
      << "pixel " << pixel().value_or(std::array<int, 3>{-1})[0];

  expectSelfTestPassed(host);

  // The page itself is on the screen, not only its background: text, fields and buttons
  // under the title bar.
  const test::ScreenArea page{static_cast<int>(docked.x + 8), static_cast<int>(docked.y + 48),
                              static_cast<int>(docked.width - 16), 300};
  EXPECT_TRUE(waitFor([&] { return test::gnomeShellColourCount(page).value_or(0) > 4; }, 30s))
      << "colours in the page " << test::gnomeShellColourCount(page).value_or(-1);

  if (const char* dir = getenv("QUIBEX_SCREENSHOT_DIR")) {
    fs::create_directories(dir);
    auto shot = test::gnomeShellScreenshot(fs::path(dir) / "wayland-panel-gnome.png");
    EXPECT_TRUE(shot) << shot.error();
  }

  // Hidden: the window is unmapped and the desktop shows through; shown again: mapped in the
  // same place.
  auto hide = host.command("panel toggle");
  EXPECT_EQ(hide.status, 0) << hide.output;
  EXPECT_TRUE(waitFor([&] { return !test::isViewable(x_, *panel); }, 10s));
  EXPECT_TRUE(waitFor(panelGone, 10s));
  auto show = host.command("panel toggle");
  EXPECT_EQ(show.status, 0) << show.output;
  EXPECT_TRUE(waitFor([&] { return test::isViewable(x_, *panel); }, 10s));
  EXPECT_TRUE(waitFor([&] { return test::outerFrame(x_, *panel) == docked; }, 10s));
  EXPECT_TRUE(waitFor(panelPainted, 10s));

  expectCleanExit(host);
}

struct DictationCase {
  const char* name;
  bool fieldOnAccessibilityBus;
  const char* deliveredLine;  // what the host logs once the text went in
};

class WaylandDictation : public WaylandE2E, public ::testing::WithParamInterface<DictationCase> {};

TEST_P(WaylandDictation, CommandsBoundInTheCompositorDictateIntoANativeTextField) {
  const DictationCase& c = GetParam();
  if (c.fieldOnAccessibilityBus && !getenv("GTK_A11Y"))
    GTEST_SKIP() << "needs the accessibility bus (desktop-session.sh --atspi)";
  testing::SpeechDevice speech;  // before anything uses ALSA; points HOME at its folder
  fs::path grammar = fs::path(speech.home()) / "commands.jsgf";
  std::ofstream(grammar) << "#JSGF V1.0;\ngrammar commands;\n"
                            "public <command> = [please] (open | close | show) the (window | door "
                            "| calendar | mail) [please];\n";

  // Headless sway has no keyboard, so no window could have the keyboard focus: a virtual
  // keyboard that stays on the seat while wtype waits for text it is never given.
  testing::LineProcess keyboard({"/usr/bin/wtype", "-"});
  // The native text field: a GTK program on Wayland, with the keyboard focus.
  std::vector<std::string> argv = {"/usr/bin/env", "GDK_BACKEND=wayland"};
  if (!c.fieldOnAccessibilityBus) argv.push_back("NO_AT_BRIDGE=1");
  argv.push_back(QUIBEX_TEXT_FIELD_HELPER);
  testing::LineProcess field(argv);
  auto pump = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  ASSERT_TRUE(field.waitForLine("READY", pump, 20s));

  WaylandHost host(std::map<std::string, std::string>{{"HOME", speech.home().string()},
                                                      {"QUIBEX_STT_GRAMMAR", grammar.string()},
                                                      {"QUIBEX_HOLD_TO_TALK_KEY", "Control_R"}});
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(
      waitFor([&] { return host.appLog().find("loaded successfully") != std::string::npos; }, 180s))
      << host.appLog() << host.stderrText();
  // The panel appeared without taking the keyboard: the field still has it.
  EXPECT_TRUE(waitFor([] { return focusedAppId() == "voice_text_field_helper"; }, 5s))
      << focusedAppId().value_or("<nothing focused>");

  auto start = host.command("dictation start");
  ASSERT_EQ(start.status, 0) << start.output;
  ASSERT_TRUE(
      waitFor([&] { return host.appLog().find("recording started") != std::string::npos; }, 10s))
      << host.appLog();
  speech.play(testing::speak("open the window please"));
  ASSERT_TRUE(waitFor([&] { return speech.finishedPlaying(); }, 30s));
  waitFor([] { return false; }, 600ms);  // the tail of the phrase reaches the recorder
  auto stop = host.command("dictation stop");
  ASSERT_EQ(stop.status, 0) << stop.output;

  std::optional<std::string> reported;
  ASSERT_TRUE(waitFor(
      [&] {
        field.writeLine("report");
        reported = field.waitForLine("REPORT ", pump, 5s);
        if (!reported) return false;
        auto json = parseJson(reported->substr(7));
        return json && (*json)["text"] == "open the window please";
      },
      10s))
      << (reported ? *reported : "<no report>") << "\n"
      << host.appLog();
  EXPECT_TRUE(waitFor([&] { return host.said(c.deliveredLine); }, 30s)) << host.stderrText();
  EXPECT_FALSE(host.said("[TextInjector] Text copied to clipboard")) << host.stderrText();

  auto ended = host.stop(90s);
  ASSERT_TRUE(ended) << host.stderrText();
  EXPECT_EQ(ended->status, 0) << host.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, WaylandDictation,
    ::testing::Values(
        DictationCase{"AccessibilityBus", true,
                      "[TextInjector] Text inserted into the focused field (accessibility)"},
        // Without the field on the accessibility bus the text is typed on the compositor's
        // virtual keyboard.
        DictationCase{"VirtualKeyboard", false,
                      "[TextInjector] Text inserted into the focused field (virtual keyboard)"}),
    [](const ::testing::TestParamInfo<DictationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quibex
