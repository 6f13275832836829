// Locks that keep the system from sleeping or idling (logind inhibitors on Linux). Asking
// for a lock is asynchronous, since the service lives on another bus: `acquire` returns a
// lock identifier at once and reports the outcome later on the main loop. A lock is held
// from a successful outcome until `release`. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace quibex {

struct InhibitRequest {
  std::string what;  ///< colon-separated kinds, e.g. "sleep:idle" or "idle"
  std::string who;   ///< the application's name
  std::string why;   ///< shown to the user by the session's tools
  std::string mode = "block";
  friend bool operator==(const InhibitRequest&, const InhibitRequest&) = default;
};

using InhibitOutcome = tl::expected<void, std::string>;

class SleepInhibitor {
 public:
  using LockId = std::uint64_t;
  virtual ~SleepInhibitor() = default;
  /// Asks for a lock; the identifier is never 0. `done` runs once on the main loop, never
  /// before `acquire` has returned, unless the lock was released before the outcome arrived.
  virtual LockId acquire(const InhibitRequest& request,
                         std::function<void(InhibitOutcome)> done) = 0;
  /// Gives the lock back, or abandons a request still in flight (a lock that arrives later is
  /// given back at once). Unknown identifiers are ignored.
  virtual void release(LockId lock) = 0;
};

}  // namespace quibex
