// The side panel's persisted settings (mode, floating frame, docked width, always on top,
// opacity, push) and their JSON file "sidepanel-window.json" in the data directory, plus
// the pure geometry the panel places itself and other windows with. Pure functions and
// plain values; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/environment.h"
#include "platform/geometry.h"

namespace quibex {

enum class SidepanelMode { floating, dockedLeft, dockedRight };

/// "floating", "dockedLeft", "dockedRight".
std::string_view toText(SidepanelMode mode);
std::optional<SidepanelMode> sidepanelModeFromText(std::string_view text);
inline bool isDocked(SidepanelMode mode) { return mode != SidepanelMode::floating; }

struct SidepanelState {
  SidepanelMode mode = SidepanelMode::dockedRight;
  Rect floatingFrame{100, 100, 425, 700};
  double dockedWidth = 425;
  bool alwaysOnTop = true;
  double opacity = 1.0;
  bool pushEnabled = true;

  /// Compact JSON, keys in the order above; the frame as [[x, y], [width, height]].
  std::string encode() const;
  /// All six keys are required (a file missing one fails whole); other keys are ignored.
  static tl::expected<SidepanelState, std::string> decode(std::string_view text);
  /// The state with every value where the panel can use it: widths 320 to 10,000 and no
  /// wider than `workArea`, a floating frame 320 by 400 at least that keeps part of itself
  /// in `workArea`, opacity 0.2 to 1; a value that is not a number takes its default.
  SidepanelState withinLimits(const std::optional<Rect>& workArea) const;
  bool operator==(const SidepanelState&) const = default;
};

inline constexpr std::string_view kSidepanelStateFileName = "sidepanel-window.json";

/// The data directory: quibex_DATA_DIR, else QUIBEX_DATA_DIR (each when non-empty), else
/// `applicationSupport` + "quibex"; nullopt when none of them is known.
std::optional<std::filesystem::path> sidepanelDataDirectory(
    const EnvLookup& env, const std::optional<std::filesystem::path>& applicationSupport);

/// The panel's frame when docked in `visibleFrame` with `width`.
Rect dockedFrame(SidepanelMode mode, const Rect& visibleFrame, double width);

/// Where another window goes beside the panel.
struct SideSpacePlacement {
  Rect target;
  /// The chosen side has at least 400 pixels (tiling the browser after a mode change
  /// only happens then).
  bool roomy = false;
  /// The free width on the chosen side.
  double space = 0;
};

inline constexpr double kMinimumSideSpace = 400;

/// The larger free side of `visibleFrame` beside `panel` (left on a tie), full visible
/// height; a side narrower than 400 gets a 400-wide target that overlaps the panel.
SideSpacePlacement sideSpacePlacement(const Rect& panel, const Rect& visibleFrame);

}  // namespace quibex
