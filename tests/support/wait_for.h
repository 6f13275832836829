// Waiting in tests: poll a condition until it holds or a deadline passes. Never sleep
// before a check; wait for what the check needs, with a deadline that only a failure
// reaches.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace quibex::test {

/// Polls `done` until it holds or `limit` has passed; true when it held. Between polls,
/// `step` runs (pump a main loop there), then the thread waits `interval`.
template <typename Done, typename Step>
bool waitFor(Done&& done, std::chrono::milliseconds limit, Step&& step,
             std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    step();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

/// Polls `done` every 10 ms until it holds or `limit` has passed; true when it held.
template <typename Done>
bool waitFor(Done&& done, std::chrono::milliseconds limit) {
  return waitFor(std::forward<Done>(done), limit, [] {});
}

}  // namespace quibex::test
