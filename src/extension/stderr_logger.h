// The extension host's Logger: every line goes to standard error, the only place a
// native-messaging host may write text (standard output carries frames only). Each line
// is written with one write call so that lines of concurrent workers never mix.
// Thread-safe; built by the program's composition root.
#pragma once

#include "base/logger.h"

namespace quibex::extension {

class StderrLogger final : public Logger {
 public:
  explicit StderrLogger(int fd = 2) : fd_(fd) {}
  void system(std::string_view line) override { writeLine(line); }
  void app(std::string_view line) override { writeLine(line); }
  void relay(std::string_view line) override { writeLine(line); }

 private:
  void writeLine(std::string_view line);
  int fd_;
};

}  // namespace quibex::extension
