// Computer use on a real Wayland desktop: headless sway (tests/desktop/desktop-session.sh
// --wayland) with native windows only, a foot terminal and the GTK test window on GTK's
// Wayland backend, driven through the dispatcher and backend over the Wayland desktop
// (wlr-screencopy, virtual pointer and keyboard, idle notification). And a compositor of
// our own that offers none of those, which must answer every action with what it lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <wayland-server.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "computer_use/dispatcher.h"
#include "desktop_session.h"
#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/wayland/sway_windows.h"
#include "platform/linux/wayland/wayland_computer_desktop.h"
#include "platform/linux/wayland/wayland_cursor_overlay.h"
#include "platform/linux/wayland/wayland_input_watch.h"
#include "platform/sim/sim_computer_desktop.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using desktop::DesktopKind;
using desktop::DesktopSession;
using desktop::Rect;
using ::testing::HasSubstr;

std::string point(int x, int y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; }

std::string readCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> decodePng(const std::string& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return out;
}

// Where sway shows the window of a process: its content's rectangle on the screen.
std::optional<Rect> swayWindowOf(int pid) {
  auto tree = parseJson(readCommand("swaymsg -t get_tree -r 2>/dev/null"));
  if (!tree) return std::nullopt;
  std::optional<Rect> found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.value("pid", -1) == pid && node.contains("rect")) {
      const Json& r = node["rect"];
      const Json& w = node["window_rect"];
      found = Rect{r.value("x", 0) + w.value("x", 0), r.value("y", 0) + w.value("y", 0),
                   w.value("width", 0), w.value("height", 0)};
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child);
  };
  walk(*tree);
  return found;
}

class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.failure;
    // The terminal first: sway tiles the GTK window beside it, and its layout is final when
    // it reports it.
    footOut_ = session_.root() / "foot.txt";
    foot_ = session_.startProgram(
        "foot", {"sh", "-c", "stty -echo; exec cat > '" + footOut_.string() + "'"});
    ASSERT_TRUE(foot_);
    ASSERT_TRUE(desktop::waitUntil([&] { return swayWindowOf(foot_->pid()).has_value(); }, 20s))
        << "foot did not map a window";
    ASSERT_TRUE(session_.startTestApp()) << "the GTK test window did not come up";
    ASSERT_TRUE(desktop::waitUntil(
        [&] {
          auto w = swayWindowOf(session_.testApp()->pid());
          if (w) gtkWindow_ = *w;
          return w.has_value() && gtkWindow_.width > 0;
        },
        20s));
    const char* sway = std::getenv("SWAYSOCK");
    auto desktop = WaylandComputerDesktop::open({"", bus_, sway ? sway : ""});
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    watch_ = std::make_unique<WaylandUserInputWatch>("", desktop_->agentActivity());
    controller_ = std::make_unique<ComputerUseSessionController>(loop_, *watch_, overlay_);
    // No accessibility bus in this session: clicks and typing go through the virtual devices.
    backend_ = std::make_unique<DesktopComputerUseBackend>(
        loop_, *desktop_, *controller_, ComputerUseAccessibilityAccess{[] { return false; }, {}});
    dispatcher_ = std::make_unique<ComputerUseDispatcher>(
        loop_, gate_, *backend_, [this](const std::string&, ComputerActionResult r) {
          results_.push_back(std::move(r));
          loop_.quit();
        });
  }
  /// A backend that uses the accessibility bus, as the host's does.
  void useAccessibility() {
    ASSERT_TRUE(desktop::waitUntil([&] { return bus_->answers(); }, 20s))
        << "no accessibility bus: run inside desktop-session.sh --wayland --atspi";
    dispatcher_.reset();
    backend_ = std::make_unique<DesktopComputerUseBackend>(
        loop_, *desktop_, *controller_, ComputerUseAccessibilityAccess{atspiTrustProbe(bus_), {}});
    dispatcher_ = std::make_unique<ComputerUseDispatcher>(
        loop_, gate_, *backend_, [this](const std::string&, ComputerActionResult r) {
          results_.push_back(std::move(r));
          loop_.quit();
        });
  }
  void TearDown() override {
    dispatcher_.reset();
    backend_.reset();
    desktop_.reset();
    controller_.reset();
  }

  // A part of the GTK test window on the screen: GTK on Wayland knows only its place in
  // its own window.
  Rect part(const std::string& name) {
    Rect r = session_.part(name);
    return {gtkWindow_.x + r.x, gtkWindow_.y + r.y, r.width, r.height};
  }
  Rect footWindow() { return swayWindowOf(foot_->pid()).value_or(Rect{}); }

  ComputerActionResult run(const std::string& json) {
    size_t before = results_.size();
    dispatcher_->handleComputerUseAction("r", json);
    auto timeout = loop_.postDelayed(40s, [this] { loop_.quit(); });
    loop_.run();
    timeout.cancel();
    if (results_.size() == before) return ComputerActionResult::failure("<no answer in time>");
    return results_.back();
  }
  void expectOk(const std::string& json) {
    auto r = run(json);
    EXPECT_EQ(r.output, "ok") << json << " -> " << r.error.value_or("");
  }
  std::optional<Json> waitForText(const std::string& text) {
    return session_.waitForLine([&](const Json& j) {
      return j.value("event", "") == "text" && j.value("text", "") == text;
    });
  }

  DesktopSession session_{DesktopKind::wayland};
  std::shared_ptr<AtspiBus> bus_ = std::make_shared<AtspiBus>("");
  std::shared_ptr<ChildProcess> foot_;
  std::filesystem::path footOut_;
  Rect gtkWindow_;
  GlibMainLoop loop_;
  WaylandCursorOverlay overlay_{""};
  ComputerUseActionGate gate_{loop_};
  std::unique_ptr<WaylandComputerDesktop> desktop_;
  std::unique_ptr<WaylandUserInputWatch> watch_;
  std::unique_ptr<ComputerUseSessionController> controller_;
  std::unique_ptr<DesktopComputerUseBackend> backend_;
  std::unique_ptr<ComputerUseDispatcher> dispatcher_;
  std::vector<ComputerActionResult> results_;
};

// Pixels of the agent cursor's accent colour in its square around a point of an RGB frame.
int accentPixels(const std::vector<std::uint8_t>& rgb, int width, int cx, int cy) {
  int n = 0;
  for (int y = cy - 19; y < cy + 19; ++y)
    for (int x = cx - 19; x < cx + 19; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
      if (std::abs(rgb[i] - 0x35) < 8 && std::abs(rgb[i + 1] - 0x84) < 8 &&
          std::abs(rgb[i + 2] - 0xe4) < 8)
        ++n;
    }
  return n;
}

// The agent's frame is the compositor's: grim's of the same screen, pixel for pixel but for
// a small tolerance, with the native windows' known pixels in it (not a black frame).
TEST_F(WaylandDesktopTest, ScreenshotMatchesGrimAndShowsTheNativeWindows) {
  auto r = run(R"({"action":"screenshot"})");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.base64Image);
  auto png = base64Decode(*r.base64Image);
  ASSERT_TRUE(png);
  std::string agentPng(png->begin(), png->end());
  if (const char* save = std::getenv("QUIBEX_SAVE_WAYLAND_SCREENSHOT")) {
    std::ofstream(save, std::ios::binary) << agentPng;
  }
  std::filesystem::path grimFile = session_.root() / "grim.png";
  ASSERT_EQ(std::system(("grim '" + grimFile.string() + "'").c_str()), 0);
  int aw = 0, ah = 0, gw = 0, gh = 0;
  auto agent = decodePng(agentPng, aw, ah);
  auto grim = decodePng(readFile(grimFile), gw, gh);
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(grim.empty());
  ASSERT_EQ(aw, gw);
  ASSERT_EQ(ah, gh);
  EXPECT_EQ(ScreenSize({aw, ah}), desktop_->displaySize());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < agent.size(); i += 3) {
    int d = std::abs(agent[i] - grim[i]) + std::abs(agent[i + 1] - grim[i + 1]) +
            std::abs(agent[i + 2] - grim[i + 2]);
    if (d > 6) ++differing;
  }
  // A terminal's cursor may blink between the two captures; nothing else changes.
  EXPECT_LT(differing, static_cast<std::size_t>(aw) * ah / 200) << differing << " pixels differ";

  auto at = [&](int x, int y) {
    std::size_t i = (static_cast<std::size_t>(y) * aw + x) * 3;
    return std::array<int, 3>{agent[i], agent[i + 1], agent[i + 2]};
  };
  Rect canvas = part("canvas");
  int third = canvas.width / 3;
  EXPECT_EQ(at(canvas.x + third / 2, canvas.centreY()), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(at(canvas.x + third + third / 2, canvas.centreY()), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(at(canvas.x + 2 * third + third / 2, canvas.centreY()),
            (std::array<int, 3>{0, 0, 255}));
  // foot's window is drawn (its default background is not black).
  Rect foot = footWindow();
  EXPECT_NE(at(foot.centreX(), foot.centreY()), (std::array<int, 3>{0, 0, 0}));
}

TEST_F(WaylandDesktopTest, ClickOnNativeButtonAndPadReachTheWindow) {
  Rect button = part("button");
  expectOk(R"({"action":"left_click","coordinate":)" + point(button.centreX(), button.centreY()) +
           "}");
  EXPECT_TRUE(session_.waitForEvent("clicked")) << session_.allLines();

  Rect pad = part("pad");
  expectOk(R"({"action":"double_click","coordinate":)" + point(pad.centreX(), pad.centreY()) + "}");
  auto second = session_.waitForLine(
      [](const Json& j) { return j.value("event", "") == "press" && j.value("count", 0) == 2; });
  EXPECT_TRUE(second) << session_.allLines();
}

// Each text arrives exactly in a native GTK entry and in a native terminal, whatever symbols
// it holds: every one gets a key of its own in the keymap the agent uploads.
TEST_F(WaylandDesktopTest, UnicodeTextTypesExactlyIntoNativeWindows) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"greek", "Καλημέρα κόσμε ΑΒΓ"},
      {"cjk", "你好，世界 日本語のテキスト 한국어"},
      {"emoji", "ok 😀🎉👍🏽 done"},
      {"mixed", "Hello, Wörld! ½ € — “quotes” ~`^"},
  };
  Rect entry = part("entry");
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    session_.clearLines();
    expectOk(R"({"action":"left_click","coordinate":)" + point(entry.centreX(), entry.centreY()) +
             "}");
    expectOk(R"({"action":"key","text":"ctrl+a"})");
    expectOk(R"({"action":"key","text":"BackSpace"})");
    expectOk(R"({"action":"type","text":)" + dumpCompact(Json(text)) + "}");
    EXPECT_TRUE(waitForText(text)) << session_.allLines();
  }

  Rect foot = footWindow();
  expectOk(R"({"action":"left_click","coordinate":)" + point(foot.centreX(), foot.centreY()) + "}");
  std::string expected;
  for (const auto& [name, text] : texts) {
    expectOk(R"({"action":"type","text":)" + dumpCompact(Json(text + "\n")) + "}");
    expected += text + "\n";
  }
  EXPECT_TRUE(desktop::waitUntil([&] { return readFile(footOut_) == expected; }, 10s))
      << "foot received: " << readFile(footOut_);
}

TEST_F(WaylandDesktopTest, KeyCombinationAndScrollReachTheNativeWindow) {
  Rect pad = part("pad");
  expectOk(R"({"action":"left_click","coordinate":)" + point(pad.centreX(), pad.centreY()) + "}");
  session_.clearLines();
  expectOk(R"({"action":"key","text":"ctrl+shift+t"})");
  auto key = session_.waitForLine([](const Json& j) {
    return j.value("event", "") == "key" &&
           (j.value("name", "") == "t" || j.value("name", "") == "T");
  });
  ASSERT_TRUE(key) << session_.allLines();
  EXPECT_EQ((*key)["modifiers"], "shift+ctrl");

  for (const auto& [direction, expected] : std::vector<std::pair<std::string, std::string>>{
           {"down", "down"}, {"up", "up"}, {"right", "right"}}) {
    SCOPED_TRACE(direction);
    session_.clearLines();
    expectOk(R"({"action":"scroll","coordinate":)" + point(pad.centreX(), pad.centreY()) +
             R"(,"scroll_direction":")" + direction + R"(","scroll_amount":2})");
    auto scroll = session_.waitForLine([&](const Json& j) {
      return j.value("event", "") == "scroll" && j.value("direction", "") == expected;
    });
    EXPECT_TRUE(scroll) << session_.allLines();
  }
}

// The user's input on the seat (another program's virtual keyboard, as far as the compositor
// tells) while the agent holds the button makes the agent yield; the button still comes up.
TEST_F(WaylandDesktopTest, UserInputDuringAHeldButtonMakesTheAgentYield) {
  Rect pad = part("pad");
  expectOk(R"({"action":"left_mouse_down","coordinate":)" + point(pad.centreX(), pad.centreY()) +
           "}");
  // The user acts once the seat has been quiet long enough for the compositor to report it.
  auto last = desktop_->agentActivity()->last();
  ASSERT_TRUE(last);
  ASSERT_TRUE(desktop::waitUntil(
      [&] {
        return std::chrono::steady_clock::now() - *last >
               WaylandUserInputWatch::kAgentWindow + WaylandUserInputWatch::kQuiet;
      },
      5s));
  ASSERT_EQ(std::system("wtype -k Shift_L"), 0);
  ASSERT_TRUE(desktop::waitUntil([&] { return controller_->inputMonitoringVerified(); }, 5s));
  auto up = run(R"({"action":"left_mouse_up","coordinate":)" +
                point(pad.centreX() + 20, pad.centreY()) + "}");
  EXPECT_EQ(up.error.value_or(""), "interrupted: " + std::string(ComputerUseTexts::userTakeover));
  EXPECT_TRUE(session_.waitForLine([](const Json& j) { return j.value("event", "") == "release"; }))
      << session_.allLines();
}

// The agent cursor shows where the agent clicked, on top of the native window, lets the next
// click at the same point through, and is never in the agent's own screenshots.
TEST_F(WaylandDesktopTest, AgentCursorIsShownClickThroughAndLeftOutOfScreenshots) {
  Rect pad = part("pad");
  ScreenPoint at{pad.centreX(), pad.centreY()};
  expectOk(R"({"action":"left_click","coordinate":)" + point(at.x, at.y) + "}");
  ASSERT_TRUE(session_.waitForEvent("press")) << session_.allLines();
  std::filesystem::path grimFile = session_.root() / "grim.png";
  int gw = 0, gh = 0;
  bool seen = desktop::waitUntil(
      [&] {
        if (std::system(("grim '" + grimFile.string() + "'").c_str()) != 0) return false;
        auto grim = decodePng(readFile(grimFile), gw, gh);
        return !grim.empty() && accentPixels(grim, gw, at.x, at.y) > 400;
      },
      5s);
  EXPECT_TRUE(seen) << "grim never showed the agent cursor";

  auto r = run(R"({"action":"screenshot"})");
  ASSERT_FALSE(r.error) << *r.error;
  auto png = base64Decode(*r.base64Image);
  int aw = 0, ah = 0;
  auto agent = decodePng(std::string(png->begin(), png->end()), aw, ah);
  ASSERT_FALSE(agent.empty());
  EXPECT_EQ(accentPixels(agent, aw, at.x, at.y), 0);

  session_.clearLines();
  expectOk(R"({"action":"left_click","coordinate":)" + point(at.x, at.y) + "}");
  EXPECT_TRUE(session_.waitForEvent("press")) << "the click did not go through the cursor";
}

// GTK on Wayland answers accessibility hit tests in its window's coordinates; with the
// window's place from sway the click on the button (in the window right of the terminal)
// is an accessible press, and the agent posts no input at all.
TEST_F(WaylandDesktopTest, AccessibleClickFindsTheButtonThroughItsWindowsPlace) {
  ASSERT_NO_FATAL_FAILURE(useAccessibility());
  ASSERT_GT(gtkWindow_.x, 0) << "the GTK window should sit beside the terminal";
  Rect button = part("button");
  auto before = desktop_->agentActivity()->last();
  expectOk(R"({"action":"left_click","coordinate":)" + point(button.centreX(), button.centreY()) +
           "}");
  EXPECT_TRUE(session_.waitForEvent("clicked")) << session_.allLines();
  EXPECT_EQ(desktop_->agentActivity()->last(), before) << "the click went through the pointer";
  EXPECT_EQ(backend_->lastAccessibilityTarget().has_value(), true);

  // A point on the terminal is the terminal's, never the GTK window's element there.
  Rect foot = footWindow();
  auto r =
      run(R"({"action":"left_click","coordinate":)" + point(foot.centreX(), foot.centreY()) + "}");
  EXPECT_EQ(r.output, "ok") << r.error.value_or("");
  EXPECT_NE(desktop_->agentActivity()->last(), before) << "foot has no accessible press";
}

// Which window sway shows at a point, read from a GET_TREE reply.
TEST(SwayWindowAt, PicksTheWindowOnTopOfTheVisibleWorkspace) {
  // Output 1 shows workspace 1: two tiled windows side by side (the right one a tab group
  // whose hidden tab overlaps), a floating one over both, and an XWayland window; workspace
  // 2 is not shown. Output 2 (right of output 1) shows a full-screen window.
  const char* tree = R"({"type":"root","nodes":[
    {"type":"output","rect":{"x":0,"y":0,"width":1000,"height":800},"nodes":[
      {"type":"workspace","visible":true,"nodes":[
        {"pid":11,"visible":true,"shell":"xdg_shell","rect":{"x":0,"y":0,"width":500,"height":800},
         "window_rect":{"x":2,"y":20,"width":496,"height":778}},
        {"type":"con","nodes":[
          {"pid":12,"visible":true,"shell":"xdg_shell","rect":{"x":500,"y":0,"width":500,"height":400},
           "window_rect":{"x":0,"y":0,"width":500,"height":400}},
          {"pid":13,"visible":false,"shell":"xdg_shell","rect":{"x":500,"y":0,"width":500,"height":400},
           "window_rect":{"x":0,"y":0,"width":500,"height":400}},
          {"pid":14,"visible":true,"shell":"xwayland","rect":{"x":500,"y":400,"width":500,"height":400},
           "window_rect":{"x":0,"y":0,"width":500,"height":400}}]}],
       "floating_nodes":[
        {"pid":15,"visible":true,"shell":"xdg_shell","rect":{"x":400,"y":300,"width":200,"height":200},
         "window_rect":{"x":0,"y":0,"width":200,"height":200}}]},
      {"type":"workspace","visible":false,"nodes":[
        {"pid":16,"visible":false,"rect":{"x":0,"y":0,"width":1000,"height":800}}]}]},
    {"type":"output","rect":{"x":1000,"y":0,"width":800,"height":600},"nodes":[
      {"type":"workspace","visible":true,"nodes":[
        {"pid":17,"visible":true,"fullscreen_mode":1,"shell":"xdg_shell",
         "rect":{"x":1000,"y":0,"width":800,"height":600}}]}]}]})";
  struct Row {
    const char* name;
    ScreenPoint at;
    std::optional<pid_t> pid;
    bool xwayland = false;
  };
  const Row rows[] = {
      {"tiled left", {100, 100}, 11},
      {"in the left window's title bar", {100, 10}, std::nullopt},
      {"tiled right, the shown tab", {700, 100}, 12},
      {"XWayland window", {700, 600}, 14, true},
      {"floating above both", {450, 350}, 15},
      {"full screen on the second output", {1200, 100}, 17},
      {"below the second output", {1200, 700}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = swayWindowAt(tree, row.at);
    ASSERT_EQ(w.has_value(), row.pid.has_value());
    if (!w) continue;
    EXPECT_EQ(w->pid, *row.pid);
    EXPECT_EQ(w->xwayland, row.xwayland);
  }
  auto left = swayWindowAt(tree, {100, 100});
  ASSERT_TRUE(left);
  EXPECT_EQ((std::array<int, 4>{left->x, left->y, left->width, left->height}),
            (std::array<int, 4>{2, 20, 496, 778}));
  EXPECT_FALSE(swayWindowAt("not json", {1, 1}));
}

// A compositor that offers outputs and a seat but none of the protocols computer use needs,
// served on a thread of its own.
class BareCompositor {
 public:
  BareCompositor() {
    display_ = wl_display_create();
    char tmpl[] = "/tmp/quibex-bare-wayland-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/wayland-bare";
    wl_display_add_socket(display_, socket_.c_str());
    wl_global_create(display_, &wl_output_interface, 2, nullptr,
                     [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                       wl_resource* r = wl_resource_create(client, &wl_output_interface,
                                                           static_cast<int>(version), id);
                       wl_output_send_geometry(r, 0, 0, 300, 200, 0, "bare", "bare", 0);
                       wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, 800, 600, 60000);
                       wl_output_send_done(r);
                     });
    wl_global_create(display_, &wl_seat_interface, 1, nullptr,
                     [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                       wl_resource* r = wl_resource_create(client, &wl_seat_interface,
                                                           static_cast<int>(version), id);
                       wl_seat_send_capabilities(r, 0);
                     });
    wl_display_init_shm(display_);
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~BareCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }

 private:
  wl_display* display_;
  std::string dir_, socket_;
  std::thread thread_;
};

TEST(WaylandWithoutFacilities, EveryActionNamesWhatTheDesktopLacks) {
  BareCompositor compositor;
  auto desktop = WaylandComputerDesktop::open({compositor.socket(), nullptr, ""});
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ((*desktop)->displaySize(), (ScreenSize{800, 600}));
  GlibMainLoop loop;
  SimCursorOverlayWindow overlay;
  WaylandUserInputWatch watch(compositor.socket(), (*desktop)->agentActivity());
  EXPECT_FALSE(watch.isAvailable());
  ComputerUseSessionController controller(loop, watch, overlay);
  DesktopComputerUseBackend backend(loop, **desktop, controller,
                                    ComputerUseAccessibilityAccess{[] { return false; }, {}});
  const std::string noInput =
      "action not supported on this backend: " + std::string(WaylandTexts::noRemoteInput);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"screenshot"})", "backend error: " + std::string(WaylandTexts::noCapture)},
      {R"({"action":"left_click","coordinate":[10,10]})", noInput},
      {R"({"action":"type","text":"hello"})", noInput},
      {R"({"action":"key","text":"ctrl+a"})", noInput},
      {R"({"action":"scroll","coordinate":[10,10],"scroll_direction":"down","scroll_amount":1})",
       noInput},
      {R"({"action":"left_mouse_down","coordinate":[10,10]})", noInput},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    auto action = decodeComputerAction(std::string_view(json));
    ASSERT_TRUE(action) << action.error();
    std::optional<ComputerActionResult> result;
    backend.execute(*action, [&](ComputerActionResult r) {
      result = std::move(r);
      loop.quit();
    });
    auto timeout = loop.postDelayed(20s, [&] { loop.quit(); });
    if (!result) loop.run();
    timeout.cancel();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error.value_or("<success>"), expected);
    EXPECT_FALSE(result->base64Image);
  }
}

TEST(WaylandWithoutFacilities, NoCompositorIsAClearFailure) {
  auto desktop = WaylandComputerDesktop::open({"/nonexistent/wayland-socket", nullptr, ""});
  ASSERT_FALSE(desktop);
  EXPECT_THAT(desktop.error(), HasSubstr("cannot connect to the Wayland compositor at "
                                         "\"/nonexistent/wayland-socket\""));
}

}  // namespace
}  // namespace quibex
