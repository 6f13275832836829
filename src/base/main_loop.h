// The main loop every long-lived service posts its work to. One loop per process owns
// all state; `post` is the only call that may be made from another thread. The product
// runs the GLib main context behind this interface; tests run VirtualMainLoop.
// Ordering contract: tasks run one at a time; tasks posted with `post` run in posting
// order; delayed tasks run once their deadline has passed, earlier deadlines first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quibex {

using Task = std::function<void()>;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = SteadyClock::duration;

/// Cancels a delayed task. Copies share one timer; a default-constructed handle is inert.
/// `cancel` may be called from any thread; a task that has already started is not stopped.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  /// True once `cancel` was called on any copy.
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  /// Queues `task` to run on the loop. Thread-safe.
  virtual void post(Task task) = 0;
  /// Runs `task` on the loop once `delay` has passed. Loop thread only.
  virtual TimerHandle postDelayed(Duration delay, Task task) = 0;
  /// Monotonic time of this loop.
  virtual SteadyTime now() const = 0;
};

}  // namespace quibex
