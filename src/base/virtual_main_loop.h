// A MainLoop whose clock only moves when the test says so. Nothing runs until the test
// calls `runUntilIdle` or `advance`, on the test's own thread; `post` may be called from
// any thread. Due tasks run in deadline order, ties in posting order (a plain `post` has
// the deadline "now").
#pragma once

#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "base/main_loop.h"

namespace quibex {

class VirtualMainLoop : public MainLoop {
 public:
  void post(Task task) override;
  TimerHandle postDelayed(Duration delay, Task task) override;
  SteadyTime now() const override;

  /// Runs every task that is due now, including tasks those tasks post, until none is left.
  /// Returns the number of tasks run (cancelled timers are not counted).
  std::size_t runUntilIdle();
  /// Moves the clock forward by `d`, running each task whose deadline falls inside the
  /// interval at its own deadline (now() reads that deadline while it runs).
  std::size_t advance(Duration d);
  /// Tasks waiting, due or not, cancelled timers included until their deadline passes.
  std::size_t pendingCount() const;

 private:
  struct Entry {
    SteadyTime deadline;
    std::uint64_t sequence;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.deadline != b.deadline) return a.deadline > b.deadline;
      return a.sequence > b.sequence;
    }
  };
  void push(SteadyTime deadline, Task task, std::shared_ptr<std::atomic<bool>> cancelled);
  std::size_t runDue(SteadyTime limit);

  mutable std::mutex mutex_;
  SteadyTime now_{};
  std::uint64_t nextSequence_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
};

}  // namespace quibex
