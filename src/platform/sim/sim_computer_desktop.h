// In-memory desktop for computer-use tests: synthetic input is recorded as text lines
// ("move 10,20", "down 1", "up 1", "key+ ffe1", "key- ffe1", "type e9"), the accessibility
// tree and captures are scripted, and jobs run at once on the calling thread. Tests read
// and set the public members directly.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/computer_desktop.h"

namespace quibex {

class SimSyntheticInput : public SyntheticInput {
 public:
  tl::expected<void, std::string> movePointer(ScreenPoint to) override;
  tl::expected<void, std::string> button(PointerButton button, bool press) override;
  tl::expected<void, std::string> key(std::uint32_t keysym, bool press) override;
  tl::expected<void, std::string> typeKeysym(std::uint32_t keysym) override;
  tl::expected<ScreenPoint, std::string> pointerPosition() override;
  tl::expected<void, std::string> beginTyping(const std::vector<std::uint32_t>& keysyms) override;
  bool isHostWindowAt(ScreenPoint point) override;
  void endTyping() override;

  /// Every posted event, in order.
  std::vector<std::string> events;
  ScreenPoint pointer{0, 0};
  /// Called after each posted event with its index (0-based): tests play the user here.
  std::function<void(std::size_t index)> afterEvent;
  /// Events whose line starts with this text fail to post (empty: none fail).
  std::string failingPrefix;
  /// Rectangles {x, y, width, height} covered by the host's own windows.
  std::vector<std::array<int, 4>> hostWindows;
  /// Between beginTyping and endTyping; how many typing runs began.
  bool typing = false;
  int typingRuns = 0;

 private:
  tl::expected<void, std::string> record(std::string line);
};

class SimAccessibility : public DesktopAccessibility {
 public:
  tl::expected<std::optional<AccessibleElement>, std::string> elementAtPoint(
      ScreenPoint point) override;
  tl::expected<bool, std::string> performAction(const AccessibleElement& element,
                                                AccessibleAction action) override;
  bool canInsertText(const AccessibleElement& element) override;
  tl::expected<bool, std::string> insertText(const AccessibleElement& element,
                                             std::string_view text) override;

  /// Elements by the rectangle they cover: {x, y, width, height} -> element. The first
  /// rectangle containing a point wins.
  std::vector<std::pair<std::array<int, 4>, AccessibleElement>> elements;
  /// A hit test fails with this text when set.
  std::optional<std::string> hitTestError;
  /// What performAction answers per element path and action; default: not supported.
  std::map<std::pair<std::string, AccessibleAction>, tl::expected<bool, std::string>> actions;
  /// Element paths that take text, and what insertion answers (default true).
  std::map<std::string, tl::expected<bool, std::string>> editable;
  /// Calls made, e.g. "hit 10,20", "press /a/1", "menu /a/1", "insert /a/2 text".
  std::vector<std::string> calls;
  /// The path of the element with the keyboard focus; a hit test on an element gives it
  /// the focus (as the click that follows would).
  std::optional<std::string> focused;
  /// Text inserted per element path.
  std::map<std::string, std::string> inserted;
};

class SimScreenCapture : public ScreenCapture {
 public:
  tl::expected<CapturedImage, std::string> capture(ScreenSize size) override;
  /// The frame returned (clipped to the requested size); an error when `failure` is set.
  CapturedImage frame;
  std::optional<std::string> failure;
  int captures = 0;
  /// Called at each capture (tests look at the screen's state here).
  std::function<void()> onCapture;
};

class SimComputerDesktop : public ComputerDesktop {
 public:
  explicit SimComputerDesktop(ScreenSize size = {1280, 800}) : size_(size) {}
  ScreenSize displaySize() const override { return size_; }
  void run(std::function<void(DesktopWorkerContext&)> job) override;

  SimSyntheticInput input;
  SimAccessibility accessibility;
  SimScreenCapture capture;
  std::atomic<bool> stopping{false};
  /// Jobs run so far.
  int jobs = 0;

 private:
  ScreenSize size_;
};

class SimUserInputWatch : public UserInputWatch {
 public:
  bool isAvailable() override { return available; }
  bool start(std::int64_t agentTag, std::function<void(std::int64_t)> onEvent,
             std::function<void()> onDisrupted) override;

  /// Plays one input event: the user's (`fromAgent` false) or the agent's own.
  void emit(bool fromAgent = false);
  void disrupt();

  bool available = true;
  bool startSucceeds = true;
  int starts = 0;

 private:
  std::int64_t agentTag_ = 0;
  std::function<void(std::int64_t)> onEvent_;
  std::function<void()> onDisrupted_;
};

class SimCursorOverlayWindow : public CursorOverlayWindow {
 public:
  bool hasScreen() const override { return screen; }
  void showAt(ScreenPoint centre) override;
  void hide() override;

  bool screen = true;
  bool visible = false;
  /// Every call, e.g. "show 10,20", "hide".
  std::vector<std::string> calls;
};

}  // namespace quibex
