#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/uuid.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {
std::string errnoText(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const fs::path& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

tl::expected<void, std::string> writeFileDurably(const fs::path& path, std::string_view bytes,
                                                 unsigned mode) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = folder / ("." + path.filename().string() + ".tmp-" + newUuidString());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(errnoText("create temporary file"));
  ::fchmod(fd, mode);  // not subject to the umask
  if (!writeAll(fd, bytes)) {
    auto err = errnoText("write");
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(err);
  }
  if (::fsync(fd) != 0) {
    auto err = errnoText("fsync");
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(err);
  }
  if (::close(fd) != 0) {
    auto err = errnoText("close");
    ::unlink(tmp.c_str());
    return tl::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errnoText("rename");
    ::unlink(tmp.c_str());
    return tl::unexpected(err);
  }
  syncFolder(folder);
  return {};
}

tl::expected<void, std::string> appendDurably(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  bool existed = fs::exists(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(errnoText("open"));
  bool ok = writeAll(fd, bytes);
  auto err = ok ? std::string() : errnoText("write");
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errnoText("fsync");
  }
  ::close(fd);
  if (!existed) syncFolder(path.parent_path());
  if (!ok) return tl::unexpected(err);
  return {};
}

std::optional<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quibex
