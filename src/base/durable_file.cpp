#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/uuid.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {
std::string errnoText(const char* step) { return std::string(step) + ": " + std::strerror(errno); }
std::string errorText(const char* step, const std::error_code& error) {
  return std::string(step) + ": " + error.message();
}
}  // namespace

fs::path durableTemporaryPath(const fs::path& target) {
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + newUuidString() + ".tmp";
  return tmp;
}

std::optional<std::string_view> durableWriteTarget(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  if (name.size() < kUuidLength + 1 || !isCanonicalUuid(name.substr(name.size() - kUuidLength)))
    return std::nullopt;
  name.remove_suffix(kUuidLength);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  for (char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return name.substr(0, dot);
}

tl::expected<void, std::string> writeFileDurably(const fs::path& path, std::string_view bytes,
                                                 unsigned mode) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = durableTemporaryPath(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(errnoText("create temporary file"));
  ::fchmod(fd, mode);  // not subject to the umask
  if (auto w = writeAll(fd, bytes); !w) {
    auto err = errorText("write", w.error());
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
  auto written = writeAll(fd, bytes);
  bool ok = written.has_value();
  auto err = ok ? std::string() : errorText("write", written.error());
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
  std::string out;
  if (!readFileInto(path, out)) return std::nullopt;
  return out;
}

bool readFileInto(const fs::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Sized for the file as it is now; a file that grows meanwhile is read to its end.
  std::size_t used = 0;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return true;
}

}  // namespace quibex
