// The action model: decoding and encoding of actions, the error texts, the limits and the
// key-combination tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "computer_use/computer_action.h"
#include "computer_use/computer_use_error.h"
#include "computer_use/key_combo.h"

namespace quibex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Case = ComputerAction::Case;

struct DecodeRow {
  const char* json;
  Case kind;
  ComputerPoint coordinate;
  std::optional<std::string> text;
};

TEST(ComputerActionDecode, EveryCaseReadsItsMembers) {
  const DecodeRow rows[] = {
      {R"({"action":"key","text":"ctrl+c"})", Case::key, {}, "ctrl+c"},
      {R"({"action":"hold_key","text":"shift","duration":2})", Case::holdKey, {}, "shift"},
      {R"({"action":"type","text":"héllo"})", Case::type, {}, "héllo"},
      {R"({"action":"mouse_move","coordinate":[3,4]})", Case::mouseMove, {3, 4}, std::nullopt},
      {R"({"action":"left_click","coordinate":[10]})", Case::leftClick, {10, 0}, std::nullopt},
      {R"({"action":"right_click","coordinate":[1,2,3],"text":"shift"})",
       Case::rightClick,
       {1, 2},
       "shift"},
      {R"({"action":"middle_click","coordinate":[]})", Case::middleClick, {0, 0}, std::nullopt},
      {R"({"action":"double_click","coordinate":[5,6],"text":null})",
       Case::doubleClick,
       {5, 6},
       std::nullopt},
      {R"({"action":"triple_click","coordinate":[7,8]})", Case::tripleClick, {7, 8}, std::nullopt},
      {R"({"action":"left_click_drag","start_coordinate":[1,1],"coordinate":[9,9]})",
       Case::leftClickDrag,
       {9, 9},
       std::nullopt},
      {R"({"action":"left_mouse_down","coordinate":[2.0,3]})",
       Case::leftMouseDown,
       {2, 3},
       std::nullopt},
      {R"({"action":"left_mouse_up","coordinate":[2,3]})", Case::leftMouseUp, {2, 3}, std::nullopt},
      {R"({"action":"scroll","coordinate":[4,5],"scroll_direction":"left","scroll_amount":3,
          "text":"ctrl"})",
       Case::scroll,
       {4, 5},
       "ctrl"},
      {R"({"action":"wait","duration":-2})", Case::wait, {}, std::nullopt},
      {R"({"action":"zoom","region":[0,0,10,10]})", Case::zoom, {}, std::nullopt},
      // Members a case does not read are ignored, even of the wrong type.
      {R"({"action":"screenshot","coordinate":"nowhere","text":5})",
       Case::screenshot,
       {},
       std::nullopt},
      {R"({"action":"cursor_position"})", Case::cursorPosition, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto action = decodeComputerAction(std::string_view(row.json));
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(action->kind, row.kind);
    EXPECT_EQ(action->coordinate, row.coordinate);
    EXPECT_EQ(action->text, row.text);
    // Encoding gives the same action back.
    auto again = decodeComputerAction(encodeComputerAction(*action));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *action);
  }
}

TEST(ComputerActionDecode, PayloadMembers) {
  auto drag = decodeComputerAction(std::string_view(
      R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4]})"));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->startCoordinate, (ComputerPoint{1, 2}));
  auto scroll = decodeComputerAction(std::string_view(
      R"({"action":"scroll","coordinate":[0,0],"scroll_direction":"right","scroll_amount":50000})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->scrollDirection, ScrollDirection::right);
  EXPECT_EQ(scroll->scrollAmount, 50000);
  auto hold =
      decodeComputerAction(std::string_view(R"({"action":"hold_key","text":"a","duration":0.25})"));
  ASSERT_TRUE(hold);
  EXPECT_DOUBLE_EQ(hold->duration, 0.25);
  auto zoom = decodeComputerAction(std::string_view(R"({"action":"zoom","region":[1,2,3,4]})"));
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->region, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The optional modifier text is left out of the encoding when absent.
  EXPECT_EQ(dumpCompact(encodeComputerAction(*drag)),
            R"({"action":"left_click_drag","coordinate":[3,4],"start_coordinate":[1,2]})");
}

TEST(ComputerActionDecode, FailuresSayWhatIsWrong) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"action":"swipe"})", "unknown action: swipe"},
      {R"({"action":"Left_Click","coordinate":[1,1]})", "unknown action: Left_Click"},
      {R"({"coordinate":[1,1]})", "missing member \"action\""},
      {R"({"action":7})", "member \"action\" is not a string"},
      {R"({"action":"left_click"})", "missing member \"coordinate\""},
      {R"({"action":"left_click","coordinate":[1.5,2]})", "element 0 is not an integer"},
      {R"({"action":"left_click","coordinate":[true,2]})", "element 0 is not an integer"},
      {R"({"action":"left_click","coordinate":{"x":1}})", "is not an array"},
      {R"({"action":"left_click","coordinate":[1,2],"text":3})", "member \"text\" is not a string"},
      {R"({"action":"key"})", "missing member \"text\""},
      {R"({"action":"hold_key","text":"a"})", "missing member \"duration\""},
      {R"({"action":"wait","duration":"1"})", "member \"duration\" is not a number"},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"sideways","scroll_amount":1})",
       "invalid value \"sideways\""},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up","scroll_amount":1.5})",
       "member \"scroll_amount\" is not an integer"},
      {R"({"action":"left_click_drag","coordinate":[1,1]})", "missing member \"start_coordinate\""},
      {R"(["screenshot"])", "not a JSON object"},
      {R"({"action":"screenshot")", "not valid JSON"},
  };
  for (const auto& [json, expected] : rows) {
    SCOPED_TRACE(json);
    auto action = decodeComputerAction(std::string_view(json));
    ASSERT_FALSE(action);
    EXPECT_THAT(action.error(), HasSubstr(expected));
  }
}

TEST(ComputerUseErrorText, EachCaseHasItsText) {
  const std::pair<ComputerUseError, const char*> rows[] = {
      {ComputerUseError::outOfBounds(1600, 20, 1512, 982),
       "coordinates (1600, 20) are outside display bounds (1512x982)"},
      {ComputerUseError::outOfBounds(-1, 5, 10, 10),
       "coordinates (-1, 5) are outside display bounds (10x10)"},
      {ComputerUseError::displayUnavailable("gone"), "display unavailable: gone"},
      {ComputerUseError::permissionDenied("ask"), "permission denied: ask"},
      {ComputerUseError::unsupported("zoom"), "action not supported on this backend: zoom"},
      {ComputerUseError::interrupted("stop"), "interrupted: stop"},
      {ComputerUseError::backend("boom"), "backend error: boom"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.text(), text);
  // The permission texts keep their leading sentence.
  EXPECT_THAT(std::string(ComputerUseTexts::accessibilityRequired),
              StartsWith("Accessibility permission required. "));
  EXPECT_THAT(std::string(ComputerUseTexts::inputMonitoringRequired),
              StartsWith("Input Monitoring permission is required for safe raw mouse and "
                         "keyboard fallback. "));
  EXPECT_THAT(std::string(ComputerUseTexts::inputMonitoringBroken),
              StartsWith("Input Monitoring is enabled but Quibex could not observe user input. "));
}

TEST(ComputerUseLimits, ScrollUnitsAndNanoseconds) {
  const std::pair<std::int64_t, std::int32_t> units[] = {
      {-3, 0},
      {0, 0},
      {1, 1},
      {9999, 9999},
      {10000, 10000},
      {50000, 10000},
      {std::numeric_limits<std::int64_t>::max(), 10000}};
  for (const auto& [amount, expected] : units) {
    SCOPED_TRACE(amount);
    EXPECT_EQ(computerUseScrollUnits(amount), expected);
  }
  const std::pair<double, std::uint64_t> nanos[] = {
      {std::nan(""), 0},
      {-1, 0},
      {0, 0},
      {0.5, 500000000ull},
      {30, 30000000000ull},
      {120, 30000000000ull},
      {std::numeric_limits<double>::infinity(), 30000000000ull}};
  for (const auto& [seconds, expected] : nanos) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(computerUseNanoseconds(seconds), expected);
  }
}

TEST(KeyCombo, ParsesModifiersAndKeys) {
  struct Row {
    const char* text;
    std::optional<ParsedKeyCombo> expected;
  };
  auto combo = [](std::uint32_t sym, bool shift, bool control, bool option, bool command) {
    return std::optional<ParsedKeyCombo>(ParsedKeyCombo{sym, {shift, control, option, command}});
  };
  const Row rows[] = {
      {"ctrl+shift+t", combo('t', true, true, false, false)},
      {"Cmd + Space", combo(0x20, false, false, false, true)},
      {"super+win+meta+command+a", combo('a', false, false, false, true)},
      {"alt+option+F4", combo(0xffc1, false, false, true, false)},
      {"control+Return", combo(0xff0d, false, true, false, false)},
      {"enter", combo(0xff0d, false, false, false, false)},
      {"KP_Enter", combo(0xff8d, false, false, false, false)},
      {"page_down", combo(0xff56, false, false, false, false)},
      {"PageUp", combo(0xff55, false, false, false, false)},
      {"esc", combo(0xff1b, false, false, false, false)},
      {"delete", combo(0xffff, false, false, false, false)},
      {"f12", combo(0xffc9, false, false, false, false)},
      {"ctrl++", std::nullopt},  // the key piece is empty, so there is no key
      {"ctrl+=", combo('=', false, true, false, false)},
      {"shift+/", combo('/', true, false, false, false)},
      {"[", combo('[', false, false, false, false)},
      {"`", combo('`', false, false, false, false)},
      {"a+b", std::nullopt},    // two keys
      {"shift", std::nullopt},  // no key
      {"", std::nullopt},
      {"ctrl+!", std::nullopt},   // shifted symbols are not in the table
      {"hyper+a", std::nullopt},  // unknown pieces are keys, and that is a second key
      {"f13", std::nullopt},
      {"  ctrl  +  x ", combo('x', false, true, false, false)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ComputerUseHelpers::parseKeyCombo(row.text), row.expected);
  }
}

TEST(KeyCombo, ModifierTextIgnoresUnknownPieces) {
  EXPECT_EQ(Modifiers::from(std::nullopt), Modifiers{});
  EXPECT_EQ(Modifiers::from(""), Modifiers{});
  EXPECT_EQ(Modifiers::from(" Shift + hyper + CMD"), (Modifiers{true, false, false, true}));
  EXPECT_EQ(Modifiers::from("ctrl+alt"), (Modifiers{false, true, true, false}));
  // Pressed in a fixed order: Control, Alt, Shift, Super.
  EXPECT_EQ((Modifiers{true, true, true, true}.keysyms()),
            (std::vector<std::uint32_t>{0xffe3, 0xffe9, 0xffe1, 0xffeb}));
}

TEST(KeyCombo, SingleCharactersFollowTheUsLayout) {
  for (char c : std::string("abcxyz0189=-[]';\\,./`")) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ComputerUseHelpers::singleCharKeySym(c), static_cast<std::uint32_t>(c));
  }
  for (char c : std::string("A!@ \t")) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ComputerUseHelpers::singleCharKeySym(c), std::nullopt);
  }
  // Upper case is lowercased before the table is consulted.
  EXPECT_EQ(ComputerUseHelpers::keySym("A"), 'a');
}

TEST(KeyCombo, TextBecomesKeysyms) {
  auto syms = ComputerUseHelpers::keysymsForText("aÉ€\r\n\t😀");
  ASSERT_TRUE(syms) << syms.error();
  EXPECT_EQ(*syms, (std::vector<std::uint32_t>{'a', 0xc9, 0x010020ac, 0xff0d, 0xff09, 0x0101f600}));
  auto lone = ComputerUseHelpers::keysymsForText("a\rb");
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone, (std::vector<std::uint32_t>{'a', 0xff0d, 'b'}));
  auto bell = ComputerUseHelpers::keysymsForText("a\x07");
  ASSERT_FALSE(bell);
  EXPECT_EQ(bell.error(), "U+0007 has no key");
  EXPECT_FALSE(ComputerUseHelpers::keysymsForText("\xc3"));
  EXPECT_FALSE(ComputerUseHelpers::keysymsForText("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace quibex
