// The X11 side of the desktop: monitors with the window manager's work area
// (_NET_WORKAREA), other applications' windows through EWMH (_NET_CLIENT_LIST,
// _NET_WM_PID, WM_CLASS, _NET_ACTIVE_WINDOW, _NET_MOVERESIZE_WINDOW), and the panel's
// hotkey Super+Shift+P grabbed on the root window. Needs an open desktop session
// (gtk_session.h); main loop only. Rectangles cross this boundary in bottom-left
// coordinates and are flipped here, once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/main_loop.h"
#include "platform/desktop.h"

namespace quibex {

class X11Screens final : public DesktopScreens {
 public:
  std::optional<Screen> mainScreen() override;
  std::vector<Screen> screens() override;
};

/// The screen record of the monitor with index `monitor` of the default display.
std::optional<Screen> x11MonitorScreen(int monitor);

class X11WindowManager final : public WindowManager {
 public:
  explicit X11WindowManager(MainLoop& loop);
  ~X11WindowManager() override;

  std::vector<RunningApplication> runningApplications() override;
  tl::expected<std::vector<WindowId>, std::string> windowsOf(
      const RunningApplication& app) override;
  tl::expected<void, std::string> setWindowPosition(WindowId window, const Rect& frame) override;
  tl::expected<void, std::string> setWindowSize(WindowId window, Size size) override;
  std::optional<RunningApplication> frontmostApplication() override;
  void setActivationHandler(std::function<void(const RunningApplication&)> handler) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class X11GlobalHotkey final : public GlobalHotkey {
 public:
  explicit X11GlobalHotkey(MainLoop& loop);
  ~X11GlobalHotkey() override;
  tl::expected<void, std::string> grab(std::function<void()> onPress) override;
  void release() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibex
