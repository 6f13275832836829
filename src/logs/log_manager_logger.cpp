#include "logs/log_manager_logger.h"

#include <unistd.h>

#include <string>

#include "base/file_io.h"

namespace quibex {

void LogManagerLogger::system(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)writeAll(STDERR_FILENO, out);  // nowhere to report a failure to write to stderr
}

}  // namespace quibex
