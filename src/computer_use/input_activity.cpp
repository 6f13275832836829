#include "computer_use/input_activity.h"

namespace quibex {

void ComputerUseInputActivity::recordEvent(std::int64_t sourceUserData) {
  if (sourceUserData == agentEventMarker_) return;
  std::lock_guard guard(lock_);
  ++generation_;
}

ComputerUseActionToken ComputerUseInputActivity::beginAction() const {
  std::lock_guard guard(lock_);
  return {generation_};
}

bool ComputerUseInputActivity::wasInterrupted(ComputerUseActionToken token) const {
  std::lock_guard guard(lock_);
  return generation_ != token.generation;
}

std::uint64_t ComputerUseInputActivity::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

void ComputerUseInputActivity::setWatching(bool watching) {
  std::lock_guard guard(lock_);
  watching_ = watching;
}

bool ComputerUseInputActivity::isWatching() const {
  std::lock_guard guard(lock_);
  return watching_;
}

}  // namespace quibex
