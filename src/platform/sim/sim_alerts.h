// Alerts for tests: every alert is recorded; a scripted answer is given at once, otherwise
// the alert waits until the test answers it.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "platform/dialogs.h"

namespace quibex {

class SimAlerts final : public Alerts {
 public:
  void runAlert(const AlertRequest& request, std::function<void(int)> done) override {
    asked.push_back(request);
    if (!answers.empty()) {
      int a = answers.front();
      answers.pop_front();
      if (done) done(a);
    } else {
      waiting.push_back({request, std::move(done)});
    }
  }
  /// Answers the oldest alert still open (-1: dismissed).
  void answer(int button) {
    if (waiting.empty()) return;
    auto done = std::move(waiting.front().done);
    waiting.pop_front();
    if (done) done(button);
  }

  struct Open {
    AlertRequest request;
    std::function<void(int)> done;
  };
  std::deque<int> answers;          ///< scripted answers, used in order
  std::vector<AlertRequest> asked;  ///< every alert, in order
  std::deque<Open> waiting;         ///< alerts not answered yet, oldest first
};

}  // namespace quibex
