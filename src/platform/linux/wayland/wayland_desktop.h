// The desktop around the side panel when GTK runs on Wayland. Monitors come from GDK (a
// Wayland client sees no work area: the visible frame is the monitor's frame, and the
// panel's own exclusive zone is what keeps other windows out of its space). Other
// applications' windows can be neither listed nor moved by a Wayland client: the window
// manager here answers that plainly, and placing windows beside the panel is left to the
// compositor. Needs an open desktop session on Wayland (gtk_session.h); main loop only.
#pragma once

#include <functional>
#include <optional>

#include "platform/desktop.h"

namespace quibex {

/// The screen record of the monitor with index `monitor` of GDK's display.
std::optional<Screen> waylandMonitorScreen(int monitor);

class WaylandScreens final : public DesktopScreens {
 public:
  std::optional<Screen> mainScreen() override;
  std::vector<Screen> screens() override;
};

class WaylandWindowManager final : public WindowManager {
 public:
  std::vector<RunningApplication> runningApplications() override { return {}; }
  tl::expected<std::vector<WindowId>, std::string> windowsOf(const RunningApplication&) override;
  tl::expected<void, std::string> setWindowPosition(WindowId, const Rect&) override;
  tl::expected<void, std::string> setWindowSize(WindowId, Size) override;
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  void setActivationHandler(std::function<void(const RunningApplication&)>) override {}
};

}  // namespace quibex
