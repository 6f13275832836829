#include "extension/frame_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "base/file_io.h"

namespace quibex::extension {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

FrameReader::FrameReader(int fd, std::uint32_t maxFrame) : fd_(fd), maxFrame_(maxFrame) {}

bool FrameReader::fill(std::size_t count) {
  while (buffer_.size() - start_ < count) {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    std::size_t have = buffer_.size();
    std::size_t want = std::max(count - have, kReadChunk);
    buffer_.resize(have + want);
    ssize_t got = ::read(fd_, buffer_.data() + have, want);
    if (got < 0 && errno == EINTR) {
      buffer_.resize(have);
      continue;
    }
    buffer_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) readError_ = true;
    if (got <= 0) return false;
  }
  return true;
}

bool FrameReader::skipPending() {
  while (skip_ > 0) {
    std::size_t buffered = buffer_.size() - start_;
    if (buffered > 0) {
      std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buffered));
      start_ += drop;
      skip_ -= drop;
      continue;
    }
    buffer_.clear();
    start_ = 0;
    char scratch[kReadChunk];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, sizeof scratch));
    ssize_t got = ::read(fd_, scratch, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readError_ = true;
    if (got <= 0) return false;
    skip_ -= static_cast<std::uint64_t>(got);
  }
  return true;
}

FrameReader::Item FrameReader::next() {
  if (!skipPending()) return readError_ ? End::kReadError : End::kTruncated;
  if (!fill(4)) {
    if (readError_) return End::kReadError;
    return buffer_.size() == start_ ? End::kClean : End::kTruncated;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + start_, sizeof length);
  if (length > maxFrame_) {
    start_ += 4;
    skip_ = length;
    return Oversized{length};
  }
  if (!fill(4 + static_cast<std::size_t>(length)))
    return readError_ ? End::kReadError : End::kTruncated;
  Frame frame{std::string(buffer_.data() + start_ + 4, length)};
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    // A large frame's buffer is not kept for the rest of the session.
    if (buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
  }
  return frame;
}

FrameWriter::FrameWriter(int fd) : fd_(fd) {}

tl::expected<void, std::string> FrameWriter::write(std::string_view payload) {
  std::string bytes = frameBytes(payload);
  std::lock_guard lock(mutex_);
  if (auto w = writeAll(fd_, bytes); !w) return tl::unexpected(w.error().message());
  return {};
}

std::string encodeReply(const Json& reply) {
  std::string text = dumpCompact(reply);
  if (text.size() <= kMaxOutgoingFrame) return text;
  return dumpCompact(Json{{"error", "Reply too large: " + std::to_string(text.size()) + " bytes"}});
}

std::string frameBytes(std::string_view payload) {
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  std::string bytes(sizeof length + payload.size(), '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  std::memcpy(bytes.data() + sizeof length, payload.data(), payload.size());
  return bytes;
}

}  // namespace quibex::extension
