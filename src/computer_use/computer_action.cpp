#include "computer_use/computer_action.h"

#include <utility>

namespace quibex {

namespace {

using Case = ComputerAction::Case;

constexpr std::array<std::pair<Case, std::string_view>, ComputerAction::caseCount> kNames = {{
    {Case::key, "key"},
    {Case::holdKey, "hold_key"},
    {Case::type, "type"},
    {Case::mouseMove, "mouse_move"},
    {Case::leftClick, "left_click"},
    {Case::rightClick, "right_click"},
    {Case::middleClick, "middle_click"},
    {Case::doubleClick, "double_click"},
    {Case::tripleClick, "triple_click"},
    {Case::leftClickDrag, "left_click_drag"},
    {Case::leftMouseDown, "left_mouse_down"},
    {Case::leftMouseUp, "left_mouse_up"},
    {Case::scroll, "scroll"},
    {Case::wait, "wait"},
    {Case::zoom, "zoom"},
    {Case::screenshot, "screenshot"},
    {Case::cursorPosition, "cursor_position"},
}};

constexpr std::array<std::string_view, 4> kDirections = {"up", "down", "left", "right"};

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Readers of one member; each fails with a description naming the member.
class Reader {
 public:
  explicit Reader(const Json& object) : object_(object) {}

  tl::expected<std::string, std::string> string(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return tl::unexpected("missing member " + quoted(key));
    if (!it->is_string()) return tl::unexpected("member " + quoted(key) + " is not a string");
    return it->get<std::string>();
  }
  /// Absent or null reads as nullopt; any other non-string fails.
  tl::expected<std::optional<std::string>, std::string> optionalString(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return tl::unexpected("member " + quoted(key) + " is not a string");
    return std::optional<std::string>(it->get<std::string>());
  }
  tl::expected<double, std::string> number(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return tl::unexpected("missing member " + quoted(key));
    if (!it->is_number()) return tl::unexpected("member " + quoted(key) + " is not a number");
    return it->get<double>();
  }
  tl::expected<std::int64_t, std::string> integer(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return tl::unexpected("missing member " + quoted(key));
    auto value = asInt(*it);
    if (!value) return tl::unexpected("member " + quoted(key) + " is not an integer");
    return *value;
  }
  tl::expected<std::vector<std::int64_t>, std::string> integers(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return tl::unexpected("missing member " + quoted(key));
    if (!it->is_array()) return tl::unexpected("member " + quoted(key) + " is not an array");
    std::vector<std::int64_t> out;
    out.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto value = asInt((*it)[i]);
      if (!value)
        return tl::unexpected("member " + quoted(key) + " element " + std::to_string(i) +
                              " is not an integer");
      out.push_back(*value);
    }
    return out;
  }
  /// x = element 0, y = element 1, each 0 when the array is shorter; the rest is ignored.
  tl::expected<ComputerPoint, std::string> point(std::string_view key) const {
    auto values = integers(key);
    if (!values) return tl::unexpected(values.error());
    ComputerPoint p;
    if (values->size() > 0) p.x = (*values)[0];
    if (values->size() > 1) p.y = (*values)[1];
    return p;
  }

 private:
  const Json& object_;
};

#define QUIBEX_READ(target, expr)                       \
  do {                                                  \
    auto value_ = (expr);                               \
    if (!value_) return tl::unexpected(value_.error()); \
    target = std::move(*value_);                        \
  } while (0)

bool readsOptionalModifiers(Case kind) {
  switch (kind) {
    case Case::leftClick:
    case Case::rightClick:
    case Case::middleClick:
    case Case::doubleClick:
    case Case::tripleClick:
    case Case::leftClickDrag:
    case Case::scroll:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view actionName(Case kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "";
}

std::string_view scrollDirectionName(ScrollDirection direction) {
  return kDirections[static_cast<std::size_t>(direction)];
}

tl::expected<ComputerAction, std::string> decodeComputerAction(const Json& object) {
  if (!object.is_object()) return tl::unexpected(std::string("the action is not a JSON object"));
  Reader read(object);
  std::string name;
  QUIBEX_READ(name, read.string("action"));
  ComputerAction action;
  bool found = false;
  for (const auto& [k, n] : kNames) {
    if (n == name) {
      action.kind = k;
      found = true;
      break;
    }
  }
  if (!found) return tl::unexpected("member \"action\": unknown action: " + name);

  switch (action.kind) {
    case Case::key:
    case Case::type: {
      std::string text;
      QUIBEX_READ(text, read.string("text"));
      action.text = std::move(text);
      break;
    }
    case Case::holdKey: {
      std::string text;
      QUIBEX_READ(text, read.string("text"));
      action.text = std::move(text);
      QUIBEX_READ(action.duration, read.number("duration"));
      break;
    }
    case Case::mouseMove:
    case Case::leftClick:
    case Case::rightClick:
    case Case::middleClick:
    case Case::doubleClick:
    case Case::tripleClick:
    case Case::leftMouseDown:
    case Case::leftMouseUp:
      QUIBEX_READ(action.coordinate, read.point("coordinate"));
      break;
    case Case::leftClickDrag:
      QUIBEX_READ(action.startCoordinate, read.point("start_coordinate"));
      QUIBEX_READ(action.coordinate, read.point("coordinate"));
      break;
    case Case::scroll: {
      QUIBEX_READ(action.coordinate, read.point("coordinate"));
      std::string direction;
      QUIBEX_READ(direction, read.string("scroll_direction"));
      bool known = false;
      for (std::size_t i = 0; i < kDirections.size(); ++i) {
        if (kDirections[i] == direction) {
          action.scrollDirection = static_cast<ScrollDirection>(i);
          known = true;
        }
      }
      if (!known)
        return tl::unexpected(
            "member \"scroll_direction\": cannot initialize ScrollDirection "
            "from invalid value \"" +
            direction + "\"");
      QUIBEX_READ(action.scrollAmount, read.integer("scroll_amount"));
      break;
    }
    case Case::wait:
      QUIBEX_READ(action.duration, read.number("duration"));
      break;
    case Case::zoom:
      QUIBEX_READ(action.region, read.integers("region"));
      break;
    case Case::screenshot:
    case Case::cursorPosition:
      break;
  }
  if (readsOptionalModifiers(action.kind)) QUIBEX_READ(action.text, read.optionalString("text"));
  return action;
}

tl::expected<ComputerAction, std::string> decodeComputerAction(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return tl::unexpected("the data is not valid JSON: " + parsed.error());
  return decodeComputerAction(*parsed);
}

Json encodeComputerAction(const ComputerAction& action) {
  Json out = Json::object();
  out["action"] = std::string(actionName(action.kind));
  auto point = [](const ComputerPoint& p) { return Json::array({p.x, p.y}); };
  switch (action.kind) {
    case Case::key:
    case Case::type:
      out["text"] = action.text.value_or("");
      break;
    case Case::holdKey:
      out["text"] = action.text.value_or("");
      out["duration"] = action.duration;
      break;
    case Case::mouseMove:
    case Case::leftClick:
    case Case::rightClick:
    case Case::middleClick:
    case Case::doubleClick:
    case Case::tripleClick:
    case Case::leftMouseDown:
    case Case::leftMouseUp:
      out["coordinate"] = point(action.coordinate);
      break;
    case Case::leftClickDrag:
      out["start_coordinate"] = point(action.startCoordinate);
      out["coordinate"] = point(action.coordinate);
      break;
    case Case::scroll:
      out["coordinate"] = point(action.coordinate);
      out["scroll_direction"] = std::string(scrollDirectionName(action.scrollDirection));
      out["scroll_amount"] = action.scrollAmount;
      break;
    case Case::wait:
      out["duration"] = action.duration;
      break;
    case Case::zoom:
      out["region"] = action.region;
      break;
    case Case::screenshot:
    case Case::cursorPosition:
      break;
  }
  if (readsOptionalModifiers(action.kind) && action.text) out["text"] = *action.text;
  return out;
}

}  // namespace quibex
