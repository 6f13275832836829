#include "computer_use/backend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "computer_use/interaction_policy.h"
#include "computer_use/png_encoder.h"

namespace quibex {

namespace {

// A raw-input sequence inside a worker job: stops with RawFailure at the first failed event
// or as soon as the user has acted since the token, and remembers what it holds down so
// that nothing stays pressed.
struct RawFailure {
  ComputerUseError error;
};

class RawInputRun {
 public:
  RawInputRun(DesktopWorkerContext& context, const ComputerUseInputActivity& activity,
              ComputerUseActionToken token)
      : input_(context.input), stopping_(context.stopping), activity_(activity), token_(token) {}
  RawInputRun(DesktopWorkerContext& context, const ComputerUseInputActivity& activity)
      : RawInputRun(context, activity, activity.beginAction()) {}
  ~RawInputRun() {
    releaseHeld();
    endTyping();
  }

  ComputerUseActionToken token() const { return token_; }
  bool userInterrupted() const { return activity_.wasInterrupted(token_); }

  void check() const {
    if (userInterrupted())
      throw RawFailure{ComputerUseError::interrupted(std::string(ComputerUseTexts::userTakeover))};
    // Nothing is posted while the user's input cannot be seen.
    if (!activity_.isWatching())
      throw RawFailure{
          ComputerUseError::permissionDenied(std::string(ComputerUseTexts::inputMonitoringBroken))};
    if (stopping_.load())
      throw RawFailure{ComputerUseError::backend("computer use is shutting down")};
  }
  /// Refuses points where one of the host's own windows is on top.
  void refuseHostWindow(ScreenPoint at) const {
    if (input_.isHostWindowAt(at))
      throw RawFailure{ComputerUseError::backend(std::string(ComputerUseTexts::ownWindow))};
  }
  void move(ScreenPoint to, std::string_view failure = ComputerUseTexts::mouseEventFailed) {
    refuseHostWindow(to);
    moved_ = true;
    post(input_.movePointer(to), failure);
  }
  void button(PointerButton b, bool press,
              std::string_view failure = ComputerUseTexts::mouseEventFailed) {
    post(input_.button(b, press), failure);
    auto it = std::find(heldButtons_.begin(), heldButtons_.end(), b);
    if (press && it == heldButtons_.end()) heldButtons_.push_back(b);
    if (!press && it != heldButtons_.end()) heldButtons_.erase(it);
  }
  void key(std::uint32_t keysym, bool press,
           std::string_view failure = ComputerUseTexts::keyboardEventFailed) {
    post(input_.key(keysym, press), failure);
    auto it = std::find(heldKeys_.begin(), heldKeys_.end(), keysym);
    if (press && it == heldKeys_.end()) heldKeys_.push_back(keysym);
    if (!press && it != heldKeys_.end()) heldKeys_.erase(it);
  }
  void pressModifiers(const Modifiers& modifiers,
                      std::string_view failure = ComputerUseTexts::keyboardEventFailed) {
    for (auto sym : modifiers.keysyms()) key(sym, true, failure);
  }
  void typeKeysym(std::uint32_t keysym) {
    post(input_.typeKeysym(keysym), ComputerUseTexts::keyboardEventFailed);
  }
  void beginTyping(const std::vector<std::uint32_t>& keysyms) {
    post(input_.beginTyping(keysyms), ComputerUseTexts::keyboardEventFailed);
    typing_ = true;
  }
  void endTyping() {
    if (typing_) input_.endTyping();
    typing_ = false;
  }
  /// Releases every key and button this run still holds, newest first; never fails.
  void releaseHeld() {
    for (auto it = heldKeys_.rbegin(); it != heldKeys_.rend(); ++it) (void)input_.key(*it, false);
    heldKeys_.clear();
    for (auto it = heldButtons_.rbegin(); it != heldButtons_.rend(); ++it)
      (void)input_.button(*it, false);
    heldButtons_.clear();
  }
  /// Leaves what is held down pressed after the run (a mouse-down or key hold that is meant
  /// to last beyond this job).
  void keepHeld() {
    heldKeys_.clear();
    heldButtons_.clear();
  }
  /// Puts the real pointer back unless the user has taken over; never fails.
  void restorePointer(ScreenPoint original) {
    if (moved_ && !userInterrupted()) (void)input_.movePointer(original);
  }

 private:
  static void post(const tl::expected<void, std::string>& posted, std::string_view failure) {
    if (!posted)
      throw RawFailure{ComputerUseError::backend(std::string(failure) + ": " + posted.error())};
  }

  SyntheticInput& input_;
  const std::atomic<bool>& stopping_;
  const ComputerUseInputActivity& activity_;
  ComputerUseActionToken token_;
  std::vector<std::uint32_t> heldKeys_;
  std::vector<PointerButton> heldButtons_;
  bool typing_ = false;
  bool moved_ = false;
};

tl::expected<ScreenPoint, ComputerUseError> realCursorPosition(DesktopWorkerContext& context) {
  auto position = context.input.pointerPosition();
  if (!position)
    return tl::unexpected(ComputerUseError::backend(
        std::string(ComputerUseTexts::mouseEventFailed) + ": " + position.error()));
  return *position;
}

/// The worker's half of one action of the agent's input: `body` sends the events through
/// a RawInputRun; a RawFailure it throws (the user took over, input watching broke, an
/// event failed) becomes the answer. Whatever the outcome, held buttons and keys come up
/// again, and with `restoresPointer` the user's pointer goes back where it was (unless the
/// user has moved it since).
template <typename Body>
auto guardedInput(std::shared_ptr<ComputerUseInputActivity> activity, bool restoresPointer,
                  Body body) {
  return [activity = std::move(activity), restoresPointer, body = std::move(body)](
             DesktopWorkerContext& context) -> tl::expected<void, ComputerUseError> {
    std::optional<ScreenPoint> original;
    if (restoresPointer) {
      auto position = realCursorPosition(context);
      if (!position) return tl::unexpected(position.error());
      original = *position;
    }
    RawInputRun raw(context, *activity);
    tl::expected<void, ComputerUseError> result;
    try {
      body(raw);
    } catch (const RawFailure& failure) {
      result = tl::unexpected(failure.error);
    }
    raw.releaseHeld();
    if (original) raw.restorePointer(*original);
    return result;
  };
}

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

ScreenPoint toScreen(ComputerPoint p) { return {clampToInt(p.x), clampToInt(p.y)}; }

ComputerActionResult folded(const tl::expected<void, ComputerUseError>& r) {
  return r ? ComputerActionResult::success("ok") : ComputerActionResult::failure(r.error().text());
}

PointerButton wheelButton(ScrollDirection direction) {
  switch (direction) {
    case ScrollDirection::up:
      return PointerButton::wheelUp;
    case ScrollDirection::down:
      return PointerButton::wheelDown;
    case ScrollDirection::left:
      return PointerButton::wheelLeft;
    case ScrollDirection::right:
      return PointerButton::wheelRight;
  }
  return PointerButton::wheelDown;
}

}  // namespace

void UnavailableComputerUseBackend::execute(const ComputerAction&,
                                            std::function<void(ComputerActionResult)> done) {
  done(ComputerActionResult::failure(ComputerUseError::displayUnavailable(reason_).text()));
}

DesktopComputerUseBackend::DesktopComputerUseBackend(MainLoop& loop, ComputerDesktop& desktop,
                                                     ComputerUseSessionController& session,
                                                     ComputerUseAccessibilityAccess access)
    : loop_(loop),
      desktop_(desktop),
      session_(session),
      access_(std::move(access)),
      displaySize_(desktop.displaySize()) {}

template <typename T>
void DesktopComputerUseBackend::onWorker(
    std::function<tl::expected<T, ComputerUseError>(DesktopWorkerContext&)> job, Done<T> done) {
  auto then = weakFactory_.bind(
      [done = std::move(done)](DesktopComputerUseBackend&, tl::expected<T, ComputerUseError>& r) {
        done(std::move(r));
      });
  desktop_.run([job = std::move(job), loop = &loop_, then](DesktopWorkerContext& context) mutable {
    tl::expected<T, ComputerUseError> result = job(context);
    loop->post([then, result = std::move(result)]() mutable { then(result); });
  });
}

void DesktopComputerUseBackend::execute(const ComputerAction& action,
                                        std::function<void(ComputerActionResult)> done) {
  using Case = ComputerAction::Case;
  auto ok = [done](tl::expected<void, ComputerUseError> r) { done(folded(r)); };
  const Modifiers modifiers = Modifiers::from(action.text);
  switch (action.kind) {
    case Case::screenshot:
      return screenshot([done](tl::expected<ComputerScreenshot, ComputerUseError> r) {
        if (!r) return done(ComputerActionResult::failure(r.error().text()));
        ComputerActionResult result;
        result.base64Image = std::move(r->base64Png);
        result.width = r->width;
        result.height = r->height;
        done(std::move(result));
      });
    case Case::cursorPosition: {
      ScreenPoint p = cursorPosition();
      return done(ComputerActionResult::success("(" + std::to_string(p.x) + "," +
                                                std::to_string(p.y) + ")"));
    }
    case Case::key:
      return key(action.text.value_or(""), ok);
    case Case::holdKey:
      return holdKey(action.text.value_or(""), action.duration, ok);
    case Case::type:
      return typeText(action.text.value_or(""), ok);
    case Case::mouseMove: {
      auto inBounds = ensureInBounds(action.coordinate);
      if (inBounds) {
        ScreenPoint p = toScreen(action.coordinate);
        session_.moveAgentCursor(p.x, p.y);
      }
      return ok(inBounds);
    }
    case Case::leftClick:
      return click(PointerButton::left, 1, action.coordinate, modifiers, ok);
    case Case::rightClick:
      return click(PointerButton::right, 1, action.coordinate, modifiers, ok);
    case Case::middleClick:
      return click(PointerButton::middle, 1, action.coordinate, modifiers, ok);
    case Case::doubleClick:
      return click(PointerButton::left, 2, action.coordinate, modifiers, ok);
    case Case::tripleClick:
      return click(PointerButton::left, 3, action.coordinate, modifiers, ok);
    case Case::leftClickDrag:
      return drag(action.startCoordinate, action.coordinate, modifiers, ok);
    case Case::leftMouseDown:
      return leftMouseDown(action.coordinate, ok);
    case Case::leftMouseUp:
      return leftMouseUp(action.coordinate, ok);
    case Case::scroll:
      return scroll(action.coordinate, action.scrollDirection, action.scrollAmount, modifiers, ok);
    case Case::wait:
      return wait(action.duration, ok);
    case Case::zoom:
      return ok(tl::unexpected(ComputerUseError::unsupported("zoom")));
  }
}

tl::expected<void, ComputerUseError> DesktopComputerUseBackend::ensureRawInput() {
  if (std::string reason = desktop_.rawInputUnavailable(); !reason.empty())
    return tl::unexpected(ComputerUseError::unsupported(std::move(reason)));
  return session_.ensureInputMonitoring();
}

bool DesktopComputerUseBackend::accessibilityUsable() {
  if (!access_.isTrusted || access_.isTrusted()) return true;
  if (access_.request) access_.request();
  return false;
}

tl::expected<void, ComputerUseError> DesktopComputerUseBackend::ensureInBounds(
    ComputerPoint at) const {
  if (displaySize_.width < 1 || displaySize_.height < 1) return {};
  if (at.x >= 0 && at.x < displaySize_.width && at.y >= 0 && at.y < displaySize_.height) return {};
  return tl::unexpected(
      ComputerUseError::outOfBounds(at.x, at.y, displaySize_.width, displaySize_.height));
}

ScreenPoint DesktopComputerUseBackend::cursorPosition() const {
  if (auto cursor = session_.agentCursor()) return *cursor;
  return {displaySize_.width / 2, displaySize_.height / 2};
}

void DesktopComputerUseBackend::screenshot(Done<ComputerScreenshot> done) {
  ScreenSize size{std::max(1, displaySize_.width), std::max(1, displaySize_.height)};
  // The agent cursor is taken off the screen so the frame never shows it.
  session_.overlay().suspendForCapture();
  onWorker<ComputerScreenshot>(
      [size](DesktopWorkerContext& context) -> tl::expected<ComputerScreenshot, ComputerUseError> {
        auto frame = context.capture.capture(size);
        if (!frame) return tl::unexpected(ComputerUseError::backend(frame.error()));
        auto png = encodePng(*frame);
        if (!png)
          return tl::unexpected(
              ComputerUseError::backend(std::string(ComputerUseTexts::pngFailed)));
        return ComputerScreenshot{base64Encode(*png), frame->width, frame->height};
      },
      [this, done = std::move(done)](tl::expected<ComputerScreenshot, ComputerUseError> r) {
        session_.overlay().resumeAfterCapture();
        done(std::move(r));
      });
}

void DesktopComputerUseBackend::click(PointerButton button, int count, ComputerPoint at,
                                      Modifiers modifiers, Done<void> done) {
  if (auto inBounds = ensureInBounds(at); !inBounds) return done(inBounds);
  ScreenPoint point = toScreen(at);
  session_.moveAgentCursor(point.x, point.y);
  if (!accessibilityUsable()) return rawClick(button, count, point, modifiers, std::move(done));
  performAccessibilityClick(
      button, count, point, modifiers,
      [this, button, count, point, modifiers, done](tl::expected<bool, ComputerUseError> r) {
        if (!r) return done(tl::unexpected(r.error()));
        if (*r) return done({});
        rawClick(button, count, point, modifiers, done);
      });
}

void DesktopComputerUseBackend::performAccessibilityClick(PointerButton button, int count,
                                                          ScreenPoint at, Modifiers modifiers,
                                                          Done<bool> done) {
  ComputerUsePointerAction action;
  if (button == PointerButton::middle) return done(false);
  if (button == PointerButton::right) {
    action = ComputerUsePointerAction::secondaryClick;
  } else {
    action = count == 1   ? ComputerUsePointerAction::primaryClick
             : count == 2 ? ComputerUsePointerAction::doubleClick
                          : ComputerUsePointerAction::tripleClick;
  }
  auto path = ComputerUseInteractionPolicy::preferredPath(action, modifiers.any());
  if (path == ComputerUseExecutionPath::hidFallback) return done(false);
  AccessibleAction which = path == ComputerUseExecutionPath::accessibilityPress
                               ? AccessibleAction::press
                               : AccessibleAction::showMenu;

  struct Outcome {
    std::optional<AccessibleElement> element;
    tl::expected<bool, ComputerUseError> performed;
  };
  onWorker<Outcome>(
      [at, which](DesktopWorkerContext& context) -> tl::expected<Outcome, ComputerUseError> {
        if (context.input.isHostWindowAt(at))
          return tl::unexpected(
              ComputerUseError::backend(std::string(ComputerUseTexts::ownWindow)));
        auto hit = context.accessibility.elementAtPoint(at);
        if (!hit)
          return tl::unexpected(ComputerUseError::backend(
              std::string(ComputerUseTexts::hitTestFailed) + hit.error()));
        if (!*hit) return Outcome{std::nullopt, false};
        auto performed = context.accessibility.performAction(**hit, which);
        if (!performed)
          return Outcome{**hit,
                         tl::unexpected(ComputerUseError::backend(
                             std::string(ComputerUseTexts::actionFailed) + performed.error()))};
        return Outcome{**hit, *performed};
      },
      [this, done = std::move(done)](tl::expected<Outcome, ComputerUseError> r) {
        if (!r) return done(tl::unexpected(r.error()));
        if (r->element) lastAccessibilityTarget_ = r->element;
        done(r->performed);
      });
}

void DesktopComputerUseBackend::rawClick(PointerButton button, int count, ScreenPoint at,
                                         Modifiers modifiers, Done<void> done) {
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  auto job = guardedInput(activity, /*restoresPointer=*/true, [=](RawInputRun& raw) {
    for (int n = 1; n <= count; ++n) {
      raw.check();
      if (n == 1) {
        raw.move(at);
        raw.pressModifiers(modifiers, ComputerUseTexts::mouseEventFailed);
      }
      raw.button(button, true);
      raw.button(button, false);
    }
    raw.check();
  });
  onWorker<void>(std::move(job), std::move(done));
}

void DesktopComputerUseBackend::drag(ComputerPoint from, ComputerPoint to, Modifiers modifiers,
                                     Done<void> done) {
  if (auto inBounds = ensureInBounds(from); !inBounds) return done(inBounds);
  if (auto inBounds = ensureInBounds(to); !inBounds) return done(inBounds);
  ScreenPoint start = toScreen(from), end = toScreen(to);
  session_.moveAgentCursor(end.x, end.y);
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  auto job = guardedInput(activity, /*restoresPointer=*/true, [=](RawInputRun& raw) {
    raw.check();
    raw.refuseHostWindow(end);
    raw.move(start);
    raw.pressModifiers(modifiers, ComputerUseTexts::mouseEventFailed);
    raw.button(PointerButton::left, true);
    raw.check();
    raw.move(end);
    raw.check();
    raw.button(PointerButton::left, false);
    raw.check();
  });
  onWorker<void>(std::move(job), std::move(done));
}

void DesktopComputerUseBackend::leftMouseDown(ComputerPoint at, Done<void> done) {
  if (auto inBounds = ensureInBounds(at); !inBounds) return done(inBounds);
  if (heldLeftButton_)
    return done(tl::unexpected(
        ComputerUseError::backend(std::string(ComputerUseTexts::buttonAlreadyHeld))));
  ScreenPoint point = toScreen(at);
  session_.moveAgentCursor(point.x, point.y);
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  onWorker<HeldButton>(
      [=](DesktopWorkerContext& context) -> tl::expected<HeldButton, ComputerUseError> {
        if (context.input.isHostWindowAt(point))
          return tl::unexpected(
              ComputerUseError::backend(std::string(ComputerUseTexts::ownWindow)));
        auto original = realCursorPosition(context);
        if (!original) return tl::unexpected(original.error());
        RawInputRun raw(context, *activity);
        try {
          raw.check();
          raw.move(point);
          raw.button(PointerButton::left, true);
          raw.check();
        } catch (const RawFailure& failure) {
          (void)context.input.button(PointerButton::left, false);
          raw.keepHeld();
          return tl::unexpected(failure.error);
        }
        raw.keepHeld();
        return HeldButton{raw.token(), *original};
      },
      [this, done = std::move(done)](tl::expected<HeldButton, ComputerUseError> r) {
        if (!r) {
          heldLeftButton_.reset();
          return done(tl::unexpected(r.error()));
        }
        heldLeftButton_ = *r;
        done({});
      });
}

void DesktopComputerUseBackend::releaseLeftButtonThenFail(ComputerUseError error, Done<void> done) {
  onWorker<void>(
      [error](DesktopWorkerContext& context) -> tl::expected<void, ComputerUseError> {
        (void)context.input.button(PointerButton::left, false);
        return tl::unexpected(error);
      },
      std::move(done));
}

void DesktopComputerUseBackend::leftMouseUp(ComputerPoint at, Done<void> done) {
  std::optional<HeldButton> held = std::exchange(heldLeftButton_, std::nullopt);
  if (auto inBounds = ensureInBounds(at); !inBounds)
    return releaseLeftButtonThenFail(inBounds.error(), std::move(done));
  ScreenPoint point = toScreen(at);
  session_.moveAgentCursor(point.x, point.y);
  if (!held) {
    if (auto monitoring = ensureRawInput(); !monitoring)
      return releaseLeftButtonThenFail(monitoring.error(), std::move(done));
  }
  auto activity = session_.inputActivity();
  onWorker<void>(
      [=](DesktopWorkerContext& context) -> tl::expected<void, ComputerUseError> {
        ScreenPoint original;
        ComputerUseActionToken token;
        if (held) {
          original = held->originalCursor;
          token = held->token;
        } else {
          auto position = realCursorPosition(context);
          if (!position) {
            (void)context.input.button(PointerButton::left, false);
            return tl::unexpected(position.error());
          }
          original = *position;
          token = activity->beginAction();
        }
        RawInputRun raw(context, *activity, token);
        tl::expected<void, ComputerUseError> result;
        try {
          raw.check();
          raw.move(point);
          raw.button(PointerButton::left, false);
          raw.check();
        } catch (const RawFailure& failure) {
          (void)context.input.button(PointerButton::left, false);
          result = tl::unexpected(failure.error);
        }
        raw.restorePointer(original);
        return result;
      },
      std::move(done));
}

void DesktopComputerUseBackend::scroll(ComputerPoint at, ScrollDirection direction,
                                       std::int64_t amount, Modifiers modifiers, Done<void> done) {
  if (auto inBounds = ensureInBounds(at); !inBounds) return done(inBounds);
  ScreenPoint point = toScreen(at);
  session_.moveAgentCursor(point.x, point.y);
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  const std::int32_t units = computerUseScrollUnits(amount);
  const PointerButton wheel = wheelButton(direction);
  auto job = guardedInput(activity, /*restoresPointer=*/true, [=](RawInputRun& raw) {
    raw.check();
    // Wheel events go to the window under the pointer, so the pointer
    // visits the point and comes back afterwards.
    raw.move(point, ComputerUseTexts::scrollEventFailed);
    raw.pressModifiers(modifiers, ComputerUseTexts::scrollEventFailed);
    for (std::int32_t i = 0; i < units; ++i) {
      if (i > 0 && i % 64 == 0) raw.check();
      raw.button(wheel, true, ComputerUseTexts::scrollEventFailed);
      raw.button(wheel, false, ComputerUseTexts::scrollEventFailed);
    }
    raw.check();
  });
  onWorker<void>(std::move(job), std::move(done));
}

void DesktopComputerUseBackend::typeText(const std::string& text, Done<void> done) {
  // Line breaks, tabs and the like are keys (Return, Tab), never characters put into a
  // field, so such text is typed as keys.
  bool hasControl = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (hasControl || !accessibilityUsable()) return rawType(text, std::move(done));
  typeThroughAccessibility(text, [this, text, done](tl::expected<bool, ComputerUseError> r) {
    if (!r) return done(tl::unexpected(r.error()));
    if (*r) return done({});
    rawType(text, done);
  });
}

void DesktopComputerUseBackend::typeThroughAccessibility(const std::string& text, Done<bool> done) {
  if (!lastAccessibilityTarget_) return done(false);
  AccessibleElement target = *lastAccessibilityTarget_;
  onWorker<bool>(
      [target, text](DesktopWorkerContext& context) -> tl::expected<bool, ComputerUseError> {
        // Only while it still has the focus: the user may have moved on to another field.
        if (!context.accessibility.canInsertText(target)) return false;
        auto inserted = context.accessibility.insertText(target, text);
        if (!inserted)
          return tl::unexpected(ComputerUseError::backend(
              std::string(ComputerUseTexts::insertionFailed) + inserted.error()));
        return *inserted;
      },
      std::move(done));
}

void DesktopComputerUseBackend::rawType(const std::string& text, Done<void> done) {
  auto keysyms = ComputerUseHelpers::keysymsForText(text);
  if (!keysyms)
    return done(tl::unexpected(ComputerUseError::backend(
        std::string(ComputerUseTexts::keyboardEventFailed) + ": " + keysyms.error())));
  if (keysyms->empty()) return done({});
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  auto job = guardedInput(activity, /*restoresPointer=*/false,
                          [keysyms = std::move(*keysyms)](RawInputRun& raw) {
                            raw.check();
                            raw.beginTyping(keysyms);
                            for (auto sym : keysyms) {
                              raw.check();
                              raw.typeKeysym(sym);
                            }
                            raw.endTyping();
                            raw.check();
                          });
  onWorker<void>(std::move(job), std::move(done));
}

void DesktopComputerUseBackend::key(const std::string& combination, Done<void> done) {
  auto combo = ComputerUseHelpers::parseKeyCombo(combination);
  if (!combo)
    return done(tl::unexpected(ComputerUseError::backend(
        std::string(ComputerUseTexts::unrecognizedKeyCombo) + combination)));
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  auto job = guardedInput(activity, /*restoresPointer=*/false, [combo = *combo](RawInputRun& raw) {
    raw.check();
    raw.pressModifiers(combo.modifiers);
    raw.key(combo.keysym, true);
    raw.key(combo.keysym, false);
    raw.releaseHeld();
    raw.check();
  });
  onWorker<void>(std::move(job), std::move(done));
}

void DesktopComputerUseBackend::holdKey(const std::string& combination, double seconds,
                                        Done<void> done) {
  auto parsed = ComputerUseHelpers::parseKeyCombo(combination);
  if (!parsed)
    return done(tl::unexpected(ComputerUseError::backend(
        std::string(ComputerUseTexts::unrecognizedKeyCombo) + combination)));
  if (auto monitoring = ensureRawInput(); !monitoring) return done(monitoring);
  auto activity = session_.inputActivity();
  const ParsedKeyCombo combo = *parsed;
  const auto hold = std::chrono::nanoseconds(computerUseNanoseconds(seconds));
  // The keys go down on the worker, stay down for the hold (a timer on the main loop, so
  // nothing blocks) and always come up again on the worker.
  onWorker<ComputerUseActionToken>(
      [activity, combo](
          DesktopWorkerContext& context) -> tl::expected<ComputerUseActionToken, ComputerUseError> {
        RawInputRun raw(context, *activity);
        try {
          raw.check();
          raw.pressModifiers(combo.modifiers);
          raw.key(combo.keysym, true);
        } catch (const RawFailure& failure) {
          return tl::unexpected(failure.error);
        }
        // Held on purpose until the release job below.
        raw.keepHeld();
        return raw.token();
      },
      [this, activity, combo, hold,
       done](tl::expected<ComputerUseActionToken, ComputerUseError> pressed) mutable {
        if (!pressed) return done(tl::unexpected(pressed.error()));
        ComputerUseActionToken token = *pressed;
        sleep(std::chrono::duration_cast<Duration>(hold), [this, activity, combo, token,
                                                           done](bool cutShort) {
          onWorker<void>(
              [activity, combo, token,
               cutShort](DesktopWorkerContext& context) -> tl::expected<void, ComputerUseError> {
                bool released = context.input.key(combo.keysym, false).has_value();
                auto mods = combo.modifiers.keysyms();
                for (auto it = mods.rbegin(); it != mods.rend(); ++it)
                  released = context.input.key(*it, false).has_value() && released;
                if (activity->wasInterrupted(token))
                  return tl::unexpected(
                      ComputerUseError::interrupted(std::string(ComputerUseTexts::userTakeover)));
                if (cutShort)
                  return tl::unexpected(
                      ComputerUseError::backend(std::string(ComputerUseTexts::callerGone)));
                if (!released)
                  return tl::unexpected(ComputerUseError::backend(
                      std::string(ComputerUseTexts::keyboardEventFailed)));
                return {};
              },
              done);
        });
      });
}

void DesktopComputerUseBackend::wait(double seconds, Done<void> done) {
  double s = std::max(0.0, seconds);
  // As long as a key hold at most; a caller that wants longer waits again.
  if (!(s <= computerUseMaxActionSeconds))
    return done(tl::unexpected(ComputerUseError::backend(
        "wait duration must be at most " + std::to_string(int(computerUseMaxActionSeconds)) +
        " seconds, got " + std::to_string(seconds))));
  sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)),
        [done](bool cutShort) {
          if (cutShort)
            return done(tl::unexpected(
                ComputerUseError::backend(std::string(ComputerUseTexts::callerGone))));
          done({});
        });
}

void DesktopComputerUseBackend::sleep(Duration delay, std::function<void(bool cutShort)> then) {
  std::uint64_t id = nextSleeper_++;
  TimerHandle timer =
      loop_.postDelayed(delay, weakFactory_.bind([id](DesktopComputerUseBackend& self) {
        auto it = self.sleepers_.find(id);
        if (it == self.sleepers_.end()) return;
        auto wake = std::move(it->second.then);
        self.sleepers_.erase(it);
        wake(false);
      }));
  sleepers_[id] = Sleeper{timer, std::move(then)};
}

void DesktopComputerUseBackend::cutShort() {
  auto sleepers = std::exchange(sleepers_, {});
  for (auto& [id, sleeper] : sleepers) {
    sleeper.timer.cancel();
    sleeper.then(true);
  }
}

}  // namespace quibex
