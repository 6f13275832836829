// The single-instance guard: the first launch becomes the running instance and receives
// the URL lists of later launches; a later launch hands its quibex:// URLs over and exits.
// Created by the composition root before anything else starts. Hand-overs arrive on the
// guard's own background thread; the receiver hops to its main loop. An empty list means
// "a second launch happened" (the running instance comes forward).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

struct SingleInstanceError {
  enum class Kind {
    noInstance,   ///< hand-over only: nothing is running
    unsafePlace,  ///< the runtime folder is not private to this user
    noAnswer,     ///< an instance holds the guard but did not take the URLs
    system,       ///< a system call failed
  };
  Kind kind = Kind::system;
  std::string description;
};

using HandOverReceiver = std::function<void(std::vector<std::string> urls)>;

class SingleInstance {
 public:
  enum class Outcome { primary, handedOver };
  /// The running instance a hand-over reached.
  struct Incumbent {
    int pid = 0;
    std::string path;  ///< its program file, or "unknown path"
  };
  virtual ~SingleInstance() = default;
  /// Becomes the running instance (from then on `receiver` gets every later launch's list)
  /// or, when one runs, hands `urls` to it; `handedOver` means this launch should exit.
  [[nodiscard]] virtual tl::expected<Outcome, SingleInstanceError> claimOrHandOver(
      const std::vector<std::string>& urls, HandOverReceiver receiver) = 0;
  /// Hands `urls` to the running instance without ever becoming one.
  [[nodiscard]] virtual tl::expected<void, SingleInstanceError> handOver(
      const std::vector<std::string>& urls) = 0;
  /// After a hand-over that was delivered: who took it.
  virtual std::optional<Incumbent> incumbent() const = 0;
};

}  // namespace quibex
