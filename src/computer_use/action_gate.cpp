#include "computer_use/action_gate.h"

namespace quibex {

void ComputerUseActionGate::acquire(Task owned) {
  if (!isLocked_) {
    isLocked_ = true;
    owned();
    return;
  }
  waiters_.push_back(std::move(owned));
}

void ComputerUseActionGate::release() {
  if (waiters_.empty()) {
    isLocked_ = false;
    return;
  }
  // The gate stays locked and passes to the oldest waiter; it resumes on a fresh turn so
  // the releasing caller finishes first.
  Task next = std::move(waiters_.front());
  waiters_.pop_front();
  loop_.post(std::move(next));
}

void ComputerUseActionGate::withLock(std::function<void(Task done)> body) {
  acquire([this, body = std::move(body)] { body([this] { release(); }); });
}

}  // namespace quibex
