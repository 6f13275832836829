// The product's Logger: application and relay lines go to the LogManager's files, system
// lines to standard error (one write per line, so lines from threads never interleave).
// Holds the LogManager by reference; thread-safe like the LogManager.
#pragma once

#include "base/logger.h"
#include "logs/log_manager.h"

namespace quibex {

class LogManagerLogger : public Logger {
 public:
  explicit LogManagerLogger(LogManager& logs) : logs_(logs) {}
  void system(std::string_view line) override;
  void app(std::string_view line) override { logs_.log(line, LogFile::app); }
  void relay(std::string_view line) override { logs_.log(line, LogFile::relay); }
  void relayBatch(std::span<const std::string_view> lines) override {
    logs_.log(lines, LogFile::relay);
  }

 private:
  LogManager& logs_;
};

}  // namespace quibex
