// Computer use on a real X desktop: Xvfb with openbox, a private session bus with the
// accessibility bus, the GTK test window, and the real X11/AT-SPI desktop under the
// dispatcher and backend. The user is played by a second client that injects events
// through the Xvfb mouse and keyboard devices (not the XTest device the agent uses).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
// After GoogleTest: the X headers define None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "base/base64.h"
#include "computer_use/dispatcher.h"
#include "desktop_session.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/x11_computer_desktop.h"
#include "platform/linux/x11_cursor_overlay.h"
#include "platform/linux/x11_input_watch.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using desktop::DesktopSession;
using desktop::Rect;
using ::testing::HasSubstr;

const std::string kTakeover = "interrupted: " + std::string(ComputerUseTexts::userTakeover);

std::string point(int x, int y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; }

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.failure;
    ASSERT_TRUE(session_.startTestApp()) << "the GTK test window did not come up";
    bus_ = std::make_shared<AtspiBus>(session_.busAddress());
    // The window registers with the accessibility registry on its own schedule.
    ASSERT_TRUE(desktop::waitUntil([&] { return bus_->answers(); }, 20s));
    auto desktop = X11ComputerDesktop::open({session_.display(), bus_});
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    watch_ = std::make_unique<X11UserInputWatch>(session_.display());
    overlay_ = std::make_unique<X11CursorOverlay>(session_.display());
    controller_ = std::make_unique<ComputerUseSessionController>(loop_, *watch_, *overlay_);
    backend_ = std::make_unique<DesktopComputerUseBackend>(
        loop_, *desktop_, *controller_, ComputerUseAccessibilityAccess{atspiTrustProbe(bus_), {}});
    dispatcher_ = std::make_unique<ComputerUseDispatcher>(
        loop_, gate_, *backend_, [this](const std::string&, ComputerActionResult r) {
          results_.push_back(std::move(r));
          loop_.quit();
        });
    // Every raw event of every device, for the tests that must see none.
    recorder_ = std::make_unique<X11UserInputWatch>(session_.display());
    ASSERT_TRUE(recorder_->start(
        1, [this](std::int64_t) { ++rawEvents_; }, [] {}));
  }
  void TearDown() override {
    dispatcher_.reset();
    backend_.reset();
    desktop_.reset();
    controller_.reset();
  }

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
  /// Lets the input watch catch up with events already sent.
  void settle() { std::this_thread::sleep_for(300ms); }

  // The user: events from the Xvfb mouse and keyboard devices, injected by another client.
  void userMovesMouse(int x, int y) {
    XDevice* mouse = openDevice("Xvfb mouse");
    ASSERT_NE(mouse, nullptr);
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(session_.x(), mouse, False, 0, axes, 2, CurrentTime);
    XSync(session_.x(), False);
    XCloseDevice(session_.x(), mouse);
  }
  void userPressesKey(const char* keysymName) {
    XDevice* keyboard = openDevice("Xvfb keyboard");
    ASSERT_NE(keyboard, nullptr);
    KeyCode code = XKeysymToKeycode(session_.x(), XStringToKeysym(keysymName));
    XTestFakeDeviceKeyEvent(session_.x(), keyboard, code, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(session_.x(), keyboard, code, False, nullptr, 0, CurrentTime);
    XSync(session_.x(), False);
    XCloseDevice(session_.x(), keyboard);
  }
  XDevice* openDevice(const char* name) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(session_.x(), XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count; ++i)
      if (std::strcmp(devices[i].name, name) == 0) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    return id < 0 ? nullptr : XOpenDevice(session_.x(), static_cast<XID>(id));
  }

  DesktopSession session_;
  GlibMainLoop loop_;
  std::shared_ptr<AtspiBus> bus_;
  std::unique_ptr<X11ComputerDesktop> desktop_;
  std::unique_ptr<X11UserInputWatch> watch_;
  std::unique_ptr<X11CursorOverlay> overlay_;
  std::unique_ptr<ComputerUseSessionController> controller_;
  std::unique_ptr<DesktopComputerUseBackend> backend_;
  ComputerUseActionGate gate_{loop_};
  std::unique_ptr<ComputerUseDispatcher> dispatcher_;
  std::unique_ptr<X11UserInputWatch> recorder_;
  std::atomic<int> rawEvents_{0};
  std::vector<ComputerActionResult> results_;
};

TEST_F(DesktopTest, AccessibleClickPressesTheButtonWithoutRawInput) {
  session_.warpPointer(700, 600);
  settle();
  rawEvents_ = 0;
  Rect button = session_.part("button");
  expectOk(R"({"action":"left_click","coordinate":)" + point(button.centreX(), button.centreY()) +
           "}");
  EXPECT_TRUE(session_.waitForEvent("clicked"));
  settle();
  EXPECT_EQ(rawEvents_.load(), 0);
  EXPECT_EQ(session_.pointer(), std::make_pair(700, 600));
  ASSERT_TRUE(backend_->lastAccessibilityTarget());
}

TEST_F(DesktopTest, RawClicksCarryModifiersAndClickCounts) {
  session_.warpPointer(700, 600);
  Rect pad = session_.part("pad");
  const std::string at = point(pad.centreX(), pad.centreY());
  expectOk(R"({"action":"left_click","coordinate":)" + at + R"(,"text":"shift"})");
  auto press = session_.waitForEvent("press");
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["modifiers"], "shift");
  EXPECT_EQ((*press)["button"], 1);
  EXPECT_EQ((*press)["x"], pad.centreX());
  EXPECT_EQ(session_.pointer(), std::make_pair(700, 600));  // put back

  // Each sequence at a point of its own, so the toolkit does not count on from the last one.
  for (int clicks : {2, 3}) {
    SCOPED_TRACE(clicks);
    session_.clearLines();
    expectOk(std::string(R"({"action":")") + (clicks == 2 ? "double" : "triple") +
             R"(_click","coordinate":)" + point(pad.centreX() + 50 * clicks, pad.centreY()) + "}");
    // GTK reports each press, and after the second and third one also a press with the
    // click count it recognised.
    for (int n = 2; n <= clicks; ++n) {
      auto p = session_.waitForLine([n](const Json& j) {
        return j.value("event", "") == "press" && j.value("count", 0) == n;
      });
      ASSERT_TRUE(p) << n << " " << session_.allLines();
      EXPECT_EQ((*p)["modifiers"], "");
    }
    EXPECT_FALSE(session_.waitForLine(
        [clicks](const Json& j) { return j.value("count", 0) > clicks; }, 300ms));
  }
  session_.clearLines();
  expectOk(R"({"action":"middle_click","coordinate":)" + at + "}");
  auto middle = session_.waitForEvent("press");
  ASSERT_TRUE(middle);
  EXPECT_EQ((*middle)["button"], 2);
  session_.clearLines();
  expectOk(R"({"action":"scroll","coordinate":)" + at +
           R"(,"scroll_direction":"down","scroll_amount":2,"text":"ctrl"})");
  for (int n = 0; n < 2; ++n) {
    auto scroll = session_.waitForEvent("scroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ((*scroll)["direction"], "down");
    EXPECT_EQ((*scroll)["modifiers"], "ctrl");
  }
}

TEST_F(DesktopTest, DragAndContextMenu) {
  Rect pad = session_.part("pad");
  expectOk(R"({"action":"left_click_drag","start_coordinate":)" + point(pad.x + 20, pad.y + 20) +
           R"(,"coordinate":)" + point(pad.x + 200, pad.y + 90) + "}");
  auto drag = session_.waitForEvent("drag");
  ASSERT_TRUE(drag);
  EXPECT_EQ((*drag)["from"], Json::array({pad.x + 20, pad.y + 20}));
  EXPECT_EQ((*drag)["to"], Json::array({pad.x + 200, pad.y + 90}));

  // GTK offers no "show menu" action, so the right click is raw; the menu opens at the
  // point, and the keyboard picks its first item.
  expectOk(R"({"action":"right_click","coordinate":)" + point(pad.centreX(), pad.centreY()) + "}");
  ASSERT_TRUE(session_.waitForEvent("menu-shown"));
  ASSERT_TRUE(session_.waitForEvent("menu-mapped"));
  settle();
  expectOk(R"({"action":"key","text":"down"})");
  expectOk(R"({"action":"key","text":"return"})");
  auto item = session_.waitForEvent("menu-item");
  ASSERT_TRUE(item) << session_.allLines();
  EXPECT_EQ((*item)["label"], "First item");
}

TEST_F(DesktopTest, TypingNonAsciiTextThroughAccessibilityAndThroughKeys) {
  Rect entry = session_.part("entry");
  const std::string at = point(entry.centreX(), entry.centreY());
  // The entry has no press action: the click is raw, and the entry becomes the target.
  expectOk(R"({"action":"left_click","coordinate":)" + at + "}");
  settle();
  rawEvents_ = 0;
  expectOk(R"({"action":"type","text":"héllo ☃ 😀"})");
  auto text = session_.waitForLine([](const Json& j) {
    return j.value("event", "") == "text" && j.value("text", "") == "héllo ☃ 😀";
  });
  EXPECT_TRUE(text);
  settle();
  EXPECT_EQ(rawEvents_.load(), 0);

  // A fresh backend has no accessibility target: the same kind of text goes in as keys,
  // with spare keys bound to the characters the US layout lacks.
  backend_ = std::make_unique<DesktopComputerUseBackend>(
      loop_, *desktop_, *controller_, ComputerUseAccessibilityAccess{atspiTrustProbe(bus_), {}});
  dispatcher_ = std::make_unique<ComputerUseDispatcher>(
      loop_, gate_, *backend_, [this](const std::string&, ComputerActionResult r) {
        results_.push_back(std::move(r));
        loop_.quit();
      });
  expectOk(R"({"action":"key","text":"ctrl+a"})");
  expectOk(R"({"action":"type","text":"Zü€ß!"})");
  auto typed = session_.waitForLine([](const Json& j) {
    return j.value("event", "") == "text" && j.value("text", "") == "Zü€ß!";
  });
  EXPECT_TRUE(typed);
}

TEST_F(DesktopTest, KeyCombinationReachesTheWindow) {
  expectOk(R"({"action":"key","text":"ctrl+shift+t"})");
  auto key = session_.waitForLine([](const Json& j) {
    return j.value("event", "") == "key" &&
           (j.value("name", "") == "T" || j.value("name", "") == "t");
  });
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)["modifiers"], "shift+ctrl");
  expectOk(R"({"action":"hold_key","text":"alt+f5","duration":0.3})");
  auto held = session_.waitForLine(
      [](const Json& j) { return j.value("event", "") == "key" && j.value("name", "") == "F5"; });
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["modifiers"], "alt");
}

TEST_F(DesktopTest, UserTakeoverFromAnotherDeviceStopsTheAgent) {
  Rect pad = session_.part("pad");
  session_.warpPointer(700, 600);
  settle();
  expectOk(R"({"action":"left_mouse_down","coordinate":)" + point(pad.centreX(), pad.centreY()) +
           "}");
  ASSERT_TRUE(session_.waitForEvent("press"));
  // The user grabs the mouse.
  userMovesMouse(900, 650);
  settle();
  auto up = run(R"({"action":"left_mouse_up","coordinate":)" +
                point(pad.centreX() + 40, pad.centreY()) + "}");
  EXPECT_EQ(up.error, kTakeover);
  // The button was released all the same, and the pointer stays where the user put it.
  EXPECT_TRUE(session_.waitForEvent("release"));
  settle();
  EXPECT_EQ(session_.pointer(), std::make_pair(900, 650));

  // Without the user's touch the same pair returns the pointer where it was.
  session_.warpPointer(650, 620);
  settle();
  expectOk(R"({"action":"left_mouse_down","coordinate":)" + point(pad.centreX(), pad.centreY()) +
           "}");
  expectOk(R"({"action":"left_mouse_up","coordinate":)" + point(pad.centreX(), pad.centreY()) +
           "}");
  settle();
  EXPECT_EQ(session_.pointer(), std::make_pair(650, 620));

  // A key pressed on the user's keyboard during a hold: the key still comes up, the hold
  // fails.
  dispatcher_->handleComputerUseAction("hold",
                                       R"({"action":"hold_key","text":"shift+a","duration":1.5})");
  std::thread user([&] {
    std::this_thread::sleep_for(500ms);
    userPressesKey("b");
  });
  auto timeout = loop_.postDelayed(40s, [this] { loop_.quit(); });
  loop_.run();
  timeout.cancel();
  user.join();
  ASSERT_FALSE(results_.empty());
  EXPECT_EQ(results_.back().error, kTakeover);
  // Shift is not left down: a key typed now arrives without it.
  session_.clearLines();
  expectOk(R"({"action":"key","text":"x"})");
  auto x = session_.waitForLine(
      [](const Json& j) { return j.value("event", "") == "key" && j.value("name", "") == "x"; });
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)["modifiers"], "");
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

// Counts pixels of the agent cursor's accent colour in a square around a point.
int accentPixels(const std::function<std::array<int, 3>(int, int)>& at, int cx, int cy) {
  int n = 0;
  for (int y = cy - 19; y < cy + 19; ++y)
    for (int x = cx - 19; x < cx + 19; ++x) {
      auto p = at(x, y);
      if (std::abs(p[0] - 0x35) < 8 && std::abs(p[1] - 0x84) < 8 && std::abs(p[2] - 0xe4) < 8) ++n;
    }
  return n;
}

TEST_F(DesktopTest, ScreenshotShowsKnownPixelsAndNeverTheAgentCursor) {
  Rect canvas = session_.part("canvas");
  const int third = canvas.width / 3;
  const int cx = canvas.x + third / 2, cy = canvas.centreY();
  expectOk(R"({"action":"mouse_move","coordinate":)" + point(cx, cy) + "}");
  // The cursor is on the screen: an outside capture sees it.
  XImage* outside =
      XGetImage(session_.x(), DefaultRootWindow(session_.x()), 0, 0, 1280, 800, AllPlanes, ZPixmap);
  ASSERT_NE(outside, nullptr);
  int visible = accentPixels(
      [&](int x, int y) {
        unsigned long p = XGetPixel(outside, x, y);
        return std::array<int, 3>{int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
      },
      cx, cy);
  XDestroyImage(outside);
  EXPECT_GT(visible, 300);
  if (const char* shot = std::getenv("QUIBEX_CU_SHOT")) {
    std::string command = "import -display " + session_.display() + " -window root " + shot;
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  auto result = run(R"({"action":"screenshot"})");
  ASSERT_TRUE(result.base64Image) << result.error.value_or("");
  EXPECT_FALSE(result.output);
  EXPECT_EQ(result.width, 1280);
  EXPECT_EQ(result.height, 800);
  auto png = base64Decode(*result.base64Image);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgb = decodePng(*png, w, h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 800);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(cx, cy), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(canvas.x + third + third / 2, cy), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel(canvas.x + 2 * third + third / 2, cy), (std::array<int, 3>{0, 0, 255}));
  // Under the agent cursor: the red band, untouched.
  EXPECT_EQ(accentPixels(pixel, cx, cy), 0);
  for (int dy = -15; dy <= 15; dy += 5)
    for (int dx = -15; dx <= 15; dx += 5)
      EXPECT_EQ(pixel(cx + dx, cy + dy), (std::array<int, 3>{255, 0, 0})) << dx << "," << dy;
}

}  // namespace
}  // namespace quibex
