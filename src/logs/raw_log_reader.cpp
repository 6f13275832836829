#include "logs/raw_log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quibex {

namespace {

constexpr std::size_t kChunkSize = 8192;
constexpr int kLineFeedsToKeepAfter = 200;

RawLogTailError fileError(std::string what) {
  return RawLogTailError{RawLogTailError::Kind::file, what + ": " + std::strerror(errno)};
}

class FdReader : public RawLogReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }

  tl::expected<std::string, RawLogTailError> read(std::size_t maxCount) override {
    std::string out(maxCount, '\0');
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), maxCount);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(fileError("read"));
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }

  tl::expected<void, RawLogTailError> seek(std::uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return tl::unexpected(fileError("seek"));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

tl::expected<std::string, RawLogTailError> readRawLogRange(RawLogReader& reader,
                                                           std::size_t count) {
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    std::size_t wanted = count - out.size();
    auto piece = reader.read(wanted);
    if (!piece) return tl::unexpected(piece.error());
    if (piece->empty() || piece->size() > wanted)
      return tl::unexpected(RawLogTailError{RawLogTailError::Kind::unexpectedEOF, {}});
    out += *piece;
  }
  return out;
}

tl::expected<std::string, RawLogTailError> readRawLogTail(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fileError("open " + file.string()));
  FdReader reader(fd);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return tl::unexpected(fileError("seek"));

  // Chunks are collected from the end backwards, then joined in file order.
  std::vector<std::string> chunks;
  std::uint64_t position = static_cast<std::uint64_t>(end);
  std::uint64_t keptStart = 0;
  int lineFeeds = 0;
  bool found = false;
  while (position > 0 && !found) {
    std::uint64_t start = position > kChunkSize ? position - kChunkSize : 0;
    if (auto s = reader.seek(start); !s) return tl::unexpected(s.error());
    auto chunk = readRawLogRange(reader, static_cast<std::size_t>(position - start));
    if (!chunk) return tl::unexpected(chunk.error());
    for (std::size_t i = chunk->size(); i-- > 0;) {
      if ((*chunk)[i] == '\n' && ++lineFeeds == kLineFeedsToKeepAfter) {
        chunk->erase(0, i + 1);
        keptStart = start + i + 1;
        found = true;
        break;
      }
    }
    chunks.push_back(std::move(*chunk));
    position = start;
  }
  std::string text;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  if (!isValidUtf8(text))
    return tl::unexpected(RawLogTailError{RawLogTailError::Kind::invalidUTF8, {}});
  if (keptStart == 0 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

}  // namespace quibex
