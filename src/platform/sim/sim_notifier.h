// In-memory notifier for tests: records what was presented and answers with a scripted
// result, synchronously on the caller's thread. Used from one thread.
#pragma once

#include <vector>

#include "platform/notifications.h"

namespace quibex {

class SimUserNotifier final : public UserNotifier {
 public:
  void present(UserNotification notification,
               std::function<void(NotificationResult)> done) override {
    presented.push_back(std::move(notification));
    if (done) done(nextResult);
  }

  /// The answer every present() gets.
  NotificationResult nextResult;
  std::vector<UserNotification> presented;
};

}  // namespace quibex
