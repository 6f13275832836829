#include "logs/log_manager_logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quibex {

void LogManagerLogger::system(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::string_view rest(out);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quibex
