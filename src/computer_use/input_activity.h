// ComputerUseInputActivity: counts the user's own input events so a raw-input action can
// tell whether the user touched the mouse or keyboard since it began. Events that carry the
// agent's marker are the agent's own and are not counted. Every method is thread-safe (the
// input watch records from its own thread, the desktop worker checks from its own).
#pragma once

#include <cstdint>
#include <mutex>

namespace quibex {

struct ComputerUseActionToken {
  std::uint64_t generation = 0;
  friend bool operator==(const ComputerUseActionToken&, const ComputerUseActionToken&) = default;
};

class ComputerUseInputActivity {
 public:
  explicit ComputerUseInputActivity(std::int64_t agentEventMarker)
      : agentEventMarker_(agentEventMarker) {}

  std::int64_t agentEventMarker() const { return agentEventMarker_; }
  /// Counts one input event unless its source tag is the agent's marker.
  void recordEvent(std::int64_t sourceUserData);
  /// A snapshot of the count.
  ComputerUseActionToken beginAction() const;
  /// True when the user produced input since the token was taken.
  bool wasInterrupted(ComputerUseActionToken token) const;
  std::uint64_t generation() const;
  /// Whether the user's input is being watched right now (raw input is refused otherwise).
  void setWatching(bool watching);
  bool isWatching() const;

 private:
  const std::int64_t agentEventMarker_;
  mutable std::mutex lock_;
  std::uint64_t generation_ = 0;
  bool watching_ = false;
};

}  // namespace quibex
