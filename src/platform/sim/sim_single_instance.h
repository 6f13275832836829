// In-memory single-instance guard for tests of the shell: the test decides whether another
// instance runs, reads what was handed over and delivers hand-overs on its own thread.
#pragma once

#include <optional>

#include "platform/single_instance.h"

namespace quibex {

class SimSingleInstance final : public SingleInstance {
 public:
  tl::expected<Outcome, SingleInstanceError> claimOrHandOver(const std::vector<std::string>& urls,
                                                             HandOverReceiver receiver) override;
  tl::expected<void, SingleInstanceError> handOver(const std::vector<std::string>& urls) override;

  /// Delivers a list as if a later launch handed it over; false when not the primary.
  bool deliver(std::vector<std::string> urls);

  /// Whether another instance is running (claims then hand over).
  bool anotherInstanceRunning = false;
  /// When set, every call fails with this error.
  std::optional<SingleInstanceError> failure;
  /// Lists this guard handed to the other instance, in order.
  std::vector<std::vector<std::string>> handedOver;
  bool isPrimary = false;

 private:
  HandOverReceiver receiver_;
};

}  // namespace quibex
