// The computer-use backends. `execute` runs one action and always answers: every failure is
// folded into the result's `error`. DesktopComputerUseBackend drives the desktop through
// platform interfaces: accessibility first for plain clicks and typing (the user's pointer
// stays put), raw synthetic input for everything else under a watch of the user's own
// input that makes the agent yield. UnavailableComputerUseBackend answers every action with
// the reason there is no desktop. Created once by the composition root; main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "computer_use/computer_action.h"
#include "computer_use/computer_use_error.h"
#include "computer_use/key_combo.h"
#include "computer_use/session_controller.h"
#include "platform/computer_desktop.h"

namespace quibex {

class ComputerUseBackend {
 public:
  virtual ~ComputerUseBackend() = default;
  /// Runs the action and calls `done` exactly once, on the main loop (possibly before
  /// returning), with the folded result.
  virtual void execute(const ComputerAction& action,
                       std::function<void(ComputerActionResult)> done) = 0;
  /// Ends every wait and key hold in progress now (keys come up) and answers them with the
  /// cancellation error: whoever asked for them is gone.
  virtual void cutShort() {}
};

class UnavailableComputerUseBackend final : public ComputerUseBackend {
 public:
  /// `reason` follows "display unavailable: " in every answer.
  explicit UnavailableComputerUseBackend(std::string reason) : reason_(std::move(reason)) {}
  void execute(const ComputerAction& action,
               std::function<void(ComputerActionResult)> done) override;

 private:
  std::string reason_;
};

/// What the backend asks of the accessibility service.
struct ComputerUseAccessibilityAccess {
  /// True when this process may use the accessibility tree (the bus answers). Empty: yes.
  std::function<bool()> isTrusted;
  /// Asks the user to allow it (shown at most once per run by the service). May be empty.
  std::function<void()> request;
};

struct ComputerScreenshot {
  std::string base64Png;
  int width = 0;
  int height = 0;
};

class DesktopComputerUseBackend final : public ComputerUseBackend {
 public:
  DesktopComputerUseBackend(MainLoop& loop, ComputerDesktop& desktop,
                            ComputerUseSessionController& session,
                            ComputerUseAccessibilityAccess access);
  DesktopComputerUseBackend(const DesktopComputerUseBackend&) = delete;
  DesktopComputerUseBackend& operator=(const DesktopComputerUseBackend&) = delete;

  void execute(const ComputerAction& action,
               std::function<void(ComputerActionResult)> done) override;

  /// The display size read when the backend was created; (0, 0) without a display.
  ScreenSize displaySize() const { return displaySize_; }
  /// The element the latest successful accessibility hit test found. Typing uses it only
  /// while it still has the keyboard focus.
  const std::optional<AccessibleElement>& lastAccessibilityTarget() const {
    return lastAccessibilityTarget_;
  }
  bool isHoldingLeftButton() const { return heldLeftButton_.has_value(); }
  void cutShort() override;

  template <typename T>
  using Done = std::function<void(tl::expected<T, ComputerUseError>)>;

  // The operations `execute` dispatches to; each answers through `done` exactly once.
  void screenshot(Done<ComputerScreenshot> done);
  ScreenPoint cursorPosition() const;
  void click(PointerButton button, int count, ComputerPoint at, Modifiers modifiers,
             Done<void> done);
  void drag(ComputerPoint from, ComputerPoint to, Modifiers modifiers, Done<void> done);
  void leftMouseDown(ComputerPoint at, Done<void> done);
  void leftMouseUp(ComputerPoint at, Done<void> done);
  void scroll(ComputerPoint at, ScrollDirection direction, std::int64_t amount, Modifiers modifiers,
              Done<void> done);
  void typeText(const std::string& text, Done<void> done);
  void key(const std::string& combination, Done<void> done);
  void holdKey(const std::string& combination, double seconds, Done<void> done);
  void wait(double seconds, Done<void> done);

 private:
  struct HeldButton {
    ComputerUseActionToken token;
    ScreenPoint originalCursor;
  };

  /// Whether the accessibility tree may be used now; asks the user to allow it (once per run
  /// through the service) when not. Raw input needs no accessibility, so a "no" only turns
  /// the accessibility path off.
  bool accessibilityUsable();
  /// Raw input may be posted: the desktop can synthesise it and the user's input watch
  /// runs (started here when it does not).
  [[nodiscard]] tl::expected<void, ComputerUseError> ensureRawInput();
  /// Runs `then` after `delay` on the main loop, or at once when `cutShort` comes first.
  void sleep(Duration delay, std::function<void(bool cutShort)> then);
  tl::expected<void, ComputerUseError> ensureInBounds(ComputerPoint at) const;
  void performAccessibilityClick(PointerButton button, int count, ScreenPoint at,
                                 Modifiers modifiers, Done<bool> done);
  void rawClick(PointerButton button, int count, ScreenPoint at, Modifiers modifiers,
                Done<void> done);
  void typeThroughAccessibility(const std::string& text, Done<bool> done);
  void rawType(const std::string& text, Done<void> done);
  /// Posts a left-button release where the pointer is, then answers with `error`.
  void releaseLeftButtonThenFail(ComputerUseError error, Done<void> done);
  /// Runs `job` on the desktop worker and hands its result to `done` on the main loop
  /// (nothing happens once the backend is gone).
  template <typename T>
  void onWorker(std::function<tl::expected<T, ComputerUseError>(DesktopWorkerContext&)> job,
                Done<T> done);

  MainLoop& loop_;
  ComputerDesktop& desktop_;
  ComputerUseSessionController& session_;
  ComputerUseAccessibilityAccess access_;
  const ScreenSize displaySize_;
  std::optional<AccessibleElement> lastAccessibilityTarget_;
  std::optional<HeldButton> heldLeftButton_;
  struct Sleeper {
    TimerHandle timer;
    std::function<void(bool cutShort)> then;
  };
  std::map<std::uint64_t, Sleeper> sleepers_;
  std::uint64_t nextSleeper_ = 0;
  WeakFactory<DesktopComputerUseBackend> weakFactory_{this};  // last member
};

}  // namespace quibex
