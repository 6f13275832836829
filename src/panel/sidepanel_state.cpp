#include "panel/sidepanel_state.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace quibex {

std::string_view toText(SidepanelMode mode) {
  switch (mode) {
    case SidepanelMode::floating:
      return "floating";
    case SidepanelMode::dockedLeft:
      return "dockedLeft";
    case SidepanelMode::dockedRight:
      return "dockedRight";
  }
  return "dockedRight";
}

std::optional<SidepanelMode> sidepanelModeFromText(std::string_view text) {
  for (auto mode : {SidepanelMode::floating, SidepanelMode::dockedLeft, SidepanelMode::dockedRight})
    if (toText(mode) == text) return mode;
  return std::nullopt;
}

std::string SidepanelState::encode() const {
  nlohmann::ordered_json j;
  j["mode"] = std::string(toText(mode));
  j["floatingFrame"] = {{floatingFrame.x, floatingFrame.y},
                        {floatingFrame.width, floatingFrame.height}};
  j["dockedWidth"] = dockedWidth;
  j["alwaysOnTop"] = alwaysOnTop;
  j["opacity"] = opacity;
  j["pushEnabled"] = pushEnabled;
  return j.dump();
}

namespace {

tl::expected<double, std::string> number(const Json& j, const char* what) {
  if (!j.is_number()) return tl::unexpected(std::string(what) + " is not a number");
  return j.get<double>();
}

tl::expected<std::pair<double, double>, std::string> numberPair(const Json& j, const char* what) {
  if (!j.is_array() || j.size() != 2) return tl::unexpected(std::string(what) + " is not a pair");
  auto a = number(j[0], what);
  auto b = number(j[1], what);
  if (!a) return tl::unexpected(a.error());
  if (!b) return tl::unexpected(b.error());
  return std::pair{*a, *b};
}

}  // namespace

tl::expected<SidepanelState, std::string> SidepanelState::decode(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return tl::unexpected(std::string("not a JSON object"));
  for (const char* key :
       {"mode", "floatingFrame", "dockedWidth", "alwaysOnTop", "opacity", "pushEnabled"})
    if (!j.contains(key)) return tl::unexpected(std::string("missing key \"") + key + "\"");

  SidepanelState s;
  auto mode = getString(j, "mode");
  if (!mode) return tl::unexpected(std::string("mode is not a text"));
  auto m = sidepanelModeFromText(*mode);
  if (!m) return tl::unexpected("unknown mode \"" + *mode + "\"");
  s.mode = *m;

  const Json& frame = j["floatingFrame"];
  if (!frame.is_array() || frame.size() != 2)
    return tl::unexpected(std::string("floatingFrame is not [[x, y], [width, height]]"));
  auto origin = numberPair(frame[0], "floatingFrame origin");
  if (!origin) return tl::unexpected(origin.error());
  auto size = numberPair(frame[1], "floatingFrame size");
  if (!size) return tl::unexpected(size.error());
  s.floatingFrame = {origin->first, origin->second, size->first, size->second};

  auto width = number(j["dockedWidth"], "dockedWidth");
  if (!width) return tl::unexpected(width.error());
  s.dockedWidth = *width;
  auto top = getBool(j, "alwaysOnTop");
  if (!top) return tl::unexpected(std::string("alwaysOnTop is not a boolean"));
  s.alwaysOnTop = *top;
  auto opacity = number(j["opacity"], "opacity");
  if (!opacity) return tl::unexpected(opacity.error());
  s.opacity = *opacity;
  auto push = getBool(j, "pushEnabled");
  if (!push) return tl::unexpected(std::string("pushEnabled is not a boolean"));
  s.pushEnabled = *push;
  return s;
}

SidepanelState SidepanelState::withinLimits(const std::optional<Rect>& workArea) const {
  const SidepanelState defaults;
  auto finite = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
  SidepanelState s = *this;
  double widest = workArea ? std::clamp(workArea->width, 320.0, 10000.0) : 10000.0;
  double tallest = workArea ? std::clamp(workArea->height, 400.0, 10000.0) : 10000.0;
  s.dockedWidth = std::clamp(finite(dockedWidth, defaults.dockedWidth), 320.0, widest);
  Rect f = floatingFrame;
  f.width = std::clamp(finite(f.width, defaults.floatingFrame.width), 320.0, widest);
  f.height = std::clamp(finite(f.height, defaults.floatingFrame.height), 400.0, tallest);
  f.x = finite(f.x, defaults.floatingFrame.x);
  f.y = finite(f.y, defaults.floatingFrame.y);
  if (workArea) {
    // At least the whole frame fits; a frame off the work area comes back onto it.
    f.x = std::clamp(f.x, workArea->x, workArea->x + workArea->width - f.width);
    f.y = std::clamp(f.y, workArea->y, workArea->y + workArea->height - f.height);
  }
  s.floatingFrame = f;
  s.opacity = std::clamp(finite(opacity, defaults.opacity), 0.2, 1.0);
  return s;
}

std::optional<std::filesystem::path> sidepanelDataDirectory(
    const EnvLookup& env, const std::optional<std::filesystem::path>& applicationSupport) {
  for (const char* name : {"quibex_DATA_DIR", "QUIBEX_DATA_DIR"}) {
    auto v = env(name);
    if (v && !v->empty()) return std::filesystem::path(*v);
  }
  if (!applicationSupport) return std::nullopt;
  return *applicationSupport / "quibex";
}

Rect dockedFrame(SidepanelMode mode, const Rect& v, double width) {
  double x = mode == SidepanelMode::dockedLeft ? v.minX() : v.minX() + v.width - width;
  return {x, v.minY(), width, v.height};
}

SideSpacePlacement sideSpacePlacement(const Rect& p, const Rect& v) {
  double left = p.minX() - v.minX();
  double right = v.maxX() - p.maxX();
  SideSpacePlacement out;
  out.target.y = v.minY();
  out.target.height = v.height;
  if (left >= kMinimumSideSpace && left >= right) {
    out.roomy = true;
    out.space = left;
    out.target.x = v.minX();
    out.target.width = left;
  } else if (right >= kMinimumSideSpace) {
    out.roomy = true;
    out.space = right;
    out.target.x = p.maxX();
    out.target.width = right;
  } else if (left >= right) {
    out.space = left;
    out.target.x = v.minX();
    out.target.width = std::max(left, kMinimumSideSpace);
  } else {
    out.space = right;
    out.target.width = std::max(right, kMinimumSideSpace);
    out.target.x = std::max(p.maxX(), v.maxX() - kMinimumSideSpace);
  }
  return out;
}

}  // namespace quibex
