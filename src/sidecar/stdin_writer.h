// Writes command lines to one sidecar's standard input without ever waiting for it. Lines
// go out in the order sent, whole and never mixed; what the pipe cannot take yet waits in
// a bounded queue that is drained as soon as the pipe has room (the process facility says
// when). A sidecar that stops reading cannot stall the caller or grow the host's memory:
// past the bound the oldest commands are dropped, except STOP and STOP_ALL_MCP_SERVERS,
// which are never dropped, and a partly written line, which is always finished.
// One per launched process, owned by the server manager; every method is safe on any
// thread and returns at once.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "platform/process.h"
#include "sidecar/ipc_command.h"

namespace quibex {

class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
 public:
  struct Limits {
    /// Bytes of queued lines (the one being written included) the queue may hold.
    std::size_t maxQueuedBytes = 8u << 20;
    /// Commands the queue may hold.
    std::size_t maxQueuedCommands = 10000;
  };

  /// `logger` must outlive the writer and every facility callback that may still hold it.
  static std::shared_ptr<StdinWriter> create(std::shared_ptr<ChildProcess> process, Logger& logger,
                                             Limits limits);
  static std::shared_ptr<StdinWriter> create(std::shared_ptr<ChildProcess> process,
                                             Logger& logger) {
    return create(std::move(process), logger, Limits{});
  }
  ~StdinWriter();
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;

  /// Queues the command's line and writes what the pipe takes now. A write error is
  /// logged as "[ServerManager] Failed to send command: " + the error, and the queue is
  /// dropped with it (the pipe will not take it either).
  void send(const IpcCommand& command);

  /// Commands waiting, the one being written included.
  std::size_t queuedCommands() const;

 private:
  struct Line {
    std::string type;
    std::string bytes;
    std::size_t written = 0;
  };

  StdinWriter(std::shared_ptr<ChildProcess> process, Logger& logger, Limits limits);
  void onWritable();
  // Writes from the front of the queue; true when it must wait for room. Appends the log
  // lines to write once the lock is released.
  bool drainLocked(std::vector<std::string>& log);
  void enforceLimitLocked(std::vector<std::string>& log);
  void requestRoom();
  std::string droppedSummaryLocked();

  const std::shared_ptr<ChildProcess> process_;
  Logger& logger_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Line> queue_;
  std::size_t queuedBytes_ = 0;
  bool waitingForRoom_ = false;
  // Commands dropped since the last summary, by type.
  std::map<std::string, std::size_t, std::less<>> dropped_;
};

}  // namespace quibex
