// Computer use on a real X desktop: Xvfb with openbox, a private session bus with the
// accessibility bus, the GTK test window, and the real X11/AT-SPI desktop under the
// dispatcher and backend. The user is played by a second client that injects events
// through the Xvfb mouse and keyboard devices (not the XTest device the agent uses).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
// After GoogleTest: the X headers define None and Bool as macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "computer_use/dispatcher.h"
#include "desktop_session.h"
#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/x11/x11_computer_desktop.h"
#include "platform/linux/x11/x11_cursor_overlay.h"
#include "platform/linux/x11/x11_input_watch.h"

// The sanitizer build's leak check: libXext keeps the bookkeeping of each X extension it has
// opened (XextCreateExtension) for the life of the process; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:XextCreateExtension\n"; }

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
    overlay_ = std::make_unique<X11CursorOverlay>(session_.display());
    ASSERT_NO_FATAL_FAILURE(rebuild(true));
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
  /// A fresh desktop (which reads the monitors again), watch, session and backend; without
  /// `accessibility` the backend works as if there were no accessibility bus (raw input
  /// only).
  void rebuild(bool accessibility) {
    dispatcher_.reset();
    backend_.reset();
    controller_.reset();
    watch_.reset();
    desktop_.reset();
    auto desktop = X11ComputerDesktop::open({session_.display(), bus_});
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    watch_ = std::make_unique<X11UserInputWatch>(session_.display(), desktop_->agentEvents());
    controller_ = std::make_unique<ComputerUseSessionController>(loop_, *watch_, *overlay_);
    ComputerUseAccessibilityAccess access{atspiTrustProbe(bus_), {}};
    if (!accessibility) access.isTrusted = [] { return false; };
    backend_ = std::make_unique<DesktopComputerUseBackend>(loop_, *desktop_, *controller_,
                                                           std::move(access));
    dispatcher_ = std::make_unique<ComputerUseDispatcher>(
        loop_, gate_, *backend_, [this](const std::string&, ComputerActionResult r) {
          results_.push_back(std::move(r));
          loop_.quit();
        });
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
  /// A key pressed or released on the user's keyboard.
  void userKey(const char* keysymName, bool press) {
    XDevice* keyboard = openDevice("Xvfb keyboard");
    ASSERT_NE(keyboard, nullptr);
    KeyCode code = XKeysymToKeycode(session_.x(), XStringToKeysym(keysymName));
    XTestFakeDeviceKeyEvent(session_.x(), keyboard, code, press, nullptr, 0, CurrentTime);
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
  ASSERT_NO_FATAL_FAILURE(rebuild(true));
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

std::vector<std::uint8_t> decodePng(const std::string& png, int& width, int& height);

// The ledger of the agent's own XTest events: a reported XTest event is the agent's only
// when it is one the agent sent and has not been matched yet.
TEST(AgentEventLedger, OnlyEventsTheAgentSentAreItsOwn) {
  using Kind = X11AgentEventLedger::Kind;
  struct Event {
    Kind kind;
    int detail;
  };
  struct Case {
    const char* name;
    std::vector<Event> sent;
    std::vector<Event> reported;
    std::vector<bool> agents;
  } cases[] = {
      {"own keys and clicks",
       {{Kind::keyPress, 38}, {Kind::keyRelease, 38}, {Kind::motion, 0}, {Kind::buttonPress, 1}},
       {{Kind::keyPress, 38}, {Kind::keyRelease, 38}, {Kind::motion, 0}, {Kind::buttonPress, 1}},
       {true, true, true, true}},
      {"another key",
       {{Kind::keyPress, 38}},
       {{Kind::keyPress, 56}, {Kind::keyPress, 38}},
       {false, true}},
      {"one more than sent",
       {{Kind::motion, 0}},
       {{Kind::motion, 0}, {Kind::motion, 0}},
       {true, false}},
      {"an unreported release is skipped",
       {{Kind::keyRelease, 50}, {Kind::keyPress, 38}},
       {{Kind::keyPress, 38}, {Kind::keyRelease, 50}},
       {true, false}},
      {"nothing sent", {}, {{Kind::buttonPress, 1}}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ledger = std::make_shared<X11AgentEventLedger>();
    // Sent before the reader existed: never the reader's to match.
    ledger->expect(Kind::buttonPress, 1);
    X11AgentEventLedger::Reader reader(ledger);
    for (const auto& e : c.sent) ledger->expect(e.kind, e.detail);
    std::vector<bool> agents;
    for (const auto& e : c.reported) agents.push_back(reader.matches(e.kind, e.detail));
    EXPECT_EQ(agents, c.agents);
  }
}

// Typing as keys reproduces any text exactly, whatever the keyboard's state (Caps Lock on, a
// Shift held on the user's keyboard), binding the characters the layout lacks many at a
// time: a few keyboard-mapping changes for hundreds of distinct characters. Caps Lock is
// as the user left it afterwards.
TEST_F(DesktopTest, RawTypingIsExactUnderAnyModifierWithFewKeymapChanges) {
  ASSERT_NO_FATAL_FAILURE(rebuild(false));
  Rect entry = session_.part("entry");
  expectOk(R"({"action":"left_click","coordinate":)" + point(entry.centreX(), entry.centreY()) +
           "}");
  Display* x = session_.x();
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask, LockMask);
  XSync(x, False);
  // Each keyboard-mapping change reaches every keyboard device; the Xvfb keyboard's
  // notifications count them once each.
  int xkbEvent = 0, xkbError = 0, xkbOpcode = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(x, &xkbOpcode, &xkbEvent, &xkbError, &major, &minor));
  XkbSelectEvents(x, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  int keyboard = -1;
  {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (std::strcmp(devices[i].name, "Xvfb keyboard") == 0) keyboard = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
  }
  ASSERT_GE(keyboard, 0);
  auto drainMappingNotifies = [x, xkbEvent, keyboard] {
    XSync(x, False);
    int n = 0;
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      auto* map = reinterpret_cast<XkbMapNotifyEvent*>(&event);
      if (event.type == xkbEvent && map->xkb_type == XkbMapNotify && map->device == keyboard &&
          (map->changed & XkbKeySymsMask))
        ++n;
    }
    return n;
  };
  drainMappingNotifies();

  std::string cjk;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c) {
    char buf[4] = {char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
    cjk.append(buf, 3);
  }
  struct Case {
    const char* name;
    std::string text;
    bool userHoldsShift;
  } cases[] = {
      {"caps lock", "Hello World", false},
      {"cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю.", false},
      {"300 ideographs", cjk, false},
      {"shift held", "ab Cd", true},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.userHoldsShift) {
      userKey("Shift_L", true);
      settle();
    }
    expectOk(R"({"action":"type","text":")" + c.text + R"("})");
    if (c.userHoldsShift) userKey("Shift_L", false);
    expected += c.text;
    auto typed = session_.waitForLine(
        [&](const Json& j) {
          return j.value("event", "") == "text" && j.value("text", "") == expected;
        },
        30s);
    ASSERT_TRUE(typed) << session_.allLines().substr(0, 2000);
  }
  // 300 distinct missing characters, 38 to a change (19 spare keys of two levels on Xvfb),
  // plus the rest: a few changes, not one per character.
  int changes = drainMappingNotifies();
  EXPECT_GT(changes, 0);
  EXPECT_LE(changes, 16);
  XkbStateRec state{};
  XkbGetState(x, XkbUseCoreKbd, &state);
  EXPECT_TRUE(state.locked_mods & LockMask);
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask, 0);
  XSync(x, False);
}

// xdotool, a VNC server and on-screen keyboards send through the same XTest devices as the
// agent; their events are the user's.
TEST_F(DesktopTest, OtherXTestClientsCountAsTheUser) {
  for (bool pointer : {false, true}) {
    SCOPED_TRACE(pointer ? "pointer" : "keyboard");
    results_.clear();
    dispatcher_->handleComputerUseAction(
        "hold", R"({"action":"hold_key","text":"shift+q","duration":1.5})");
    std::thread other([&] {
      std::this_thread::sleep_for(600ms);
      Display* d = XOpenDisplay(session_.display().c_str());
      if (pointer) {
        XTestFakeMotionEvent(d, -1, 900, 650, CurrentTime);
      } else {
        KeyCode code = XKeysymToKeycode(d, XK_b);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
      }
      XSync(d, False);
      XCloseDisplay(d);
    });
    auto timeout = loop_.postDelayed(40s, [this] { loop_.quit(); });
    loop_.run();
    timeout.cancel();
    other.join();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].error, kTakeover);
  }
  // Without anyone else the same hold goes through.
  expectOk(R"({"action":"hold_key","text":"shift+q","duration":0.5})");
}

// The host's own windows (here a window of this process over the canvas) are not in the
// screenshot, which shows what is under them, and the agent cannot click them.
TEST_F(DesktopTest, HostWindowsAreLeftOutOfCapturesAndNeverClicked) {
  Rect canvas = session_.part("canvas");
  Display* x = session_.x();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(x, DefaultScreen(x));
  Window own = XCreateWindow(x, DefaultRootWindow(x), canvas.x, canvas.y - 20, canvas.width,
                             canvas.height + 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  long pid = ::getpid();
  XChangeProperty(x, own, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(x, own);
  XSync(x, False);
  ASSERT_TRUE(desktop::waitUntil(
      [&] {
        XImage* shown = XGetImage(x, DefaultRootWindow(x), canvas.centreX(), canvas.centreY(), 1, 1,
                                  AllPlanes, ZPixmap);
        bool white = shown && (XGetPixel(shown, 0, 0) & 0xffffff) == 0xffffff;
        if (shown) XDestroyImage(shown);
        return white;
      },
      5s));

  auto result = run(R"({"action":"screenshot"})");
  ASSERT_TRUE(result.base64Image) << result.error.value_or("");
  auto png = base64Decode(*result.base64Image);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgb = decodePng(*png, w, h);
  ASSERT_EQ(w, 1280);
  auto pixel = [&](int px, int py) {
    const std::uint8_t* p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const int third = canvas.width / 3;
  EXPECT_EQ(pixel(canvas.x + third / 2, canvas.centreY()), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(canvas.x + third + third / 2, canvas.centreY()), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel(canvas.x + 2 * third + third / 2, canvas.centreY()),
            (std::array<int, 3>{0, 0, 255}));

  rawEvents_ = 0;
  for (const char* action : {"left_click", "double_click", "right_click"}) {
    SCOPED_TRACE(action);
    auto click = run(std::string(R"({"action":")") + action + R"(","coordinate":)" +
                     point(canvas.centreX(), canvas.centreY()) + "}");
    EXPECT_THAT(click.error.value_or(""), HasSubstr(std::string(ComputerUseTexts::ownWindow)));
  }
  settle();
  EXPECT_EQ(rawEvents_.load(), 0);
  XDestroyWindow(x, own);
  XSync(x, False);
}

// A window that names no process (no _NET_WM_PID) over the button: the click goes to that
// window, never through accessibility to the button hidden under it.
TEST_F(DesktopTest, AClickReachesTheWindowOnTopEvenWhenItNamesNoProcess) {
  Rect button = session_.part("button");
  Display* x = session_.x();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask;
  Window cover = XCreateWindow(x, DefaultRootWindow(x), button.x - 10, button.y - 10,
                               button.width + 20, button.height + 20, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(x, cover);
  XSync(x, False);
  expectOk(R"({"action":"left_click","coordinate":)" + point(button.centreX(), button.centreY()) +
           "}");
  bool pressed = desktop::waitUntil(
      [&] {
        XEvent event;
        return XCheckTypedWindowEvent(x, cover, ButtonPress, &event) == True;
      },
      5s);
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(session_.waitForEvent("clicked", 500ms));
  XDestroyWindow(x, cover);
  XSync(x, False);
}

// Screen size, captures and points belong to the main display (the primary monitor), not
// the whole X screen.
TEST_F(DesktopTest, TheMainDisplayIsThePrimaryMonitor) {
  Display* x = session_.x();
  auto monitor = [x](const char* name, int left, int width, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(x, 0);
    m->name = XInternAtom(x, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = left;
    m->y = 0;
    m->width = width;
    m->height = 800;
    m->mwidth = width / 4;
    m->mheight = 200;
    XRRSetMonitor(x, DefaultRootWindow(x), m);
    XRRFreeMonitors(m);
  };
  monitor("SIDE", 0, 100, false);
  monitor("MAIN", 100, 1180, true);
  XSync(x, False);
  ASSERT_NO_FATAL_FAILURE(rebuild(false));
  EXPECT_EQ(desktop_->displaySize(), (ScreenSize{1180, 800}));

  Rect canvas = session_.part("canvas");
  const int third = canvas.width / 3;
  auto result = run(R"({"action":"screenshot"})");
  ASSERT_TRUE(result.base64Image) << result.error.value_or("");
  EXPECT_EQ(result.width, 1180);
  EXPECT_EQ(result.height, 800);
  auto png = base64Decode(*result.base64Image);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgb = decodePng(*png, w, h);
  ASSERT_EQ(w, 1180);
  auto pixel = [&](int px, int py) {
    const std::uint8_t* p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(canvas.x + third + third / 2 - 100, canvas.centreY()),
            (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel(canvas.x + 2 * third + third / 2 - 100, canvas.centreY()),
            (std::array<int, 3>{0, 0, 255}));

  session_.warpPointer(700, 600);
  settle();
  Rect pad = session_.part("pad");
  expectOk(R"({"action":"left_click","coordinate":)" + point(pad.centreX() - 100, pad.centreY()) +
           "}");
  auto press = session_.waitForEvent("press");
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["x"], pad.centreX());
  EXPECT_EQ((*press)["y"], pad.centreY());
  settle();
  EXPECT_EQ(session_.pointer(), std::make_pair(700, 600));
  EXPECT_THAT(run(R"({"action":"left_click","coordinate":[1180,10]})").error.value_or(""),
              HasSubstr("outside display bounds (1180x800)"));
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
