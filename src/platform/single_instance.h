// The single-instance guard: the first launch becomes the running instance and receives
// the URL lists of later launches; a later launch hands its quibex:// URLs over and exits.
// Created by the composition root before anything else starts. Hand-overs arrive on the
// guard's own background thread; the receiver hops to its main loop. An empty list means
// "a second launch happened" (the running instance comes forward). Besides URLs a later
// run may send one of a few fixed commands (`quibex panel toggle`, `quibex dictation
// start|stop`, which a user binds to keys where the desktop lets no program grab them);
// they arrive on the same thread through the command receiver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

/// What a later run can ask of the running instance besides opening URLs.
enum class InstanceCommand { panelToggle, dictationStart, dictationStop };

/// The command's name on the wire: "panel.toggle", "dictation.start", "dictation.stop".
inline std::string_view toText(InstanceCommand command) {
  switch (command) {
    case InstanceCommand::panelToggle:
      return "panel.toggle";
    case InstanceCommand::dictationStart:
      return "dictation.start";
    case InstanceCommand::dictationStop:
      return "dictation.stop";
  }
  return "";
}

/// The command named `text` exactly; nullopt for any other text.
inline std::optional<InstanceCommand> instanceCommandFromText(std::string_view text) {
  for (auto c : {InstanceCommand::panelToggle, InstanceCommand::dictationStart,
                 InstanceCommand::dictationStop})
    if (toText(c) == text) return c;
  return std::nullopt;
}

using CommandReceiver = std::function<void(InstanceCommand command)>;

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
  /// Where the running instance's commands go; set before `claimOrHandOver`. Without one,
  /// commands are refused.
  virtual void setCommandReceiver(CommandReceiver receiver) = 0;
  /// Sends `command` to the running instance without ever becoming one: `noInstance` when
  /// none runs, `noAnswer` when it did not take the command (an older version, say).
  [[nodiscard]] virtual tl::expected<void, SingleInstanceError> sendCommand(
      InstanceCommand command) = 0;
  /// After a hand-over that was delivered: who took it.
  virtual std::optional<Incumbent> incumbent() const = 0;
};

}  // namespace quibex
