// ComputerAction: one computer-use request of the agent, decoded from the JSON object of a
// COMPUTER_USE_ACTION event ({"action": "left_click", "coordinate": [x, y], ...}), and
// ComputerActionResult, the answer that travels back in COMPUTER_USE_RESULT. Value types;
// pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace quibex {

enum class ScrollDirection { up, down, left, right };

/// A point in the display's coordinate space: origin top-left, y downwards, the same space
/// as a screenshot's pixels.
struct ComputerPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ComputerPoint&, const ComputerPoint&) = default;
};

struct ComputerAction {
  /// The cases in declaration order; `actionName` gives each one's wire name.
  enum class Case {
    key,
    holdKey,
    type,
    mouseMove,
    leftClick,
    rightClick,
    middleClick,
    doubleClick,
    tripleClick,
    leftClickDrag,
    leftMouseDown,
    leftMouseUp,
    scroll,
    wait,
    zoom,
    screenshot,
    cursorPosition,
  };
  static constexpr std::size_t caseCount = 17;

  Case kind = Case::screenshot;
  /// Key combination (key, holdKey), literal text (type) or modifier list (clicks, drag,
  /// scroll; optional there).
  std::optional<std::string> text;
  /// Seconds (holdKey, wait).
  double duration = 0;
  /// Target point; the end point of a drag.
  ComputerPoint coordinate;
  /// Start point of a drag.
  ComputerPoint startCoordinate;
  ScrollDirection scrollDirection = ScrollDirection::up;
  std::int64_t scrollAmount = 0;
  /// Zoom region.
  std::vector<std::int64_t> region;

  friend bool operator==(const ComputerAction&, const ComputerAction&) = default;
};

/// "left_click" for `leftClick` and so on.
std::string_view actionName(ComputerAction::Case kind);
std::string_view scrollDirectionName(ScrollDirection direction);

/// Decodes the action object. The error text is the decoder's description, e.g.
/// "member \"action\": unknown action: swipe" or "missing member \"coordinate\"".
[[nodiscard]] tl::expected<ComputerAction, std::string> decodeComputerAction(const Json& object);
/// The same from JSON text; a syntax error is described too.
[[nodiscard]] tl::expected<ComputerAction, std::string> decodeComputerAction(std::string_view text);
/// The same shape back: the case name under "action", its members, optional ones left out.
Json encodeComputerAction(const ComputerAction& action);

/// The answer to one action; absent members are left out of the command.
struct ComputerActionResult {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> base64Image;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;

  static ComputerActionResult success(std::string output) {
    ComputerActionResult r;
    r.output = std::move(output);
    return r;
  }
  static ComputerActionResult failure(std::string error) {
    ComputerActionResult r;
    r.error = std::move(error);
    return r;
  }
  friend bool operator==(const ComputerActionResult&, const ComputerActionResult&) = default;
};

}  // namespace quibex
