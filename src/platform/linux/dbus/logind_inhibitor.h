// SleepInhibitor over logind: org.freedesktop.login1.Manager.Inhibit on the system bus (or
// on a bus given by address, for tests). The lock is the file descriptor logind hands back;
// it is held open until released and closed then. Every D-Bus call is asynchronous on the
// GLib main context that is current when the inhibitor is created (the product's main
// loop), so `done` runs there. Main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/sleep_inhibitor.h"

namespace quibex {

class LogindInhibitor final : public SleepInhibitor {
 public:
  /// `busAddress` empty: the system bus.
  explicit LogindInhibitor(std::optional<std::string> busAddress = std::nullopt);
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  LockId acquire(const InhibitRequest& request, std::function<void(InhibitOutcome)> done) override;
  void release(LockId lock) override;

  /// Locks whose descriptor is open now (for tests and logs).
  std::size_t heldCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quibex
