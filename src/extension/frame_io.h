// The browsers' native-messaging framing: every message is a 32-bit length in native byte
// order followed by that many bytes of UTF-8 JSON. FrameReader is used by the one thread
// that reads standard input; FrameWriter may be shared by any number of threads and writes
// each frame whole (header and body under one lock), so frames never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace quibex::extension {

/// Larger messages from the browser are refused unread.
inline constexpr std::uint32_t kMaxIncomingFrame = 64u * 1024 * 1024;
/// The browsers drop a host whose message to them is larger than this.
inline constexpr std::size_t kMaxOutgoingFrame = 1024 * 1024;

/// Messages nested deeper than this (objects and arrays, the message itself at level 1) are
/// not read whole: every later step (copying, serialising) recurses once per level.
inline constexpr std::size_t kMaxMessageDepth = 512;

/// The member a message may carry to be paired with its reply, echoed unchanged in it.
inline constexpr std::string_view kNativeMessageIdKey = "_nativeMessageId";

struct DecodedMessage {
  /// The document; when `tooDeep`, the values below the limit are left out, and so is any
  /// member of the top-level object that held one.
  Json value;
  bool tooDeep = false;
  /// Set when the payload could be read only by replacing what it actually said: bytes that
  /// are not UTF-8 (read as U+FFFD) or a number no double can hold (read as null). Names the
  /// first such place; the message is answered with it instead of being carried out.
  std::optional<std::string> problem;
};

/// Parses one frame's payload with the nesting limit, in memory that does not grow with
/// the depth. A `\u` escape of half a surrogate pair that has no other half (what a
/// browser's JSON writer emits for a string cut inside a pair) reads as U+FFFD, as the
/// browsers themselves do when they convert such a string to UTF-8. nullopt when the
/// payload is not one JSON document even after that.
std::optional<DecodedMessage> decodeMessage(std::string_view payload);

class FrameReader {
 public:
  struct Frame {
    std::string payload;
  };
  /// A frame whose announced length exceeds the limit. Its bytes are discarded in small
  /// pieces by the next call to next(), never held in memory.
  struct Oversized {
    std::uint64_t length = 0;
  };
  enum class End {
    kClean,      ///< end of input between frames
    kTruncated,  ///< end of input inside a frame (header or body)
    kReadError,
  };
  using Item = std::variant<Frame, Oversized, End>;

  explicit FrameReader(int fd, std::uint32_t maxFrame = kMaxIncomingFrame);

  /// Blocks until a whole frame, an oversized header or the end of input.
  Item next();
  /// Whether bytes already read from the descriptor wait for the next call: then the
  /// descriptor may never become readable again for them.
  bool hasBufferedBytes() const { return start_ < buffer_.size(); }

 private:
  /// Makes at least `count` unread bytes available; false at end of input or on error.
  bool fill(std::size_t count);
  bool skipPending();

  int fd_;
  std::uint32_t maxFrame_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  ///< first unread byte in buffer_
  std::uint64_t skip_ = 0;
  bool readError_ = false;
};

class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  /// Writes the length header and the payload as one unit. Fails once the reader is gone.
  [[nodiscard]] tl::expected<void, std::string> write(std::string_view payload);

 private:
  int fd_;
  std::mutex mutex_;
};

/// The frame body for a reply: its compact JSON, or, when that exceeds kMaxOutgoingFrame,
/// an object with `error` "Reply too large: " + size + " bytes" that keeps the reply's
/// `_nativeMessageId` when it fits.
std::string encodeReply(const Json& reply);

/// The length header followed by the payload, for writers of test input and benchmarks.
std::string frameBytes(std::string_view payload);

}  // namespace quibex::extension
