// ActivityAssertions over a SleepInhibitor: while the sidecar runs, the server manager's
// activity holds an "idle" inhibitor lock so the session does not go idle-to-sleep under
// the clients it serves. A lock that could not be taken is logged (once per distinct
// reason, so a machine without logind does not fill the log at every restart); the
// activity's token stays valid either way. Main loop only.
#pragma once

#include <map>
#include <string>

#include "base/logger.h"
#include "platform/activity.h"
#include "platform/sleep_inhibitor.h"

namespace quibex {

class InhibitorActivityAssertions final : public ActivityAssertions {
 public:
  InhibitorActivityAssertions(SleepInhibitor& inhibitor, Logger& logger, std::string who)
      : inhibitor_(inhibitor), logger_(logger), who_(std::move(who)) {}
  ~InhibitorActivityAssertions() override {
    for (auto& [token, lock] : locks_) inhibitor_.release(lock);
  }

  Token begin(std::string_view reason) override {
    Token token = ++last_;
    InhibitRequest request{"idle", who_, std::string(reason), "block"};
    locks_[token] = inhibitor_.acquire(request, [this](InhibitOutcome outcome) {
      if (outcome || outcome.error() == lastFailure_) return;
      lastFailure_ = outcome.error();
      logger_.system("[ServerManager] Could not keep the system from idling: " + outcome.error());
    });
    return token;
  }
  void end(Token token) override {
    auto it = locks_.find(token);
    if (it == locks_.end()) return;
    inhibitor_.release(it->second);
    locks_.erase(it);
  }

 private:
  SleepInhibitor& inhibitor_;
  Logger& logger_;
  std::string who_;
  std::map<Token, SleepInhibitor::LockId> locks_;
  std::string lastFailure_;
  Token last_ = 0;
};

}  // namespace quibex
