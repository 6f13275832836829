// The host's two rotating log files, app.log and relay.log. The composition root owns one
// LogManager and hands it (or a Logger over it) to every component. `log` may be called
// from any thread and never waits for the disk: lines are formatted on the caller's
// thread and written, cut and archived on the serial queue "com.quibex.logmanager", so
// lines from one thread keep their order and never interleave. File errors are swallowed.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/iso8601.h"
#include "base/serial_queue.h"

namespace quibex {

enum class LogFile { app, relay };

/// "app.log" or "relay.log".
std::string_view logFileName(LogFile file);

struct LogSettings {
  std::filesystem::path logDirectory;
  std::uint64_t maxFileSize = 10000000;  ///< a write leaving the file larger cuts it
  std::uint64_t keepSize = 5000000;      ///< newest bytes kept in the file after a cut
  std::uint64_t archiveCap = 50000000;   ///< size at which archive ".1" moves down the ring
  int archiveCount = 4;                  ///< archives per log, ".1" newest
  /// Queued bytes not yet written above which `log` waits for the writer to catch up, so a
  /// flood of lines slows its producer instead of growing memory without bound.
  std::uint64_t maxBacklogBytes = 8u << 20;

  /// The defaults with the directory `QUIBEX_LOG_DIR`, else `$XDG_STATE_HOME/quibex/logs`.
  static LogSettings defaults(const EnvLookup& env);
};

class LogManager {
 public:
  using Clock = std::function<SystemTime()>;

  /// Creates the log directory with its parents (errors ignored). `clock` stamps lines.
  explicit LogManager(
      LogSettings settings, Clock clock = [] { return std::chrono::system_clock::now(); });
  /// Writes every queued line before returning.
  ~LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  /// Stamps `message` now and queues "[time] message\n" for `file`. Returns at once.
  void log(std::string_view message, LogFile file) { log(std::span(&message, 1), file); }
  /// The same for several messages, in order, under one stamp: one call for a batch of
  /// lines that arrived together.
  void log(std::span<const std::string_view> messages, LogFile file);
  void logRelay(std::string_view message) { log(message, LogFile::relay); }
  /// Waits until every line queued before the call is written.
  void flush();

  const std::filesystem::path& logDirectory() const { return settings_.logDirectory; }
  const LogSettings& settings() const { return settings_; }

 private:
  struct OpenFile {
    int fd = -1;
    std::uint64_t position = 0;
  };
  // The lines queued for one file, back to back, with where each ends.
  struct Batch {
    std::string bytes;
    std::vector<std::size_t> lineEnds;
  };

  // The newest bytes this manager wrote to one file, up to keepSize of them, so that a cut
  // knows the part it keeps without reading the file back: a ring that fills up to its
  // capacity and then wraps at `next`. `held` of its bytes are valid and end at file offset
  // `end`; `known` is false while the newest bytes of the file are not this manager's.
  struct Tail {
    std::string ring;
    std::size_t next = 0;
    std::size_t held = 0;
    std::uint64_t end = 0;
    bool known = false;

    void restart(std::uint64_t fileEnd);
    void append(std::string_view bytes, std::size_t capacity);
    /// The newest `count` bytes (at most `held`), oldest first, in at most two pieces.
    std::array<std::string_view, 2> newest(std::size_t count) const;
  };

  void drain();
  void writeBatch(LogFile file, const Batch& batch);
  bool ensureOpen(LogFile file);
  void closeFile(LogFile file);
  void cut(LogFile file);
  void cutFromFile(LogFile file);
  /// Opens archive ".1" for appending, moving the ring down first when it is full; -1 when
  /// it cannot be opened.
  int openArchive(LogFile file);
  std::filesystem::path pathOf(LogFile file) const;
  std::string rotationMarker(LogFile file) const;
  /// At most this many of a file's newest bytes are held; a larger keepSize cuts by reading
  /// the file back.
  std::size_t tailCapacity() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(settings_.keepSize, 64u << 20));
  }

  const LogSettings settings_;
  const Clock clock_;

  std::mutex pendingMutex_;
  std::condition_variable backlogDrained_;
  std::array<Batch, 2> pending_;  // by file: app, relay
  std::uint64_t pendingBytes_ = 0;
  bool drainQueued_ = false;

  // Touched only on queue_.
  std::map<LogFile, OpenFile> files_;
  std::array<Batch, 2> writing_;  // swapped with pending_ so both keep their capacity
  std::array<Tail, 2> tails_;     // by file, as pending_
  std::string cutBuffer_;         // a file being cut, when it has to be read back

  SerialQueue queue_{"com.quibex.logmanager"};  // last: joined before the rest goes
};

}  // namespace quibex
