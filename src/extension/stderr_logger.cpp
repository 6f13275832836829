#include "extension/stderr_logger.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace quibex::extension {

void StderrLogger::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace quibex::extension
