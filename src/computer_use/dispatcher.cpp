#include "computer_use/dispatcher.h"

#include "computer_use/computer_use_error.h"

namespace quibex {

void ComputerUseDispatcher::handleComputerUseAction(const std::string& requestId,
                                                    std::string_view actionPayload) {
  auto action = decodeComputerAction(actionPayload);
  if (!action) {
    sink_(requestId, ComputerActionResult::failure(std::string(ComputerUseTexts::decodeFailed) +
                                                   action.error()));
    return;
  }
  // The gate, the backend and the sink live as long as the composition root that made
  // this dispatcher, which also owns the loop.
  if (action->kind == ComputerAction::Case::wait) {
    loop_.post([this, requestId, action = std::move(*action)] {
      backend_.execute(
          action, [this, requestId](ComputerActionResult result) { sink_(requestId, result); });
    });
    return;
  }
  loop_.post([this, requestId, action = std::move(*action), epoch = epoch_] {
    gate_.acquire([this, requestId, action, epoch] {
      if (epoch != epoch_) {
        gate_.release();
        sink_(requestId,
              ComputerActionResult::failure(
                  ComputerUseError::backend(std::string(ComputerUseTexts::callerGone)).text()));
        return;
      }
      backend_.execute(action, [this, requestId](ComputerActionResult result) {
        gate_.release();
        sink_(requestId, std::move(result));
      });
    });
  });
}

void ComputerUseDispatcher::abandonPending() {
  ++epoch_;
  backend_.cutShort();
}

IpcCommand computerUseResultCommand(const std::string& requestId,
                                    const ComputerActionResult& result) {
  IpcCommand::ComputerUseResult r;
  r.requestId = requestId;
  r.output = result.output;
  r.error = result.error;
  r.base64Image = result.base64Image;
  r.width = result.width;
  r.height = result.height;
  return IpcCommand::computerUseResult(std::move(r));
}

}  // namespace quibex
