// Low-level file writing shared by every writer in the program: writing all of a buffer
// to a descriptor, flushing a folder so a rename or a new name in it survives a power
// loss, and advisory locks (flock) held for the life of an object. Safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace quibex {

/// Writes all of `bytes` to the blocking descriptor `fd`, retrying after interrupted and
/// short writes. On failure the error is the system's; an unknown part of the bytes may
/// have been written.
[[nodiscard]] tl::expected<void, std::error_code> writeAll(int fd, std::string_view bytes);

/// Flushes the folder itself to disk (the names in it, not the files' contents). The
/// empty path means the current folder.
tl::expected<void, std::error_code> syncFolder(const std::filesystem::path& folder);

struct FileLockError {
  bool busy = false;    ///< another holder has it and the caller asked not to wait
  std::string message;  ///< names the path and the system's reason
};

/// An advisory lock (flock) on one file or folder, released when the object is destroyed
/// or the process ends, so a crashed holder leaves nothing stale. Locks taken through
/// different opens of the same path exclude each other, also inside one process.
class FileLock {
 public:
  struct Options {
    bool shared = false;  ///< a shared lock instead of an exclusive one
    bool wait = true;     ///< wait for a conflicting holder; false fails at once with `busy`
    bool create = true;   ///< create a missing lock file (mode 0600); false fails instead
  };

  /// Locks the regular file `path` (never following a symbolic link at its end).
  [[nodiscard]] static tl::expected<FileLock, FileLockError> onFile(
      const std::filesystem::path& path, Options options);
  [[nodiscard]] static tl::expected<FileLock, FileLockError> onFile(
      const std::filesystem::path& path) {
    return onFile(path, Options{});
  }
  /// Locks the existing folder `path` itself.
  [[nodiscard]] static tl::expected<FileLock, FileLockError> onFolder(
      const std::filesystem::path& path, Options options);
  [[nodiscard]] static tl::expected<FileLock, FileLockError> onFolder(
      const std::filesystem::path& path) {
    return onFolder(path, Options{});
  }

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static tl::expected<FileLock, FileLockError> lockOpened(int fd, const std::filesystem::path& path,
                                                          Options options);
  int fd_;
};

}  // namespace quibex
