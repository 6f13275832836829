// ComputerUseDispatcher: handles each COMPUTER_USE_ACTION of the sidecar. It decodes the
// action (an undecodable one is answered at once), waits for the action gate, runs the
// action on the backend, releases the gate and only then sends the one result. A "wait"
// touches nothing, so it runs without the gate and never holds up other actions. When the
// sidecar that asked is gone, `abandonPending` drops what it queued. Created by the
// composition root with the gate and backend it owns; main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/main_loop.h"
#include "computer_use/action_gate.h"
#include "computer_use/backend.h"
#include "computer_use/computer_action.h"
#include "sidecar/ipc_command.h"

namespace quibex {

class ComputerUseDispatcher {
 public:
  /// Receives each result with the request identifier it answers.
  using ResultSink = std::function<void(const std::string& requestId, ComputerActionResult)>;

  ComputerUseDispatcher(MainLoop& loop, ComputerUseActionGate& gate, ComputerUseBackend& backend,
                        ResultSink sink)
      : loop_(loop), gate_(gate), backend_(backend), sink_(std::move(sink)) {}

  /// Returns at once; the action runs in a task of its own.
  void handleComputerUseAction(const std::string& requestId, std::string_view actionPayload);
  /// The callers of every action received so far are gone (the sidecar restarted): actions
  /// still waiting for the gate never run, and waits and key holds in progress end now.
  /// Each is still answered, with the cancellation error.
  void abandonPending();

 private:
  MainLoop& loop_;
  ComputerUseActionGate& gate_;
  ComputerUseBackend& backend_;
  ResultSink sink_;
  std::uint64_t epoch_ = 0;
};

/// The COMPUTER_USE_RESULT command that carries `result` back to the sidecar.
IpcCommand computerUseResultCommand(const std::string& requestId,
                                    const ComputerActionResult& result);

}  // namespace quibex
