#include "extension/stderr_logger.h"

#include <string>

#include "base/file_io.h"

namespace quibex::extension {

void StderrLogger::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)writeAll(fd_, text);  // nowhere to report a failure to write to stderr
}

}  // namespace quibex::extension
