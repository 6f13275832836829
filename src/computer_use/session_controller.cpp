#include "computer_use/session_controller.h"

namespace quibex {

ComputerUseAgentCursorOverlay::~ComputerUseAgentCursorOverlay() { hideTask_.cancel(); }

void ComputerUseAgentCursorOverlay::show(ScreenPoint point) {
  hideTask_.cancel();
  if (!window_.hasScreen()) return;
  at_ = point;
  shown_ = true;
  if (suspended_ == 0) window_.showAt(point);
  hideTask_ =
      loop_.postDelayed(hideDelay, weakFactory_.bind([](ComputerUseAgentCursorOverlay& self) {
        self.shown_ = false;
        if (self.suspended_ == 0) self.window_.hide();
      }));
}

void ComputerUseAgentCursorOverlay::suspendForCapture() {
  if (suspended_++ == 0 && shown_) window_.hide();
}

void ComputerUseAgentCursorOverlay::resumeAfterCapture() {
  if (suspended_ == 0) return;
  if (--suspended_ == 0 && shown_) window_.showAt(at_);
}

ComputerUseSessionController::ComputerUseSessionController(MainLoop& loop, UserInputWatch& watch,
                                                           CursorOverlayWindow& overlayWindow)
    : watch_(watch),
      activity_(std::make_shared<ComputerUseInputActivity>(agentEventMarker)),
      verified_(std::make_shared<std::atomic<bool>>(false)),
      overlay_(loop, overlayWindow) {}

std::optional<ScreenPoint> ComputerUseSessionController::agentCursor() const {
  std::lock_guard guard(cursorLock_);
  return agentCursor_;
}

void ComputerUseSessionController::moveAgentCursor(int x, int y) {
  {
    std::lock_guard guard(cursorLock_);
    agentCursor_ = ScreenPoint{x, y};
  }
  overlay_.show({x, y});
}

tl::expected<void, ComputerUseError> ComputerUseSessionController::ensureInputMonitoring() {
  if (activity_->isWatching()) return {};
  if (verified_->load() || watch_.isAvailable()) {
    if (startInputMonitoringOnMainThread()) return {};
    return tl::unexpected(
        ComputerUseError::permissionDenied(std::string(ComputerUseTexts::inputMonitoringBroken)));
  }
  // This desktop has no permission prompt to show; remember that we would have asked.
  hasPromptedInputMonitoring_ = true;
  return tl::unexpected(
      ComputerUseError::permissionDenied(std::string(ComputerUseTexts::inputMonitoringRequired)));
}

bool ComputerUseSessionController::startInputMonitoringOnMainThread() {
  if (activity_->isWatching()) return true;
  // The callbacks run on the watch's thread and hold only thread-safe shared state.
  auto activity = activity_;
  auto verified = verified_;
  // Set first: a watch that is disrupted at once clears it again from its own thread.
  activity_->setWatching(true);
  bool started = watch_.start(
      agentEventMarker,
      [activity, verified](std::int64_t sourceTag) {
        verified->store(true);
        activity->recordEvent(sourceTag);
      },
      // Missed events count as the user's: a raw action in progress yields, and nothing raw
      // is posted until the watch runs again.
      [activity] {
        activity->setWatching(false);
        activity->recordEvent(agentEventMarker + 1);
      });
  if (!started) activity_->setWatching(false);
  return started;
}

}  // namespace quibex
