// WindowActivator over EWMH (XCB): finds the client windows whose _NET_WM_PID is one of the
// given processes (the window manager's _NET_CLIENT_LIST_STACKING, topmost first) and asks
// the window manager to activate the topmost with a _NET_ACTIVE_WINDOW request. The X work
// runs on its own worker thread with a connection per request (nothing blocks the main
// loop); the outcome is posted to the main loop.
#pragma once

#include <optional>
#include <string>

#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "platform/window_activation.h"

namespace quibex {

class EwmhWindowActivator final : public WindowActivator {
 public:
  /// `display`: the X display name; absent means $DISPLAY.
  explicit EwmhWindowActivator(MainLoop& loop, std::optional<std::string> display = std::nullopt)
      : loop_(loop), display_(std::move(display)) {}

  void activateWindowOf(std::vector<int> pids,
                        std::function<void(tl::expected<void, std::string>)> done) override;

 private:
  MainLoop& loop_;
  std::optional<std::string> display_;
  SerialQueue queue_{"com.quibex.windowActivation"};  // last: drained before the rest goes
};

}  // namespace quibex
