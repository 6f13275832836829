// The hold key as hold-to-talk sees it: the desktop's own key watch where it has one (X11),
// plus presses and releases reported from outside (`quibex dictation start|stop` bound in
// the compositor, or a desktop shortcut), which go through the same state machine as the
// key itself. In a Wayland session there is no desktop-wide key watch; the outside reports
// are the key. Main loop only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/key_watch.h"

namespace quibex {

class HoldKeySource final : public GlobalKeyWatch {
 public:
  /// `desktopWatch`: the desktop's key watch, or null where there is none.
  explicit HoldKeySource(GlobalKeyWatch* desktopWatch) : desktop_(desktopWatch) {}

  tl::expected<void, std::string> start(std::function<void(const RawKeyEvent&)> onEvent,
                                        std::function<void(std::string reason)> onLost) override;
  void stop() override;
  std::optional<std::uint32_t> keyCodeOf(std::string_view keyName) override;

  /// The hold key went down (true) or up (false) outside the desktop's watch. False when
  /// hold-to-talk is not listening (stopped, or not yet started).
  bool report(bool pressed);

  /// The key code reported for outside presses where the desktop has no key watch.
  static constexpr std::uint32_t kOutsideKeyCode = 0x10000;

 private:
  GlobalKeyWatch* desktop_;
  std::function<void(const RawKeyEvent&)> onEvent_;
  std::optional<std::uint32_t> holdKeyCode_;
};

}  // namespace quibex
