// ComputerUseActionGate: lets one computer-use action run at a time. Strictly first come,
// first served, never times out. Owned by the composition root; main loop only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "base/main_loop.h"

namespace quibex {

class ComputerUseActionGate {
 public:
  explicit ComputerUseActionGate(MainLoop& loop) : loop_(loop) {}
  ComputerUseActionGate(const ComputerUseActionGate&) = delete;
  ComputerUseActionGate& operator=(const ComputerUseActionGate&) = delete;

  /// Calls `owned` once the caller holds the gate: at once when it is free, otherwise (as a
  /// posted task) after every earlier caller has released it.
  void acquire(Task owned);
  /// Hands the gate straight to the oldest waiter, or frees it when nobody waits.
  void release();
  /// Acquires, runs `body`, and releases when the body calls the `done` it was given.
  void withLock(std::function<void(Task done)> body);

  bool isLocked() const { return isLocked_; }
  std::size_t waiterCount() const { return waiters_.size(); }

 private:
  MainLoop& loop_;
  bool isLocked_ = false;
  std::deque<Task> waiters_;
};

}  // namespace quibex
