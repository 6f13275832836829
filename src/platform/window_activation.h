// Bringing another application's window to the front (EWMH on X11). Returns at once; the
// outcome reaches `done` on the main loop. Main loop only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

class WindowActivator {
 public:
  virtual ~WindowActivator() = default;
  /// Activates the topmost window owned by one of `pids`; an error text when there is no
  /// display or no such window.
  virtual void activateWindowOf(std::vector<int> pids,
                                std::function<void(tl::expected<void, std::string>)> done) = 0;
};

}  // namespace quibex
