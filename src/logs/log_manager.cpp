#include "logs/log_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/durable_file.h"
#include "base/file_io.h"
#include "base/xdg_paths.h"

namespace quibex {

namespace fs = std::filesystem;

std::string_view logFileName(LogFile file) {
  return file == LogFile::app ? "app.log" : "relay.log";
}

LogSettings LogSettings::defaults(const EnvLookup& env) {
  LogSettings settings;
  if (auto dir = env("QUIBEX_LOG_DIR"); dir && !dir->empty()) {
    settings.logDirectory = *dir;
  } else {
    settings.logDirectory = XdgPaths::fromEnvironment(env).stateHome / "quibex" / "logs";
  }
  return settings;
}

LogManager::LogManager(LogSettings settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  std::error_code ignored;
  fs::create_directories(settings_.logDirectory, ignored);
}

LogManager::~LogManager() {
  flush();
  queue_.sync([this] {
    for (auto& [file, open] : files_) {
      if (open.fd >= 0) ::close(open.fd);
    }
    files_.clear();
  });
}

namespace {

std::size_t indexOf(LogFile file) { return file == LogFile::app ? 0 : 1; }

// The time stamp of a line, formatted once per millisecond and thread: a busy log writes
// hundreds of lines within one.
std::string_view stampOf(SystemTime time) {
  thread_local std::int64_t cachedMillisecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cached;
  auto millisecond = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
  if (millisecond != cachedMillisecond) {
    cached = formatIso8601(time);
    cachedMillisecond = millisecond;
  }
  return cached;
}

}  // namespace

void LogManager::log(std::span<const std::string_view> messages, LogFile file) {
  if (messages.empty()) return;
  std::string_view stamp = stampOf(clock_());
  std::size_t bytes = 0;
  for (std::string_view message : messages) bytes += stamp.size() + message.size() + 4;
  bool queueDrain = false;
  {
    std::unique_lock lock(pendingMutex_);
    // Only a writer that has fallen far behind makes the caller wait (never the writer's
    // own thread, which is what empties the backlog).
    if (pendingBytes_ > settings_.maxBacklogBytes && !queue_.isCurrent()) {
      if (!drainQueued_) {
        drainQueued_ = true;
        lock.unlock();
        queue_.async([this] { drain(); });
        lock.lock();
      }
      backlogDrained_.wait(lock, [this] { return pendingBytes_ <= settings_.maxBacklogBytes; });
    }
    // Straight into the file's batch: no allocation per line.
    Batch& batch = pending_[indexOf(file)];
    for (std::string_view message : messages) {
      batch.bytes += '[';
      batch.bytes += stamp;
      batch.bytes += "] ";
      batch.bytes += message;
      batch.bytes += '\n';
      batch.lineEnds.push_back(batch.bytes.size());
    }
    pendingBytes_ += bytes;
    if (!drainQueued_) drainQueued_ = queueDrain = true;
  }
  if (queueDrain) queue_.async([this] { drain(); });
}

void LogManager::flush() {
  // Any drain queued before this point runs before the empty task below.
  queue_.sync([] {});
}

void LogManager::drain() {
  {
    std::lock_guard lock(pendingMutex_);
    writing_.swap(pending_);
    pendingBytes_ = 0;
    drainQueued_ = false;
  }
  backlogDrained_.notify_all();
  // Each file's lines keep their order; the two files are independent.
  for (LogFile file : {LogFile::app, LogFile::relay}) {
    Batch& batch = writing_[indexOf(file)];
    if (!batch.lineEnds.empty()) writeBatch(file, batch);
    batch.bytes.clear();
    batch.lineEnds.clear();
    // A flood's batch is not kept for the rest of the run.
    if (batch.bytes.capacity() > 2 * settings_.maxBacklogBytes) Batch().bytes.swap(batch.bytes);
  }
}

fs::path LogManager::pathOf(LogFile file) const {
  return settings_.logDirectory / std::string(logFileName(file));
}

bool LogManager::ensureOpen(LogFile file) {
  OpenFile& open = files_[file];
  if (open.fd >= 0) return true;
  // O_APPEND: another process (a second launch saying it hands over) may write one line
  // to the same file; each write lands at the real end instead of over its bytes.
  int fd = ::open(pathOf(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    ::close(fd);
    return false;
  }
  open.fd = fd;
  open.position = static_cast<std::uint64_t>(end);
  // Reopened after a cut of ours, the file still ends where our bytes end; otherwise
  // nothing before its end is known.
  Tail& tail = tails_[indexOf(file)];
  if (!tail.known || tail.end != open.position) tail.restart(open.position);
  return true;
}

void LogManager::closeFile(LogFile file) {
  auto it = files_.find(file);
  if (it == files_.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  files_.erase(it);
}

void LogManager::writeBatch(LogFile file, const Batch& batch) {
  // Lines go out together until one of them pushes the file past maxFileSize; then what is
  // gathered is written and the file is cut, exactly as if each line had been written on
  // its own.
  std::string_view bytes = batch.bytes;
  Tail& tail = tails_[indexOf(file)];
  const std::size_t capacity = tailCapacity();
  auto write = [&](int fd, std::string_view part) {
    if (!writeAll(fd, part)) {
      tail.known = false;  // an unknown part of it may be in the file
      closeFile(file);
      return false;
    }
    tail.append(part, capacity);
    return true;
  };
  std::size_t unwritten = 0, lineStart = 0;
  for (std::size_t end : batch.lineEnds) {
    std::size_t begin = lineStart;
    lineStart = end;
    if (!ensureOpen(file)) {  // dropped (nothing is gathered while the file is closed)
      unwritten = end;
      continue;
    }
    OpenFile& open = files_[file];
    open.position += end - begin;
    if (open.position <= settings_.maxFileSize) continue;
    bool ok = write(open.fd, bytes.substr(unwritten, end - unwritten));
    unwritten = end;
    if (ok) cut(file);
  }
  auto it = files_.find(file);
  if (unwritten < bytes.size() && it != files_.end() && it->second.fd >= 0)
    (void)write(it->second.fd, bytes.substr(unwritten));
}

std::string LogManager::rotationMarker(LogFile file) const {
  std::string marker = "[LOG ROTATED \xE2\x80\x94 older entries in ";
  marker += logFileName(file);
  marker += ".1]\n";
  return marker;
}

namespace {

// Whether `fd` and `path` are one file of `size` bytes: nobody has replaced the file or
// written to it behind our back.
bool isSameFileOfSize(int fd, const fs::path& path, std::uint64_t size) {
  struct stat byFd {
  }, byPath{};
  return ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byPath) == 0 &&
         byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino &&
         static_cast<std::uint64_t>(byPath.st_size) == size;
}

// Copies the first `count` bytes of `from` to `to` at its current offset, in the kernel
// where it can; reading and writing through `scratch` where it cannot.
void copyHead(int from, int to, std::uint64_t count, std::string& scratch) {
  loff_t offset = 0;
  while (count > 0) {
    ssize_t n = ::copy_file_range(from, &offset, to, nullptr, count, 0);
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
      return;
    break;  // not supported between these files
  }
  scratch.resize(1 << 20);
  while (count > 0) {
    ssize_t n =
        ::pread(from, scratch.data(), std::min<std::uint64_t>(count, scratch.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(to, std::string_view(scratch.data(), static_cast<std::size_t>(n))))
      return;
    offset += n;
    count -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void LogManager::cut(LogFile file) {
  // The newest keepSize bytes are usually still held in memory: the kept part is written
  // from there and the rest goes to the archive straight from the file, which is never read
  // into memory. When they are not held (just after start, or after another writer's line)
  // the file is read back whole.
  const fs::path path = pathOf(file);
  const OpenFile open = files_[file];
  Tail& tail = tails_[indexOf(file)];
  const std::uint64_t size = open.position;
  const std::uint64_t keepSize = settings_.keepSize;
  bool held = tail.known && tail.end == size && (tail.held >= keepSize || tail.held == size) &&
              isSameFileOfSize(open.fd, path, size);
  closeFile(file);
  if (!held) return cutFromFile(file);
  if (size <= keepSize) return;

  auto pieces = tail.newest(static_cast<std::size_t>(keepSize));
  if (auto lf = pieces[0].find('\n'); lf != std::string_view::npos) {
    pieces[0].remove_prefix(lf + 1);
  } else if (lf = pieces[1].find('\n'); lf != std::string_view::npos) {
    pieces[0] = {};
    pieces[1].remove_prefix(lf + 1);
  }
  const std::size_t keptSize = pieces[0].size() + pieces[1].size();

  int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  if (int archiveFd = openArchive(file); archiveFd >= 0) {
    copyHead(source, archiveFd, size - keptSize, cutBuffer_);
    ::close(archiveFd);
  }
  ::close(source);

  std::string marker = rotationMarker(file);
  // Through a temporary file and a rename, so a reader never sees a half-written log and a
  // crash before the rename leaves the whole file (its head perhaps in the archive twice).
  // No fsync: the log is rewritten often under load and is not worth a disk flush each
  // time.
  fs::path temporary = path;
  temporary += ".rotating";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = writeAll(fd, marker) && writeAll(fd, pieces[0]) && writeAll(fd, pieces[1]);
  ::close(fd);
  std::error_code ignored;
  if (ok) fs::rename(temporary, path, ignored);
  if (!ok || ignored) {
    fs::remove(temporary, ignored);
    return;
  }
  // The file is now the marker and the kept part, which is the newest of the bytes held.
  tail.held = keptSize;
  tail.end = marker.size() + keptSize;
}

void LogManager::cutFromFile(LogFile file) {
  fs::path path = pathOf(file);
  if (!readFileInto(path, cutBuffer_) || cutBuffer_.size() <= settings_.keepSize) return;
  std::string_view all(cutBuffer_);
  std::string_view kept = all.substr(all.size() - settings_.keepSize);
  if (auto lf = kept.find('\n'); lf != std::string_view::npos) kept.remove_prefix(lf + 1);
  if (int archiveFd = openArchive(file); archiveFd >= 0) {
    (void)writeAll(archiveFd, all.substr(0, all.size() - kept.size()));
    ::close(archiveFd);
  }
  std::string marker = rotationMarker(file);
  fs::path temporary = path;
  temporary += ".rotating";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = writeAll(fd, marker) && writeAll(fd, kept);
  ::close(fd);
  std::error_code ignored;
  if (ok) fs::rename(temporary, path, ignored);
  if (!ok || ignored) {
    fs::remove(temporary, ignored);
    return;
  }
  Tail& tail = tails_[indexOf(file)];
  tail.restart(0);
  tail.append(marker, tailCapacity());
  tail.append(kept, tailCapacity());
}

int LogManager::openArchive(LogFile file) {
  std::string base = pathOf(file).string();
  auto archivePath = [&](int index) { return base + "." + std::to_string(index); };
  std::error_code ignored;
  std::uint64_t firstSize = 0;
  struct stat st {};
  if (::stat(archivePath(1).c_str(), &st) == 0) firstSize = static_cast<std::uint64_t>(st.st_size);
  if (firstSize >= settings_.archiveCap) {
    int count = settings_.archiveCount;
    if (count >= 1) fs::remove(archivePath(count), ignored);
    if (count > 1) {
      for (int i = count - 1; i >= 1; --i) {
        if (fs::exists(archivePath(i), ignored))
          fs::rename(archivePath(i), archivePath(i + 1), ignored);
      }
    } else {
      fs::remove(archivePath(1), ignored);
    }
  }
  // Not O_APPEND, which the kernel's file-to-file copy refuses: written at the end instead.
  int fd = ::open(archivePath(1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && ::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void LogManager::Tail::restart(std::uint64_t fileEnd) {
  held = 0;
  end = fileEnd;
  known = true;
}

void LogManager::Tail::append(std::string_view bytes, std::size_t capacity) {
  end += bytes.size();
  if (capacity == 0) return;
  const std::size_t total = bytes.size();
  if (total >= capacity) {
    ring.assign(bytes.substr(total - capacity));
    next = held = capacity;
    return;
  }
  if (ring.size() < capacity) {  // still filling: bytes in order, `next` at the end
    // Its full size at once: growing by doubling would copy it over and over.
    if (ring.capacity() < capacity) ring.reserve(capacity);
    std::size_t first = std::min(capacity - ring.size(), total);
    ring.append(bytes.substr(0, first));
    next = ring.size();
    bytes.remove_prefix(first);
  }
  while (!bytes.empty()) {  // full: overwrite the oldest
    if (next == ring.size()) next = 0;
    std::size_t n = std::min(bytes.size(), ring.size() - next);
    std::memcpy(ring.data() + next, bytes.data(), n);
    next += n;
    bytes.remove_prefix(n);
  }
  held = std::min(held + total, ring.size());
}

std::array<std::string_view, 2> LogManager::Tail::newest(std::size_t count) const {
  std::string_view all(ring);
  if (count <= next) return {all.substr(next - count, count), {}};
  std::size_t older = count - next;
  return {all.substr(all.size() - older), all.substr(0, next)};
}

}  // namespace quibex
