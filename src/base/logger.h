// The three places a component writes log lines: the system log (stderr in this port,
// one line per message with its bracketed component prefix), the application log file and
// the relay log file. Components take a Logger& from their composition root; the real one
// sits on LogManager, tests use RecordingLogger. Implementations are thread-safe.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibex {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void system(std::string_view line) = 0;
  virtual void app(std::string_view line) = 0;
  virtual void relay(std::string_view line) = 0;
  /// Several relay lines at once, in order: what one chunk of sidecar output holds. The
  /// default hands them to relay() one at a time.
  virtual void relayBatch(std::span<const std::string_view> lines) {
    for (std::string_view line : lines) relay(line);
  }
};

/// Keeps every line in memory, in order, for tests to read.
class RecordingLogger : public Logger {
 public:
  void system(std::string_view line) override { add(systemLines, line); }
  void app(std::string_view line) override { add(appLines, line); }
  void relay(std::string_view line) override { add(relayLines, line); }

  std::vector<std::string> systemLines, appLines, relayLines;

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mutex_);
    to.emplace_back(line);
  }
  std::mutex mutex_;
};

}  // namespace quibex
