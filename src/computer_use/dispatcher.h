// ComputerUseDispatcher: handles each COMPUTER_USE_ACTION of the sidecar. It decodes the
// action (an undecodable one is answered at once), waits for the action gate, runs the
// action on the backend, releases the gate and only then sends the one result. Created by
// the composition root with the gate and backend it owns; main loop only.
#pragma once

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

 private:
  MainLoop& loop_;
  ComputerUseActionGate& gate_;
  ComputerUseBackend& backend_;
  ResultSink sink_;
};

/// The COMPUTER_USE_RESULT command that carries `result` back to the sidecar.
IpcCommand computerUseResultCommand(const std::string& requestId,
                                    const ComputerActionResult& result);

}  // namespace quibex
