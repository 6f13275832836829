// Raw readers over a log file for the debug-log export: the last 199 lines of a log
// (`readRawLogTail`) and exact-length reads (`readRawLogRange`). Plain functions; safe on
// any thread, they read files the LogManager may be appending to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "base/utf8.h"

namespace quibex {

struct RawLogTailError {
  enum class Kind { unexpectedEOF, invalidUTF8, file };
  Kind kind;
  std::string message;  ///< for `file`, what failed; otherwise empty
  bool operator==(const RawLogTailError&) const = default;
};

/// Something bytes can be read from, at a position.
class RawLogReader {
 public:
  virtual ~RawLogReader() = default;
  /// Reads up to `maxCount` bytes at the current position; empty at end of input.
  virtual tl::expected<std::string, RawLogTailError> read(std::size_t maxCount) = 0;
  virtual tl::expected<void, RawLogTailError> seek(std::uint64_t offset) = 0;
};

/// Exactly `count` bytes from the reader's position. A read that returns nothing, or more
/// than was asked for, is `unexpectedEOF`.
tl::expected<std::string, RawLogTailError> readRawLogRange(RawLogReader& reader, std::size_t count);

/// The text after the 200th line feed counted from the end (so a file ending in a line
/// feed gives its last 199 lines), or the whole file when it has fewer. A byte-order mark
/// is dropped only at the very start of the file. Not UTF-8: `invalidUTF8`.
tl::expected<std::string, RawLogTailError> readRawLogTail(const std::filesystem::path& file);

}  // namespace quibex
