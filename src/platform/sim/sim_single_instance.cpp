#include "platform/sim/sim_single_instance.h"

namespace quibex {

tl::expected<SingleInstance::Outcome, SingleInstanceError> SimSingleInstance::claimOrHandOver(
    const std::vector<std::string>& urls, HandOverReceiver receiver) {
  if (failure) return tl::unexpected(*failure);
  if (anotherInstanceRunning) {
    handedOver.push_back(urls);
    return Outcome::handedOver;
  }
  isPrimary = true;
  receiver_ = std::move(receiver);
  return Outcome::primary;
}

tl::expected<void, SingleInstanceError> SimSingleInstance::handOver(
    const std::vector<std::string>& urls) {
  if (failure) return tl::unexpected(*failure);
  if (!anotherInstanceRunning) {
    return tl::unexpected(
        SingleInstanceError{SingleInstanceError::Kind::noInstance, "no running instance"});
  }
  handedOver.push_back(urls);
  return {};
}

bool SimSingleInstance::deliver(std::vector<std::string> urls) {
  if (!isPrimary || !receiver_) return false;
  receiver_(std::move(urls));
  return true;
}

}  // namespace quibex
