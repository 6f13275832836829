// Small helpers shared by the X11 desktop pieces: opening a display connection that never
// takes the process down when the X server goes away, and trapping X errors of one request
// on the calling thread. Each connection is used by one thread only.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace quibex::x11 {

/// One display connection. `broken` turns true when the connection to the server was lost;
/// nothing should be sent on it after that.
struct Connection {
  Display* display = nullptr;
  std::atomic<bool> broken{false};
  ~Connection();
};

/// Opens `name` (empty: $DISPLAY). nullptr when the display cannot be opened.
std::unique_ptr<Connection> open(const std::string& name);
/// The display name a connection would use for `name` (for messages).
std::string displayNameFor(const std::string& name);

/// Records X errors raised on this thread while it lives instead of printing them; `sync`
/// makes the server answer everything sent so far, then tells whether an error came.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  /// XSync, then the first error code trapped since construction (0: none).
  int sync();

 private:
  Display* display_;
  int saved_;
};

/// The XTest devices attached to this client's master pointer and its keyboard: where this
/// client's synthetic events come from.
std::set<int> agentInputDevices(Display* display);

}  // namespace quibex::x11
