// Whether the browser that hosts the extension is running, and word of every change. A
// browser is recognised by its process names (the kernel's short command name or the base
// name of its first argument) among the current user's live processes. Main loop only;
// the watch reports on the main loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quibex {

class BrowserProcesses {
 public:
  virtual ~BrowserProcesses() = default;
  /// Process identifiers of the user's live processes with one of `names`, ascending.
  virtual std::vector<int> find(const std::vector<std::string>& names) = 0;
  /// Starts watching (once; later calls replace the callback). `onChange` runs on the main
  /// loop whenever the set of matching processes goes from empty to non-empty or back.
  virtual void watch(const std::vector<std::string>& names,
                     std::function<void(bool running)> onChange) = 0;
};

}  // namespace quibex
