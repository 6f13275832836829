#include "base/virtual_main_loop.h"

namespace quibex {

void VirtualMainLoop::push(SteadyTime deadline, Task task,
                           std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lock(mutex_);
  queue_.push(Entry{deadline, nextSequence_++, std::move(task), std::move(cancelled)});
}

void VirtualMainLoop::post(Task task) {
  SteadyTime deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = now_;
  }
  push(deadline, std::move(task), nullptr);
}

TimerHandle VirtualMainLoop::postDelayed(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (delay < Duration::zero()) delay = Duration::zero();
  push(now() + delay, std::move(task), cancelled);
  return TimerHandle(cancelled);
}

SteadyTime VirtualMainLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t VirtualMainLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t VirtualMainLoop::runDue(SteadyTime limit) {
  std::size_t ran = 0;
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || queue_.top().deadline > limit) break;
      // priority_queue::top is const; the entry is moved out just before pop.
      entry = std::move(const_cast<Entry&>(queue_.top()));
      queue_.pop();
      if (entry.deadline > now_) now_ = entry.deadline;
    }
    if (entry.cancelled && entry.cancelled->load()) continue;
    entry.task();
    ++ran;
  }
  return ran;
}

std::size_t VirtualMainLoop::runUntilIdle() { return runDue(now()); }

std::size_t VirtualMainLoop::advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + (d < Duration::zero() ? Duration::zero() : d);
  }
  std::size_t ran = runDue(target);
  std::lock_guard lock(mutex_);
  now_ = target;
  return ran;
}

}  // namespace quibex
