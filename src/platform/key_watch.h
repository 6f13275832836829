// A listen-only watch on every key press and release on the desktop, whichever window has
// the focus (the hold-to-talk key). Events are observed, never consumed. Main loop only:
// the watch delivers its callbacks on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quibex {

struct RawKeyEvent {
  std::uint32_t keyCode = 0;  ///< the desktop's key code (X11: 8...255)
  bool pressed = false;       ///< press, else release
  std::uint32_t flags = 0;    ///< the desktop's event flags, for diagnostics
  /// False for a key reported from outside the desktop's watch (a command bound in the
  /// compositor): such an event proves nothing about input monitoring.
  bool fromDesktop = true;
};

class GlobalKeyWatch {
 public:
  virtual ~GlobalKeyWatch() = default;
  /// Starts delivering events to `onEvent`; `onLost` runs once if the desktop later takes
  /// the watch away (the connection to it ended). An error text when it cannot be set up.
  virtual tl::expected<void, std::string> start(std::function<void(const RawKeyEvent&)> onEvent,
                                                std::function<void(std::string reason)> onLost) = 0;
  /// Stops delivering; no callback runs after this returns.
  virtual void stop() = 0;
  /// The key code of the key named `keyName` (an X keysym name such as "Control_R").
  virtual std::optional<std::uint32_t> keyCodeOf(std::string_view keyName) = 0;
};

}  // namespace quibex
