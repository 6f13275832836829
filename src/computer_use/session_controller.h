// The computer-use session: the watch over the user's own input (started at the first
// raw-input action, and started again at the next one when it lost its display
// connection), the input-activity counter it
// feeds, the agent cursor position, and the agent cursor overlay that shows it (hidden
// 1.5 seconds after the last pointer action, taken off the screen for captures). One per
// process, created by the composition root; main loop only, except that the input watch
// calls handleInputEvent from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "computer_use/computer_use_error.h"
#include "computer_use/input_activity.h"
#include "platform/computer_desktop.h"

namespace quibex {

/// Shows the agent cursor and hides it again `hideDelay` after the last `show`.
class ComputerUseAgentCursorOverlay {
 public:
  static constexpr std::chrono::milliseconds hideDelay{1500};

  ComputerUseAgentCursorOverlay(MainLoop& loop, CursorOverlayWindow& window)
      : loop_(loop), window_(window) {}
  ~ComputerUseAgentCursorOverlay();

  /// Shows the cursor centred on the point and (re)starts the hide timer.
  void show(ScreenPoint point);
  /// Takes the cursor off the screen for a capture; `resumeAfterCapture` puts it back if
  /// its time has not run out meanwhile. Calls nest.
  void suspendForCapture();
  void resumeAfterCapture();
  bool isShown() const { return shown_; }

 private:
  MainLoop& loop_;
  CursorOverlayWindow& window_;
  TimerHandle hideTask_;
  bool shown_ = false;
  int suspended_ = 0;
  ScreenPoint at_;
  WeakFactory<ComputerUseAgentCursorOverlay> weakFactory_{this};  // last member
};

class ComputerUseSessionController {
 public:
  /// Any fixed non-zero value: the tag of the agent's own synthetic events.
  static constexpr std::int64_t agentEventMarker = 0x5155494245584355;  // "QUIBEXCU"

  ComputerUseSessionController(MainLoop& loop, UserInputWatch& watch,
                               CursorOverlayWindow& overlayWindow);
  ComputerUseSessionController(const ComputerUseSessionController&) = delete;
  ComputerUseSessionController& operator=(const ComputerUseSessionController&) = delete;

  /// Shared so that jobs on the desktop worker can keep it while they run.
  const std::shared_ptr<ComputerUseInputActivity>& inputActivity() const { return activity_; }
  /// The last point the agent pointed at; absent until the first pointer action.
  std::optional<ScreenPoint> agentCursor() const;
  /// Stores the point and shows the overlay there.
  void moveAgentCursor(int x, int y);
  /// Starts the input watch if it does not run (never started, or disrupted since); the
  /// Input Monitoring errors when it cannot run.
  [[nodiscard]] tl::expected<void, ComputerUseError> ensureInputMonitoring();
  /// Starts the watch; true when it runs (also when it already did).
  bool startInputMonitoringOnMainThread();
  bool isMonitoring() const { return activity_->isWatching(); }
  /// Some watch event has arrived, which proves the watch works.
  bool inputMonitoringVerified() const { return verified_->load(); }
  ComputerUseAgentCursorOverlay& overlay() { return overlay_; }

 private:
  UserInputWatch& watch_;
  std::shared_ptr<ComputerUseInputActivity> activity_;
  std::shared_ptr<std::atomic<bool>> verified_;
  mutable std::mutex cursorLock_;
  std::optional<ScreenPoint> agentCursor_;
  bool hasPromptedInputMonitoring_ = false;
  ComputerUseAgentCursorOverlay overlay_;
};

}  // namespace quibex
