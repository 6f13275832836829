// Computer use in the host: the one action gate, the desktop backend over the X display or,
// in a Wayland session, over the compositor (without a display, a backend that answers
// every action with the reason) and the dispatcher that sends each result back as
// COMPUTER_USE_RESULT. Built once by the host's composition root; main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "sidecar/ipc_command.h"
#include "sidecar/server_event.h"

namespace quibex {

class ComputerUseHost {
 public:
  /// `send` writes a command to the sidecar. `displayName` empty: the session's display (the
  /// compositor in a Wayland session, else $DISPLAY); a name: that X display. A headless
  /// host opens no display and answers every action with the reason.
  ComputerUseHost(MainLoop& loop, Logger& logger, std::function<void(const IpcCommand&)> send,
                  const std::string& displayName = "", bool headless = false);
  ~ComputerUseHost();
  ComputerUseHost(const ComputerUseHost&) = delete;
  ComputerUseHost& operator=(const ComputerUseHost&) = delete;

  void handle(const ComputerUseActionEvent& event);
  /// A new sidecar is ready: the requests of the one before are dropped.
  void sidecarRestarted();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace quibex
