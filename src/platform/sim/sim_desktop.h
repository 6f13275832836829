// In-memory desktop for tests and headless runs: monitors, other applications' windows,
// a workspace that records what it was asked to open, a hotkey the test presses, an
// accessibility bus the test switches, dialogs the test answers, and panel
// windows that record every call. Everything is public so a test can set it up and read
// it back. Single-threaded, like the main loop it stands in for.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/panel_window.h"
#include "platform/sim/sim_alerts.h"
#include "platform/sim/sim_workspace.h"

namespace quibex {

class SimScreens final : public DesktopScreens {
 public:
  std::optional<Screen> mainScreen() override {
    if (screenList.empty()) return std::nullopt;
    return screenList.front();
  }
  std::vector<Screen> screens() override { return screenList; }
  /// The first is the main screen.
  std::vector<Screen> screenList;
};

class SimWindowManager final : public WindowManager {
 public:
  struct Window {
    WindowId id = 0;
    Rect frame;  ///< bottom-left coordinates
  };
  struct App {
    RunningApplication info;
    std::vector<Window> windows;
    std::optional<std::string> listError = std::nullopt;  ///< windowsOf fails with this
  };

  std::vector<RunningApplication> runningApplications() override;
  tl::expected<std::vector<WindowId>, std::string> windowsOf(
      const RunningApplication& app) override;
  tl::expected<void, std::string> setWindowPosition(WindowId window, const Rect& frame) override;
  tl::expected<void, std::string> setWindowSize(WindowId window, Size size) override;
  std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
  void setActivationHandler(std::function<void(const RunningApplication&)> handler) override {
    activationHandler = std::move(handler);
  }

  /// Makes `app` frontmost and reports it, as the window manager would.
  void activate(const RunningApplication& app);
  Window* window(WindowId id);

  std::vector<App> apps;
  std::optional<RunningApplication> frontmost;
  std::function<void(const RunningApplication&)> activationHandler;
  std::optional<std::string> positionError, sizeError;
  /// Every successful request, in order: "position <id> x,y" / "size <id> w,h".
  std::vector<std::string> requests;
};

class SimGlobalHotkey final : public GlobalHotkey {
 public:
  tl::expected<void, std::string> grab(std::function<void()> onPress) override {
    if (grabError) return tl::unexpected(*grabError);
    handler = std::move(onPress);
    return {};
  }
  void release() override { handler = nullptr; }
  /// A key press; true when someone was listening.
  bool press() {
    if (!handler) return false;
    handler();
    return true;
  }
  std::function<void()> handler;
  std::optional<std::string> grabError;
};

class SimAccessibilityProbe final : public AccessibilityProbe {
 public:
  bool isTrusted() override { return trusted; }
  bool requestTrust() override {
    ++trustRequests;
    if (grantOnRequest) trusted = true;
    return trusted;
  }
  AccessibilityQueryResult queryFocusedApplication() override {
    ++queries;
    return query;
  }
  bool inputMonitoringPreflight() override { return inputMonitoring; }
  bool requestInputMonitoring() override {
    ++inputMonitoringRequests;
    return inputMonitoring;
  }
  bool trusted = true;
  bool grantOnRequest = false;
  AccessibilityQueryResult query;
  bool inputMonitoring = false;
  int trustRequests = 0, queries = 0, inputMonitoringRequests = 0;
};

/// Dialogs wait for the test: each request is queued with its completion (alerts as
/// SimAlerts has them).
class SimDialogs final : public Dialogs {
 public:
  void runSaveDialog(const SaveDialogRequest& request, PanelWindow* parent,
                     PathCompletion done) override {
    saves.push_back({request, parent, std::move(done)});
  }
  void runFolderDialog(const FolderDialogRequest& request, PanelWindow* parent,
                       PathCompletion done) override {
    folders.push_back({request, parent, std::move(done)});
  }
  void runOpenDialog(const OpenDialogRequest& request,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override {
    opens.push_back({request, std::move(done)});
  }
  void runAlert(const AlertRequest& request, std::function<void(int)> done) override {
    alerts.runAlert(request, std::move(done));
  }

  template <typename R, typename C>
  struct Pending {
    R request;
    PanelWindow* parent = nullptr;
    C done;
  };
  std::deque<Pending<SaveDialogRequest, PathCompletion>> saves;
  std::deque<Pending<FolderDialogRequest, PathCompletion>> folders;
  struct OpenPending {
    OpenDialogRequest request;
    std::function<void(std::optional<std::vector<std::string>>)> done;
  };
  std::deque<OpenPending> opens;
  SimAlerts alerts;
};

class SimPanelWindow final : public PanelWindow {
 public:
  SimPanelWindow(const PanelWindowSpec& spec, PanelWindowEvents& events, DesktopScreens& screens);

  Rect frame() const override { return currentFrame; }
  void setFrame(const Rect& frame, bool animate) override;
  void setSizeLimits(Size minSize, Size maxSize) override {
    this->minSize = minSize;
    this->maxSize = maxSize;
  }
  void setDock(PanelDock edge) override { dock = edge; }
  bool isVisible() const override { return visible && !minimized && !closed; }
  void orderOut() override {
    visible = false;
    ++orderOuts;
  }
  void makeKeyAndOrderFront() override {
    visible = true;
    minimized = false;
    ++fronts;
  }
  void miniaturize() override {
    minimized = true;
    ++miniaturizes;
  }
  void setFloatingLevel(bool floating) override { floatingLevel = floating; }
  std::optional<Screen> screen() const override;
  void setTitleBarLook(const TitleBarLook& look) override { titleBar = look; }
  void close() override { closed = true; }

  /// The user drags or resizes the window: the frame changes and the events follow.
  void userMoves(const Rect& frame);
  void userResizes(const Rect& frame);
  void click(TitleBarButton button) { events_.titleBarClicked(button); }

  PanelWindowSpec spec;
  Rect currentFrame;
  Size minSize, maxSize;
  bool visible = false;
  bool minimized = false;
  bool closed = false;
  bool floatingLevel = true;
  PanelDock dock = PanelDock::none;
  bool onScreen = true;  ///< false: the window reports no screen of its own
  TitleBarLook titleBar;
  int orderOuts = 0, fronts = 0, miniaturizes = 0;
  /// (frame, animate) of every setFrame.
  std::vector<std::pair<Rect, bool>> frameChanges;

 private:
  PanelWindowEvents& events_;
  DesktopScreens& screens_;
};

class SimPanelWindowFactory final : public PanelWindowFactory {
 public:
  explicit SimPanelWindowFactory(DesktopScreens& screens) : screens_(screens) {}
  std::unique_ptr<PanelWindow> createWindow(const PanelWindowSpec& spec,
                                            PanelWindowEvents& events) override;
  /// The windows created so far (owned by whoever asked for them).
  std::vector<SimPanelWindow*> created;

 private:
  DesktopScreens& screens_;
};

}  // namespace quibex
