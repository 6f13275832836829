// The host's side of the sidecar's two output streams. The server manager owns one and
// feeds it the chunks its pipe readers deliver, on their own threads. Standard output is
// split into lines; event lines are decoded there and handed to `onEvent` on the main
// loop, in line order, one loop turn later (the events of one chunk in one loop task);
// every other line goes to the relay log verbatim. Standard-error lines only ever go to the relay
// log. A delivery that reaches the loop after this object is gone is dropped. Stop the pipe readers
// before destroying it.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "sidecar/line_buffer.h"
#include "sidecar/server_event.h"

namespace quibex {

class SidecarOutput {
 public:
  /// Runs on the main loop, once per event, in line order.
  using EventHandler = std::function<void(ServerEvent event)>;

  SidecarOutput(MainLoop& loop, Logger& logger, ConfiguredPorts ports, EventHandler onEvent);

  /// A chunk of the sidecar's standard output. Any thread.
  void handleServerOutput(std::string_view chunk);
  /// A chunk of the sidecar's standard error. Any thread.
  void handleServerError(std::string_view chunk);

  /// Classifies one complete standard-output line: the event it carries, or nullopt when
  /// it is not an object with a string `type` (then it belongs in the relay log).
  static std::optional<ServerEvent> classifyLine(std::string_view line,
                                                 const ConfiguredPorts& ports);

 private:
  void handleLine(std::string_view line, std::string_view chunk, std::vector<ServerEvent>& events);
  void flushRelayLines();

  MainLoop& loop_;
  Logger& logger_;
  const ConfiguredPorts ports_;
  const EventHandler onEvent_;
  std::mutex stdoutMutex_;  // keeps split and post of concurrent stdout chunks together
  LineBuffer lineBuffer_;
  // A chunk's relay lines, handed to the logger together; each lies inside the chunk.
  std::vector<std::string_view> relayLines_;
  LineBuffer stderrLineBuffer_;
  WeakFactory<SidecarOutput> weakFactory_{this};  // last member
};

}  // namespace quibex
