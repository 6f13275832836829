// Splits a byte stream from a sidecar pipe into lines: cut at each line feed, invalid
// UTF-8 repaired with U+FFFD, leading and trailing white space and line breaks trimmed,
// blank lines dropped. The unterminated tail waits for more bytes; there is no length
// limit and no time-out. One per stream; `feed` and `reset` are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace quibex {

class LineBuffer {
 public:
  /// Appends `bytes` and returns the lines they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  /// The same, handing each line to `onLine` (under the buffer's lock) instead of
  /// collecting them. The view is valid only during the call.
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& onLine);
  /// Drops the unterminated tail.
  void reset();

 private:
  std::mutex mutex_;
  std::string buffer_;
  std::string scratch_;  // a repaired line
};

/// Trims Unicode white space and line breaks at both ends of valid UTF-8.
std::string_view trimWhitespace(std::string_view text);

}  // namespace quibex
