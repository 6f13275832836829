// Accessibility and input access on this desktop. "Trusted" means the session's
// accessibility bus (AT-SPI, org.a11y.Bus) answers; the real call that verifies it reads
// the registry's desktop root on that bus. Checks run asynchronously over D-Bus and the
// answers are cached, so the main loop never waits on a bus: each question returns the
// latest answer and starts a fresh check when that answer is older than a second. Input
// access means the X server offers XInput 2 raw events. Main loop only; needs an open
// desktop session.
#pragma once

#include <memory>

#include "base/main_loop.h"
#include "platform/desktop.h"

namespace quibex {

class AtspiAccessibilityProbe final : public AccessibilityProbe {
 public:
  explicit AtspiAccessibilityProbe(MainLoop& loop);
  ~AtspiAccessibilityProbe() override;

  bool isTrusted() override;
  /// Asks the session bus to start the accessibility bus (D-Bus activation), then answers
  /// like isTrusted.
  bool requestTrust() override;
  AccessibilityQueryResult queryFocusedApplication() override;
  bool inputMonitoringPreflight() override;
  bool requestInputMonitoring() override { return inputMonitoringPreflight(); }

  /// Starts a check now; `done` runs on the main loop once it has an answer.
  void refresh(std::function<void()> done = nullptr);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quibex
