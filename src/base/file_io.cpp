#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quibex {

namespace {
std::error_code lastError() { return {errno, std::system_category()}; }
}  // namespace

tl::expected<void, std::error_code> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(lastError());
    }
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, std::error_code> syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(lastError());
  int rc = ::fsync(fd);
  auto error = lastError();
  ::close(fd);
  if (rc != 0) return tl::unexpected(error);
  return {};
}

tl::expected<FileLock, FileLockError> FileLock::onFile(const std::filesystem::path& path,
                                                       Options options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (options.create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0)
    return tl::unexpected(
        FileLockError{false, "Cannot open " + path.string() + ": " + std::strerror(errno)});
  return lockOpened(fd, path, options);
}

tl::expected<FileLock, FileLockError> FileLock::onFolder(const std::filesystem::path& path,
                                                         Options options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected(
        FileLockError{false, "Cannot open " + path.string() + ": " + std::strerror(errno)});
  return lockOpened(fd, path, options);
}

tl::expected<FileLock, FileLockError> FileLock::lockOpened(int fd,
                                                           const std::filesystem::path& path,
                                                           Options options) {
  int operation = (options.shared ? LOCK_SH : LOCK_EX) | (options.wait ? 0 : LOCK_NB);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return tl::unexpected(FileLockError{true, path.string() + " is locked"});
    return tl::unexpected(
        FileLockError{false, "Cannot lock " + path.string() + ": " + std::strerror(error)});
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace quibex
