// The desktop as computer use drives it: synthetic pointer and keyboard input, the
// accessibility tree (hit test, actions, text insertion), single-frame screen capture, the
// user's own input watch and the agent's cursor overlay. ComputerDesktop runs jobs one at a
// time on a worker of its own (in the product a thread with its own display connection),
// so slow accessibility calls, key typing and captures never block the main loop; a job
// posts its own continuation back. The composition root creates one of each; the real
// ones live in platform/linux, in-memory ones in platform/sim.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

struct ScreenPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

/// Pointer buttons by their X numbers; 4 to 7 are the wheel (up, down, left, right).
enum class PointerButton : int {
  left = 1,
  middle = 2,
  right = 3,
  wheelUp = 4,
  wheelDown = 5,
  wheelLeft = 6,
  wheelRight = 7
};

/// Synthetic input, used by jobs on the desktop worker only. The input watch tells the
/// agent's own events apart from everyone else's. Every call returns an error text when the
/// event could not be made or posted. Points are in the main display's coordinates (its
/// top-left corner is 0, 0).
class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  /// Moves the real pointer.
  virtual tl::expected<void, std::string> movePointer(ScreenPoint to) = 0;
  virtual tl::expected<void, std::string> button(PointerButton button, bool press) = 0;
  /// Presses or releases the key whose unshifted symbol is `keysym` (a spare key is bound
  /// to it when the layout has none).
  virtual tl::expected<void, std::string> key(std::uint32_t keysym, bool press) = 0;
  /// Presses and releases whatever produces `keysym` in the keyboard's present state, with
  /// Shift when needed, binding a spare key when nothing produces it.
  virtual tl::expected<void, std::string> typeKeysym(std::uint32_t keysym) = 0;
  /// Readies the keyboard for typing `keysyms` with typeKeysym: keys the layout lacks are
  /// bound in as few keyboard-mapping changes as possible, and latched or locked modifiers
  /// that would change what a key types (Caps Lock) are set aside. `endTyping` puts them
  /// back; it is called after every successful beginTyping.
  virtual tl::expected<void, std::string> beginTyping(const std::vector<std::uint32_t>& keysyms) {
    (void)keysyms;
    return {};
  }
  virtual void endTyping() {}
  /// Where the real pointer is.
  virtual tl::expected<ScreenPoint, std::string> pointerPosition() = 0;
  /// True when one of this process's own windows (the side panel, an overlay) is on top at
  /// the point: the agent never clicks those.
  virtual bool isHostWindowAt(ScreenPoint point) {
    (void)point;
    return false;
  }
};

/// An element of another application's accessibility tree.
struct AccessibleElement {
  std::string busName;
  std::string objectPath;
  friend bool operator==(const AccessibleElement&, const AccessibleElement&) = default;
};

enum class AccessibleAction { press, showMenu };

/// The accessibility tree, used by jobs on the desktop worker only. Answers that say "not
/// here" (nullopt, false) tell the caller to fall back to raw input; an error text is a
/// failure without a safe fallback.
class DesktopAccessibility {
 public:
  virtual ~DesktopAccessibility() = default;
  /// The deepest element at the point of the window on top there; nullopt when nothing
  /// accessible is there, the application under the point does not answer hit tests, or the
  /// window system cannot say whose window is on top.
  virtual tl::expected<std::optional<AccessibleElement>, std::string> elementAtPoint(
      ScreenPoint point) = 0;
  /// True when the action was performed; false when the element has no such action.
  virtual tl::expected<bool, std::string> performAction(const AccessibleElement& element,
                                                        AccessibleAction action) = 0;
  /// True when the element takes text insertion and has the keyboard focus now; false also
  /// when the query fails.
  virtual bool canInsertText(const AccessibleElement& element) = 0;
  /// Replaces the element's selection with `text`, or inserts it at the caret. False when
  /// the element refused in a way that allows typing instead.
  virtual tl::expected<bool, std::string> insertText(const AccessibleElement& element,
                                                     std::string_view text) = 0;
};

/// One frame of the display: 4 bytes per pixel in B, G, R, unused order, rows packed.
struct CapturedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Screen capture, used by jobs on the desktop worker only.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  /// The main display's top-left `size` pixels (clipped to it), without the host's own
  /// windows.
  virtual tl::expected<CapturedImage, std::string> capture(ScreenSize size) = 0;
};

struct DesktopWorkerContext {
  SyntheticInput& input;
  DesktopAccessibility& accessibility;
  ScreenCapture& capture;
  /// Set when the desktop is shutting down; long jobs stop early.
  const std::atomic<bool>& stopping;
};

class ComputerDesktop {
 public:
  virtual ~ComputerDesktop() = default;
  /// The main display's size in pixels (the primary monitor, not the whole X screen), read
  /// once when it was opened; zero without a display.
  virtual ScreenSize displaySize() const = 0;
  /// Queues `job` for the worker; jobs run one at a time in order. A job may touch only
  /// thread-safe state and reports back by posting to the main loop. Jobs still queued when
  /// the desktop is destroyed run with `stopping` set.
  virtual void run(std::function<void(DesktopWorkerContext&)> job) = 0;
  /// Why this desktop cannot carry out raw input at all (it offers programs no way to
  /// synthesise input, or no way to notice the user's own), or empty when it can. Raw-input
  /// actions answer with it before anything is posted.
  virtual std::string rawInputUnavailable() const { return {}; }
};

/// The watch over the user's own input while the agent synthesises raw input.
class UserInputWatch {
 public:
  virtual ~UserInputWatch() = default;
  /// True when the display can report raw input with its source device (the "access
  /// granted" answer: watching is possible).
  virtual bool isAvailable() = 0;
  /// Starts watching; false when that fails. `onEvent` runs on the watch's own thread for
  /// every raw pointer, wheel and key event, with `agentTag` for events of the agent's own
  /// synthetic device and another value for anything else. `onDisrupted` runs when events
  /// may have been missed (the watch lost its connection); the caller counts that as user
  /// input and may call `start` again (with new callbacks) to restart the watch.
  virtual bool start(std::int64_t agentTag, std::function<void(std::int64_t sourceTag)> onEvent,
                     std::function<void()> onDisrupted) = 0;
};

/// The small always-on-top window that shows where the agent points. It never takes focus or
/// input and is left out of screen captures. Main loop only.
class CursorOverlayWindow {
 public:
  virtual ~CursorOverlayWindow() = default;
  /// False when there is no screen to show it on.
  virtual bool hasScreen() const = 0;
  /// Shows the 38-pixel cursor centred on the point, above other windows (created on first
  /// use).
  virtual void showAt(ScreenPoint centre) = 0;
  /// Takes it off the screen; when this returns, a capture no longer sees it.
  virtual void hide() = 0;
};

}  // namespace quibex
