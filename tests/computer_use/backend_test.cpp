// The dispatcher, the action gate, the session and the desktop backend over the in-memory
// desktop: the test reads the synthetic events and accessibility calls the backend made and
// plays the user through the input watch. Virtual time throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>

#include "base/base64.h"
#include "base/virtual_main_loop.h"
#include "computer_use/dispatcher.h"
#include "computer_use/png_encoder.h"
#include "platform/sim/sim_computer_desktop.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTakeover = "interrupted: " + std::string(ComputerUseTexts::userTakeover);

struct Answer {
  std::string requestId;
  ComputerActionResult result;
  SteadyTime at;
};

class BackendTest : public ::testing::Test {
 protected:
  explicit BackendTest(ScreenSize size = {1280, 800}) : desktop_(size) { build(); }

  void build() {
    dispatcher_.reset();
    backend_.reset();
    session_.reset();
    session_ = std::make_unique<ComputerUseSessionController>(loop_, watch_, overlay_);
    backend_ = std::make_unique<DesktopComputerUseBackend>(
        loop_, desktop_, *session_,
        ComputerUseAccessibilityAccess{[this] { return trusted_; }, [this] { ++requests_; }});
    dispatcher_ = std::make_unique<ComputerUseDispatcher>(
        loop_, gate_, *backend_, [this](const std::string& id, ComputerActionResult r) {
          answers_.push_back({id, std::move(r), loop_.now()});
        });
    desktop_.input.pointer = {500, 500};
  }

  void send(const std::string& json) {
    dispatcher_->handleComputerUseAction("r" + std::to_string(++sent_), json);
  }
  /// Sends one action, runs the loop until it is idle, and returns the newest answer.
  ComputerActionResult run(const std::string& json) {
    size_t before = answers_.size();
    send(json);
    loop_.runUntilIdle();
    EXPECT_EQ(answers_.size(), before + 1) << json;
    if (answers_.size() == before) return ComputerActionResult::failure("<no answer>");
    return answers_.back().result;
  }
  std::string output(const std::string& json) {
    auto r = run(json);
    return r.output ? *r.output : "<error> " + r.error.value_or("<none>");
  }
  std::string error(const std::string& json) { return run(json).error.value_or("<no error>"); }
  void addButton(int x, int y, int w, int h, const std::string& path, bool pressable = true) {
    desktop_.accessibility.elements.push_back({{x, y, w, h}, AccessibleElement{":1.5", path}});
    if (pressable) desktop_.accessibility.actions[{path, AccessibleAction::press}] = true;
  }

  VirtualMainLoop loop_;
  SimComputerDesktop desktop_;
  SimUserInputWatch watch_;
  SimCursorOverlayWindow overlay_;
  ComputerUseActionGate gate_{loop_};
  bool trusted_ = true;
  int requests_ = 0;
  int sent_ = 0;
  std::vector<Answer> answers_;
  std::unique_ptr<ComputerUseSessionController> session_;
  std::unique_ptr<DesktopComputerUseBackend> backend_;
  std::unique_ptr<ComputerUseDispatcher> dispatcher_;
};

TEST_F(BackendTest, UndecodableActionsAreAnsweredAtOnceWithoutTheBackend) {
  send(R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"sideways","scroll_amount":1})");
  // Answered before any task ran.
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].requestId, "r1");
  EXPECT_THAT(*answers_[0].result.error, StartsWith("failed to decode computer-use action: "));
  EXPECT_FALSE(answers_[0].result.output);
  EXPECT_THAT(
      error(R"({"action":"fly"})"),
      HasSubstr("failed to decode computer-use action: member \"action\": unknown action: fly"));
  EXPECT_EQ(desktop_.jobs, 0);
  EXPECT_FALSE(gate_.isLocked());
}

TEST_F(BackendTest, ResultCommandCarriesOnlyThePresentMembers) {
  EXPECT_EQ(computerUseResultCommand("r9", ComputerActionResult::success("ok")).encodeLine(),
            "{\"output\":\"ok\",\"requestId\":\"r9\",\"type\":\"COMPUTER_USE_RESULT\"}\n");
  ComputerActionResult shot;
  shot.base64Image = "AAAA";
  shot.width = 2;
  shot.height = 1;
  auto line = computerUseResultCommand("r1", shot).encodeLine();
  EXPECT_THAT(line, HasSubstr("\"base64Image\":\"AAAA\",\"height\":1"));
  EXPECT_THAT(line, Not(HasSubstr("output")));
  EXPECT_THAT(line, Not(HasSubstr("error")));
}

TEST_F(BackendTest, ActionsRunOneAtATimeInArrivalOrder) {
  send(R"({"action":"hold_key","text":"a","duration":1})");
  send(R"({"action":"hold_key","text":"b","duration":1})");
  send(R"({"action":"hold_key","text":"c","duration":1})");
  loop_.runUntilIdle();
  EXPECT_TRUE(gate_.isLocked());
  EXPECT_EQ(gate_.waiterCount(), 2u);
  loop_.advance(500ms);
  send(R"({"action":"cursor_position"})");  // arrives while the first runs
  loop_.runUntilIdle();
  EXPECT_EQ(gate_.waiterCount(), 3u);
  EXPECT_TRUE(answers_.empty());
  loop_.advance(10s);
  ASSERT_EQ(answers_.size(), 4u);
  const auto start = answers_[0].at - 1s;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers_[i].requestId, "r" + std::to_string(i + 1));
    EXPECT_EQ(answers_[i].at - start, std::chrono::seconds(i + 1));
  }
  // The fourth waited behind the other two and ran as soon as the third released the gate.
  EXPECT_EQ(answers_[3].requestId, "r4");
  EXPECT_EQ(answers_[3].at, answers_[2].at);
  EXPECT_FALSE(gate_.isLocked());
  EXPECT_THAT(desktop_.input.events,
              ElementsAre("key+ 61", "key- 61", "key+ 62", "key- 62", "key+ 63", "key- 63"));
}

// A wait touches nothing on the desktop: it neither takes the gate nor lasts beyond the
// longest hold, so an abandoned wait cannot hold up the next screenshot.
TEST_F(BackendTest, WaitsAreBoundedAndHoldUpNothing) {
  desktop_.capture.frame = {1, 1, {0, 0, 0, 0}};
  send(R"({"action":"wait","duration":20})");
  send(R"({"action":"screenshot"})");
  loop_.runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].requestId, "r2");
  EXPECT_TRUE(answers_[0].result.base64Image);
  loop_.advance(20s);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1].result.output, "ok");

  struct Case {
    const char* duration;
    bool accepted;
  } cases[] = {{"0", true}, {"30", true}, {"30.001", false}, {"9.1e9", false}, {"1e300", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    size_t before = answers_.size();
    send(std::string(R"({"action":"wait","duration":)") + c.duration + "}");
    loop_.advance(c.accepted ? 30s : 0s);
    ASSERT_EQ(answers_.size(), before + 1);
    const auto& r = answers_.back().result;
    if (!c.accepted) {
      EXPECT_THAT(r.error.value_or(""),
                  StartsWith("backend error: wait duration must be at most 30 seconds"));
      continue;
    }
    EXPECT_EQ(r.output, "ok");
  }
  EXPECT_FALSE(gate_.isLocked());
}

// When the sidecar that asked is gone, its queued actions never touch the desktop and a
// hold in progress ends now, each answered with the cancellation.
TEST_F(BackendTest, AbandonedActionsEndAndNeverRun) {
  const std::string cancelled = "backend error: " + std::string(ComputerUseTexts::callerGone);
  send(R"({"action":"hold_key","text":"a","duration":25})");
  send(R"({"action":"key","text":"b"})");
  send(R"({"action":"wait","duration":25})");
  loop_.advance(1s);
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ 61"));
  ASSERT_TRUE(answers_.empty());
  dispatcher_->abandonPending();
  loop_.runUntilIdle();
  ASSERT_EQ(answers_.size(), 3u);
  for (const auto& a : answers_) {
    SCOPED_TRACE(a.requestId);
    EXPECT_EQ(a.result.error, cancelled);
    EXPECT_EQ(a.at, answers_[0].at);
  }
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ 61", "key- 61"));
  EXPECT_FALSE(gate_.isLocked());
  // Later requests run as usual.
  EXPECT_EQ(output(R"({"action":"key","text":"c"})"), "ok");
}

TEST_F(BackendTest, WaitZoomAndCursorPosition) {
  EXPECT_EQ(output(R"({"action":"cursor_position"})"), "(640,400)");
  EXPECT_EQ(output(R"({"action":"wait","duration":-2})"), "ok");
  EXPECT_EQ(error(R"({"action":"zoom","region":[0,0,10,10]})"),
            "action not supported on this backend: zoom");
  EXPECT_THAT(error(R"({"action":"wait","duration":1e300})"), StartsWith("backend error: wait"));
  loop_.advance(1s);
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[12,34]})"), "ok");
  EXPECT_EQ(output(R"({"action":"cursor_position"})"), "(12,34)");
  // Moving the agent cursor never moves the real pointer.
  EXPECT_THAT(desktop_.input.events, IsEmpty());
}

class OddDisplayTest : public BackendTest {
 protected:
  OddDisplayTest() : BackendTest({1513, 983}) {}
};

TEST_F(OddDisplayTest, CursorStartsAtTheIntegerCentre) {
  EXPECT_EQ(output(R"({"action":"cursor_position"})"), "(756,491)");
}

TEST_F(BackendTest, PointsMustLieOnTheDisplay) {
  const std::pair<const char*, const char*> rows[] = {
      {"[1279,799]", nullptr},
      {"[0,0]", nullptr},
      {"[1280,0]", "coordinates (1280, 0) are outside display bounds (1280x800)"},
      {"[0,800]", "coordinates (0, 800) are outside display bounds (1280x800)"},
      {"[-1,5]", "coordinates (-1, 5) are outside display bounds (1280x800)"},
      {"[99999999999,5]", "coordinates (99999999999, 5) are outside display bounds (1280x800)"},
  };
  for (const auto& [point, expected] : rows) {
    SCOPED_TRACE(point);
    for (const char* action : {"mouse_move", "left_click", "left_mouse_down", "scroll"}) {
      SCOPED_TRACE(action);
      auto r = run(std::string(R"({"action":")") + action + R"(","coordinate":)" + point +
                   R"(,"scroll_direction":"up","scroll_amount":1})");
      if (expected) {
        EXPECT_EQ(r.error, expected);
      } else {
        EXPECT_EQ(r.output, "ok") << r.error.value_or("");
      }
      if (backend_->isHoldingLeftButton()) run(R"({"action":"left_mouse_up","coordinate":[0,0]})");
    }
  }
  auto drag = run(R"({"action":"left_click_drag","start_coordinate":[5,5],"coordinate":[5,900]})");
  EXPECT_EQ(drag.error, "coordinates (5, 900) are outside display bounds (1280x800)");
}

class NoDisplaySizeTest : public BackendTest {
 protected:
  NoDisplaySizeTest() : BackendTest({0, 0}) {}
};

TEST_F(NoDisplaySizeTest, NoBoundsAreEnforced) {
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[5000,-7]})"), "ok");
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[99999999999,3],"text":"shift"})"), "ok");
  EXPECT_THAT(desktop_.input.events, testing::Contains("move 2147483647,3"));
}

TEST_F(BackendTest, PlainClickOnAButtonPressesItThroughAccessibility) {
  addButton(100, 100, 80, 30, "/app/button");
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[120,110]})"), "ok");
  EXPECT_THAT(desktop_.accessibility.calls, ElementsAre("hit 120,110", "press /app/button"));
  EXPECT_THAT(desktop_.input.events, IsEmpty());
  EXPECT_EQ(desktop_.input.pointer, (ScreenPoint{500, 500}));
  EXPECT_EQ(backend_->lastAccessibilityTarget(), (AccessibleElement{":1.5", "/app/button"}));
  // The agent cursor went there all the same.
  EXPECT_THAT(overlay_.calls, ElementsAre("show 120,110"));
  // Accessibility alone needs no input watch.
  EXPECT_EQ(watch_.starts, 0);
}

TEST_F(BackendTest, ClicksThatMustUseRawInput) {
  addButton(0, 0, 1280, 800, "/app/anything");
  const std::string back = "move 500,500";
  struct Row {
    const char* json;
    std::vector<std::string> events;
    bool hitTest;
  };
  const Row rows[] = {
      // Modifiers force raw input; they are held around the clicks.
      {R"({"action":"left_click","coordinate":[10,20],"text":"shift"})",
       {"move 10,20", "key+ ffe1", "down 1", "up 1", "key- ffe1", back},
       false},
      {R"({"action":"double_click","coordinate":[10,20]})",
       {"move 10,20", "down 1", "up 1", "down 1", "up 1", back},
       false},
      {R"({"action":"triple_click","coordinate":[10,20],"text":"ctrl+alt"})",
       {"move 10,20", "key+ ffe3", "key+ ffe9", "down 1", "up 1", "down 1", "up 1", "down 1",
        "up 1", "key- ffe9", "key- ffe3", back},
       false},
      {R"({"action":"middle_click","coordinate":[10,20]})",
       {"move 10,20", "down 2", "up 2", back},
       false},
      // No "show menu" action on the element: the right click falls back to raw input.
      {R"({"action":"right_click","coordinate":[10,20]})",
       {"move 10,20", "down 3", "up 3", back},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    desktop_.input.events.clear();
    desktop_.accessibility.calls.clear();
    EXPECT_EQ(output(row.json), "ok");
    EXPECT_EQ(desktop_.input.events, row.events);
    EXPECT_EQ(!desktop_.accessibility.calls.empty(), row.hitTest);
    EXPECT_EQ(desktop_.input.pointer, (ScreenPoint{500, 500}));
  }
}

TEST_F(BackendTest, AccessibilityAnswersDecideTheFallback) {
  addButton(0, 0, 100, 100, "/app/label", /*pressable=*/false);
  // Hit, but no press action: raw click; the element is still the typing target.
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[10,10]})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,10", "down 1", "up 1", "move 500,500"));
  EXPECT_EQ(backend_->lastAccessibilityTarget()->objectPath, "/app/label");
  // Nothing accessible there: raw click, the target stays.
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[700,700]})"), "ok");
  EXPECT_EQ(desktop_.input.events.size(), 4u);
  EXPECT_EQ(backend_->lastAccessibilityTarget()->objectPath, "/app/label");

  desktop_.accessibility.actions[{"/app/label", AccessibleAction::press}] =
      tl::unexpected(std::string("org.freedesktop.DBus.Error.NoReply"));
  EXPECT_EQ(error(R"({"action":"left_click","coordinate":[10,10]})"),
            "backend error: Accessibility action failed without a safe fallback: "
            "org.freedesktop.DBus.Error.NoReply");
  desktop_.accessibility.hitTestError = "Timeout was reached";
  EXPECT_EQ(error(R"({"action":"left_click","coordinate":[10,10]})"),
            "backend error: Accessibility hit test failed: Timeout was reached");
}

TEST_F(BackendTest, TypingGoesIntoTheClickedFieldThroughAccessibility) {
  addButton(0, 0, 100, 30, "/app/entry", /*pressable=*/false);
  desktop_.accessibility.editable["/app/entry"] = true;
  // Before any accessibility click there is no target: raw keys.
  EXPECT_EQ(output(R"({"action":"type","text":"hé"})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("type 68", "type e9"));
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[5,5]})"), "ok");
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"type","text":"naïve ☃"})"), "ok");
  EXPECT_EQ(desktop_.accessibility.inserted["/app/entry"], "naïve ☃");
  EXPECT_THAT(desktop_.input.events, IsEmpty());
  // The field refuses: raw keys instead. A failure without fallback is an error.
  desktop_.accessibility.editable["/app/entry"] = false;
  EXPECT_EQ(output(R"({"action":"type","text":"x"})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("type 78"));
  desktop_.accessibility.editable["/app/entry"] = tl::unexpected(std::string("Defunct"));
  EXPECT_EQ(error(R"({"action":"type","text":"x"})"),
            "backend error: Accessibility text insertion failed without a safe fallback: Defunct");
  // Empty text posts nothing and succeeds; a character without a key fails before posting.
  desktop_.accessibility.editable.clear();
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"type","text":""})"), "ok");
  EXPECT_EQ(error(R"({"action":"type","text":"a\u0007"})"),
            "backend error: failed to create keyboard event: U+0007 has no key");
  EXPECT_THAT(desktop_.input.events, IsEmpty());
}

// Typing goes where the focus is now: once the user has moved the focus away from the
// clicked field, the text is typed as keys into whatever has it. Line breaks and tabs are
// keys, never characters put into a field.
TEST_F(BackendTest, TypingFollowsTheFocusAndLineBreaksAreKeys) {
  addButton(0, 0, 100, 30, "/app/entry", /*pressable=*/false);
  desktop_.accessibility.editable["/app/entry"] = true;
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[5,5]})"), "ok");
  desktop_.input.events.clear();
  struct Case {
    const char* name;
    std::string json;
    bool focusElsewhere;
    std::vector<std::string> keys;
  } cases[] = {
      {"focused field", R"({"action":"type","text":"ok"})", false, {}},
      {"line break",
       R"({"action":"type","text":"a\nb"})",
       false,
       {"type 61", "type ff0d", "type 62"}},
      {"CR LF and tab", R"({"action":"type","text":"\r\n\t"})", false, {"type ff0d", "type ff09"}},
      {"focus moved on", R"({"action":"type","text":"x"})", true, {"type 78"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.accessibility.inserted.clear();
    desktop_.input.events.clear();
    desktop_.accessibility.focused = c.focusElsewhere ? "/other/field" : "/app/entry";
    EXPECT_EQ(output(c.json), "ok");
    EXPECT_EQ(desktop_.input.events, c.keys);
    EXPECT_EQ(desktop_.accessibility.inserted["/app/entry"], c.keys.empty() ? "ok" : "");
    EXPECT_FALSE(desktop_.input.typing);
  }
}

TEST_F(BackendTest, KeyCombinationsAndHolds) {
  EXPECT_EQ(output(R"({"action":"key","text":"ctrl+shift+t"})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ ffe3", "key+ ffe1", "key+ 74", "key- 74",
                                                 "key- ffe1", "key- ffe3"));
  EXPECT_EQ(error(R"({"action":"key","text":"a+b"})"),
            "backend error: unrecognized key combo: a+b");
  EXPECT_EQ(error(R"({"action":"hold_key","text":"shift","duration":1})"),
            "backend error: unrecognized key combo: shift");

  desktop_.input.events.clear();
  send(R"({"action":"hold_key","text":"cmd+space","duration":120})");
  loop_.runUntilIdle();
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ ffeb", "key+ 20"));
  loop_.advance(29999ms);
  EXPECT_EQ(desktop_.input.events.size(), 2u);
  EXPECT_EQ(answers_.size(), 3u);
  loop_.advance(1ms);  // held for exactly 30 seconds
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ ffeb", "key+ 20", "key- 20", "key- ffeb"));
  ASSERT_EQ(answers_.size(), 4u);
  EXPECT_EQ(answers_.back().result.output, "ok");

  // The user types during a hold: the keys still come up, then the hold fails.
  desktop_.input.events.clear();
  send(R"({"action":"hold_key","text":"a","duration":2})");
  loop_.advance(1s);
  watch_.emit();
  loop_.advance(1s);
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ 61", "key- 61"));
  EXPECT_EQ(answers_.back().result.error, kTakeover);
}

TEST_F(BackendTest, UserInputDuringARawClickStopsItAndLeavesThePointerAlone) {
  // The user moves the mouse right after the first button press of a triple click.
  desktop_.input.afterEvent = [this](size_t index) {
    if (index == 1) watch_.emit();
  };
  EXPECT_EQ(error(R"({"action":"triple_click","coordinate":[10,20]})"), kTakeover);
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,20", "down 1", "up 1"));
  EXPECT_EQ(desktop_.input.pointer, (ScreenPoint{10, 20}));  // not moved back

  // The agent's own events never count as the user's.
  desktop_.input.events.clear();
  desktop_.input.afterEvent = [this](size_t) { watch_.emit(/*fromAgent=*/true); };
  EXPECT_EQ(output(R"({"action":"triple_click","coordinate":[10,20]})"), "ok");
  EXPECT_EQ(desktop_.input.events.size(), 8u);

  // Missed watch events count as user input too.
  desktop_.input.events.clear();
  desktop_.input.afterEvent = [this](size_t index) {
    if (index == 0) watch_.disrupt();
  };
  EXPECT_EQ(error(R"({"action":"double_click","coordinate":[10,20]})"), kTakeover);
}

TEST_F(BackendTest, DragHoldsTheButtonFromStartToEnd) {
  EXPECT_EQ(output(R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[90,40],
                      "text":"shift"})"),
            "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,10", "key+ ffe1", "down 1", "move 90,40",
                                                 "up 1", "key- ffe1", "move 500,500"));
  EXPECT_EQ(session_->agentCursor(), (ScreenPoint{90, 40}));
  // Interrupted once the button is down: it is released where the pointer is, and the
  // pointer stays.
  desktop_.input.events.clear();
  desktop_.input.afterEvent = [this](size_t index) {
    if (index == 1) watch_.emit();
  };
  EXPECT_EQ(
      error(R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[90,40]})"),
      kTakeover);
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,10", "down 1", "up 1"));
}

TEST_F(BackendTest, HeldLeftButtonRules) {
  EXPECT_EQ(output(R"({"action":"left_mouse_down","coordinate":[10,10]})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,10", "down 1"));
  EXPECT_TRUE(backend_->isHoldingLeftButton());
  EXPECT_EQ(error(R"({"action":"left_mouse_down","coordinate":[20,20]})"),
            "backend error: left mouse button is already held by Quibex");
  EXPECT_EQ(output(R"({"action":"left_mouse_up","coordinate":[30,30]})"), "ok");
  // The pointer goes back to where it was before the mouse-down.
  EXPECT_THAT(desktop_.input.events,
              ElementsAre("move 10,10", "down 1", "move 30,30", "up 1", "move 500,500"));
  EXPECT_FALSE(backend_->isHoldingLeftButton());

  // An up without a down still releases the button at the point.
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"left_mouse_up","coordinate":[40,40]})"), "ok");
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 40,40", "up 1", "move 500,500"));

  // The user moves the mouse between down and up: the up fails but the button is released,
  // and the pointer stays where the user put it.
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"left_mouse_down","coordinate":[10,10]})"), "ok");
  watch_.emit();
  desktop_.input.pointer = {700, 300};
  EXPECT_EQ(error(R"({"action":"left_mouse_up","coordinate":[30,30]})"), kTakeover);
  EXPECT_THAT(desktop_.input.events, ElementsAre("move 10,10", "down 1", "up 1"));
  EXPECT_EQ(desktop_.input.pointer, (ScreenPoint{700, 300}));
  EXPECT_FALSE(backend_->isHoldingLeftButton());

  // An up outside the display is refused, and the button is released all the same.
  desktop_.input.events.clear();
  EXPECT_EQ(output(R"({"action":"left_mouse_down","coordinate":[10,10]})"), "ok");
  EXPECT_THAT(error(R"({"action":"left_mouse_up","coordinate":[5000,10]})"),
              StartsWith("coordinates (5000, 10)"));
  EXPECT_EQ(desktop_.input.events.back(), "up 1");
  EXPECT_FALSE(backend_->isHoldingLeftButton());
}

TEST_F(BackendTest, ScrollUsesTheWheelButtonsWithCappedUnits) {
  struct Row {
    const char* direction;
    std::int64_t amount;
    const char* button;
    std::size_t presses;
  };
  const Row rows[] = {{"up", 3, "down 4", 3},    {"down", 2, "down 5", 2},
                      {"left", 1, "down 6", 1},  {"right", 1, "down 7", 1},
                      {"down", -3, "down 5", 0}, {"down", 50000, "down 5", 10000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.direction) + " " + std::to_string(row.amount));
    desktop_.input.events.clear();
    EXPECT_EQ(
        output(std::string(R"({"action":"scroll","coordinate":[50,60],"scroll_direction":")") +
               row.direction + R"(","scroll_amount":)" + std::to_string(row.amount) + "}"),
        "ok");
    EXPECT_EQ(std::count(desktop_.input.events.begin(), desktop_.input.events.end(), row.button),
              static_cast<std::ptrdiff_t>(row.presses));
    EXPECT_EQ(desktop_.input.events.front(), "move 50,60");
    EXPECT_EQ(desktop_.input.events.back(), "move 500,500");
    EXPECT_EQ(desktop_.input.events.size(), 2 + 2 * row.presses);
  }
  // The user acts during a long scroll: it stops within a few dozen clicks.
  desktop_.input.events.clear();
  desktop_.input.afterEvent = [this](size_t index) {
    if (index == 10) watch_.emit();
  };
  EXPECT_EQ(
      error(
          R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up","scroll_amount":9000})"),
      kTakeover);
  EXPECT_LT(desktop_.input.events.size(), 200u);
}

// Raw input needs no accessibility bus: without one, clicks and typing skip the
// accessibility path (the user is asked once to turn it on) and everything else is as usual.
TEST_F(BackendTest, WithoutTheAccessibilityBusEverythingGoesAsRawInput) {
  trusted_ = false;
  addButton(0, 0, 10, 10, "/app/button");
  desktop_.accessibility.editable["/app/button"] = true;
  struct Case {
    const char* json;
    std::vector<std::string> events;
  } cases[] = {
      {R"({"action":"left_click","coordinate":[1,1]})",
       {"move 1,1", "down 1", "up 1", "move 500,500"}},
      {R"({"action":"type","text":"x"})", {"type 78"}},
      {R"({"action":"key","text":"a"})", {"key+ 61", "key- 61"}},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up","scroll_amount":1})",
       {"move 1,1", "down 4", "up 4", "move 500,500"}},
      {R"({"action":"left_click_drag","start_coordinate":[1,1],"coordinate":[2,2]})",
       {"move 1,1", "down 1", "move 2,2", "up 1", "move 500,500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    desktop_.input.events.clear();
    EXPECT_EQ(output(c.json), "ok");
    EXPECT_EQ(desktop_.input.events, c.events);
  }
  EXPECT_GE(requests_, 1);
  // The accessibility tree was never asked.
  EXPECT_THAT(desktop_.accessibility.calls, IsEmpty());
}

// The host's own windows (the side panel, overlays) are never the agent's to click: a point
// on one is refused before anything is pressed, whichever way the click would go.
TEST_F(BackendTest, PointsOnTheHostsOwnWindowsAreRefused) {
  desktop_.input.hostWindows.push_back({1000, 0, 280, 800});
  addButton(1000, 0, 280, 800, "/quibex/panel/button");
  const std::string refused = "backend error: " + std::string(ComputerUseTexts::ownWindow);
  for (
      const char* json : {
          R"({"action":"left_click","coordinate":[1100,50]})",
          R"({"action":"right_click","coordinate":[1100,50]})",
          R"({"action":"double_click","coordinate":[1100,50]})",
          R"({"action":"scroll","coordinate":[1100,50],"scroll_direction":"down","scroll_amount":3})",
          R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[1100,50]})",
          R"({"action":"left_mouse_down","coordinate":[1100,50]})",
      }) {
    SCOPED_TRACE(json);
    EXPECT_EQ(error(json), refused);
    EXPECT_THAT(desktop_.input.events, IsEmpty());
  }
  EXPECT_THAT(desktop_.accessibility.calls, IsEmpty());
  EXPECT_FALSE(backend_->isHoldingLeftButton());
  // Beside the panel everything is as usual.
  EXPECT_EQ(output(R"({"action":"double_click","coordinate":[999,50]})"), "ok");
}

TEST_F(BackendTest, EventFailures) {
  desktop_.input.failingPrefix = "down";
  EXPECT_THAT(error(R"({"action":"double_click","coordinate":[1,1]})"),
              StartsWith("backend error: failed to create mouse event: "));
  EXPECT_EQ(desktop_.input.pointer, (ScreenPoint{500, 500}));  // restored
  desktop_.input.failingPrefix = "key+";
  EXPECT_THAT(error(R"({"action":"key","text":"a"})"),
              StartsWith("backend error: failed to create keyboard event: "));
}

TEST_F(BackendTest, InputMonitoringGatesRawInputOnly) {
  watch_.available = false;
  addButton(0, 0, 10, 10, "/app/button");
  const std::string required =
      "permission denied: " + std::string(ComputerUseTexts::inputMonitoringRequired);
  EXPECT_EQ(error(R"({"action":"double_click","coordinate":[1,1]})"), required);
  EXPECT_EQ(error(R"({"action":"key","text":"a"})"), required);
  // The accessible click still works.
  EXPECT_EQ(output(R"({"action":"left_click","coordinate":[1,1]})"), "ok");
  EXPECT_EQ(watch_.starts, 0);

  watch_.available = true;
  watch_.startSucceeds = false;
  EXPECT_EQ(error(R"({"action":"key","text":"a"})"),
            "permission denied: " + std::string(ComputerUseTexts::inputMonitoringBroken));
  watch_.startSucceeds = true;
  EXPECT_EQ(output(R"({"action":"key","text":"a"})"), "ok");
  EXPECT_EQ(output(R"({"action":"key","text":"b"})"), "ok");
  // Started once, kept for the life of the session.
  EXPECT_EQ(watch_.starts, 2);
  EXPECT_TRUE(session_->isMonitoring());
  EXPECT_FALSE(session_->inputMonitoringVerified());
  watch_.emit(true);
  EXPECT_TRUE(session_->inputMonitoringVerified());
}

// A watch that lost its display connection is started again by the next raw action; while
// it cannot run, nothing raw is posted.
TEST_F(BackendTest, ADisruptedWatchIsRestartedBeforeMoreRawInput) {
  EXPECT_EQ(output(R"({"action":"key","text":"a"})"), "ok");
  EXPECT_EQ(watch_.starts, 1);
  watch_.disrupt();
  EXPECT_FALSE(session_->isMonitoring());
  watch_.startSucceeds = false;
  desktop_.input.events.clear();
  const std::string broken =
      "permission denied: " + std::string(ComputerUseTexts::inputMonitoringBroken);
  EXPECT_EQ(error(R"({"action":"key","text":"b"})"), broken);
  EXPECT_EQ(error(R"({"action":"left_click","coordinate":[1,1]})"), broken);
  EXPECT_THAT(desktop_.input.events, IsEmpty());
  watch_.startSucceeds = true;
  EXPECT_EQ(output(R"({"action":"key","text":"c"})"), "ok");
  EXPECT_EQ(watch_.starts, 4);
  EXPECT_THAT(desktop_.input.events, ElementsAre("key+ 63", "key- 63"));

  // Lost in the middle of a run: the run stops as if the user had taken over, and the next
  // one starts the watch again.
  desktop_.input.afterEvent = [this](size_t index) {
    if (index == 0) watch_.disrupt();
  };
  desktop_.input.events.clear();
  EXPECT_EQ(error(R"({"action":"type","text":"xyz"})"), kTakeover);
  EXPECT_THAT(desktop_.input.events, ElementsAre("type 78"));
  desktop_.input.afterEvent = nullptr;
  EXPECT_EQ(output(R"({"action":"type","text":"q"})"), "ok");
  EXPECT_EQ(watch_.starts, 5);
}

// Decodes a PNG with libpng into 8-bit RGB rows.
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

TEST_F(BackendTest, ScreenshotIsAPngOfTheFrameWithoutTheAgentCursor) {
  // A 3x2 frame in B, G, R, X order.
  desktop_.capture.frame = {3, 2, {0,  0,  255, 0, 0,  255, 0,  0, 255, 0,   0,   0,  //
                                   10, 20, 30,  0, 40, 50,  60, 0, 255, 255, 255, 0}};
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[1,1]})"), "ok");
  ASSERT_TRUE(overlay_.visible);
  bool cursorOnScreenDuringCapture = true;
  desktop_.capture.onCapture = [&] { cursorOnScreenDuringCapture = overlay_.visible; };
  auto shot = run(R"({"action":"screenshot"})");
  EXPECT_FALSE(cursorOnScreenDuringCapture);
  EXPECT_TRUE(overlay_.visible);  // back afterwards
  EXPECT_FALSE(shot.output);
  EXPECT_FALSE(shot.error);
  ASSERT_TRUE(shot.base64Image);
  EXPECT_EQ(shot.width, 3);
  EXPECT_EQ(shot.height, 2);
  EXPECT_EQ(shot.base64Image->find('\n'), std::string::npos);
  auto png = base64Decode(*shot.base64Image);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgb = decodePng(*png, w, h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255,  //
                                            30, 20, 10, 60, 50, 40, 255, 255, 255}));

  desktop_.capture.failure = "XShmGetImage failed";
  EXPECT_EQ(error(R"({"action":"screenshot"})"), "backend error: XShmGetImage failed");
  EXPECT_TRUE(overlay_.visible);
}

TEST(PngEncoder, LargerFramesRoundTrip) {
  CapturedImage frame{257, 131, {}};
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x)
      for (int c = 0; c < 4; ++c)
        frame.pixels.push_back(static_cast<std::uint8_t>(x * 7 + y * 3 + c * 50));
  auto png = encodePng(frame);
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  auto rgb = decodePng(*png, w, h);
  ASSERT_EQ(rgb.size(), 257u * 131u * 3u);
  for (int y = 0; y < 131; y += 13)
    for (int x = 0; x < 257; x += 17) {
      const std::uint8_t* px = &frame.pixels[(y * 257 + x) * 4];
      const std::uint8_t* out = &rgb[(y * 257 + x) * 3];
      ASSERT_EQ(out[0], px[2]);
      ASSERT_EQ(out[1], px[1]);
      ASSERT_EQ(out[2], px[0]);
    }
  EXPECT_FALSE(encodePng(CapturedImage{0, 0, {}}));
  EXPECT_FALSE(encodePng(CapturedImage{2, 2, {1, 2, 3}}));
}

// Frames large enough to be compressed on two threads, whose two parts of the stream must
// join into one: every pixel comes back, whatever the content and the row the cut falls on.
TEST(PngEncoder, FramesCompressedInTwoPartsRoundTripExactly) {
  struct Case {
    const char* name;
    int width, height;
    int content;  // 0 noise, 1 flat with a few marks, 2 every row the same, 3 one colour,
                  // 4 noise repeating every 10 rows (matches from far back in the window)
  };
  const Case cases[] = {
      {"noise", 640, 400, 0},         {"flat with marks", 1280, 800, 1},
      {"repeated rows", 300, 300, 2}, {"one tall column", 1, 90000, 0},
      {"two rows", 50000, 2, 0},      {"just past the cut-over", 296, 296, 1},
      {"one colour", 2000, 300, 3},   {"noise repeating far back", 1000, 400, 4},
  };
  std::uint32_t seed = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedImage frame{c.width, c.height, {}};
    frame.pixels.resize(static_cast<std::size_t>(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          seed = seed * 1103515245u + 12345u;
          std::uint8_t v = 0;
          if (c.content == 0) v = static_cast<std::uint8_t>(seed >> 16);
          if (c.content == 1) v = (seed >> 20) % 97 == 0 ? 0x20 : static_cast<std::uint8_t>(x / 5);
          if (c.content == 2) v = static_cast<std::uint8_t>(x * 3 + ch);
          if (c.content == 3) v = 0x55;
          if (c.content == 4)
            v = static_cast<std::uint8_t>(((x * 131 + (y % 10) * 71 + ch) * 2654435761u) >> 24);
          frame.pixels[(static_cast<std::size_t>(y) * c.width + x) * 4 + ch] = v;
        }
    auto png = encodePng(frame);
    ASSERT_TRUE(png);
    int w = 0, h = 0;
    auto rgb = decodePng(*png, w, h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(c.width) * c.height * 3);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
      const std::uint8_t* px = &frame.pixels[i * 4];
      if (rgb[i * 3] != px[2] || rgb[i * 3 + 1] != px[1] || rgb[i * 3 + 2] != px[0]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(BackendTest, AgentCursorHidesOneAndAHalfSecondsAfterTheLastPointerAction) {
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[1,1]})"), "ok");
  loop_.advance(1s);
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[2,2]})"), "ok");
  EXPECT_THAT(overlay_.calls, ElementsAre("show 1,1", "show 2,2"));  // never hidden between
  loop_.advance(1499ms);
  EXPECT_TRUE(overlay_.visible);
  loop_.advance(1ms);
  EXPECT_FALSE(overlay_.visible);
  EXPECT_THAT(overlay_.calls, ElementsAre("show 1,1", "show 2,2", "hide"));
  // A capture while it is hidden does not bring it back.
  desktop_.capture.frame = {1, 1, {0, 0, 0, 0}};
  run(R"({"action":"screenshot"})");
  EXPECT_FALSE(overlay_.visible);
  // Without a screen nothing is shown.
  overlay_.screen = false;
  overlay_.calls.clear();
  EXPECT_EQ(output(R"({"action":"mouse_move","coordinate":[3,3]})"), "ok");
  EXPECT_THAT(overlay_.calls, IsEmpty());
  EXPECT_EQ(output(R"({"action":"cursor_position"})"), "(3,3)");
}

TEST(UnavailableBackend, EveryActionSaysWhy) {
  VirtualMainLoop loop;
  ComputerUseActionGate gate(loop);
  UnavailableComputerUseBackend backend("cannot open X display \":9\"");
  std::vector<ComputerActionResult> results;
  ComputerUseDispatcher dispatcher(
      loop, gate, backend,
      [&](const std::string&, ComputerActionResult r) { results.push_back(std::move(r)); });
  dispatcher.handleComputerUseAction("a", R"({"action":"wait","duration":1})");
  dispatcher.handleComputerUseAction("b", R"({"action":"screenshot"})");
  loop.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results)
    EXPECT_EQ(r.error, "display unavailable: cannot open X display \":9\"");
  EXPECT_FALSE(gate.isLocked());
}

TEST(InputActivity, OnlyForeignEventsAdvanceTheCount) {
  ComputerUseInputActivity activity(42);
  auto token = activity.beginAction();
  activity.recordEvent(42);
  EXPECT_FALSE(activity.wasInterrupted(token));
  activity.recordEvent(7);
  EXPECT_TRUE(activity.wasInterrupted(token));
  EXPECT_EQ(activity.generation(), 1u);
  EXPECT_FALSE(activity.wasInterrupted(activity.beginAction()));
}

TEST(ActionGate, WithLockReleasesWhenTheBodyIsDone) {
  VirtualMainLoop loop;
  ComputerUseActionGate gate(loop);
  std::vector<std::string> order;
  Task finishFirst;
  gate.withLock([&](Task done) {
    order.push_back("first");
    finishFirst = done;
  });
  gate.withLock([&](Task done) {
    order.push_back("second");
    done();
  });
  loop.runUntilIdle();
  EXPECT_THAT(order, ElementsAre("first"));
  finishFirst();
  loop.runUntilIdle();
  EXPECT_THAT(order, ElementsAre("first", "second"));
  EXPECT_FALSE(gate.isLocked());
}

}  // namespace
}  // namespace quibex
