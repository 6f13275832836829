// A serial work queue: one worker thread running tasks one at a time in the order they
// were queued. Any thread may call `async` and `sync`. Destroying the queue runs every
// task already queued, then joins the worker; queue nothing from other threads during
// destruction.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quibex {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  /// Queues `task` and returns at once.
  void async(std::function<void()> task);
  /// Queues `task` and waits until it has run. Called from a task of this same queue it
  /// runs `task` inline instead of waiting for itself.
  void sync(const std::function<void()>& task);
  /// True on this queue's worker thread.
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quibex
