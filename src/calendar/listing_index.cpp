#include "calendar/listing_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quibex::calendar {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'C', 'Q', 'I', 'N', 'D', 'E', 'X', '1'};

std::uint64_t fnv1a(const char* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

template <typename T>
void put(std::string& out, T value) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.append(b, sizeof(T));
}

// Reads values from the index file's bytes; any read past the end marks it failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    T value{};
    if (bytes_.size() - pos_ < sizeof(T)) {
      failed_ = true;
      pos_ = bytes_.size();
      return value;
    }
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::string text() {
    auto size = get<std::uint32_t>();
    if (failed_ || bytes_.size() - pos_ < size) {
      failed_ = true;
      return {};
    }
    std::string out(bytes_.substr(pos_, size));
    pos_ += size;
    return out;
  }
  bool failed() const { return failed_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::optional<std::string> readWhole(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 28)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used != out.size()) return std::nullopt;
  return out;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modifiedNs = nanoseconds(st.st_mtim);
  s.changedNs = nanoseconds(st.st_ctim);
  return s;
}

fs::path FolderIndex::fileFor(const fs::path& indexFolder, const fs::path& folder) {
  char name[40];
  std::snprintf(name, sizeof name, "%016llx.index",
                static_cast<unsigned long long>(fnv1a(folder.c_str(), folder.native().size())));
  return indexFolder / name;
}

FolderIndex FolderIndex::load(const IndexPlace& place, const fs::path& folder) {
  FolderIndex index;
  index.file_ = fileFor(place.folder, folder);
  index.folder_ = folder.native();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  index.trustedBeforeNs_ = nanoseconds(now) - place.settleNs;

  auto bytes = readWhole(index.file_);
  if (!bytes || bytes->size() < sizeof kMagic + sizeof(std::uint64_t) ||
      std::memcmp(bytes->data(), kMagic, sizeof kMagic) != 0)
    return index;
  const std::size_t bodySize = bytes->size() - sizeof(std::uint64_t);
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes->data() + bodySize, sizeof sum);
  if (sum != fnv1a(bytes->data(), bodySize)) return index;

  Reader r(std::string_view(*bytes).substr(sizeof kMagic, bodySize - sizeof kMagic));
  if (r.text() != index.folder_) return index;  // another folder's (a name clash)
  auto count = r.get<std::uint32_t>();
  std::unordered_map<std::string, Loaded> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
    std::string name = r.text();
    Entry e;
    e.stamp.device = r.get<std::uint64_t>();
    e.stamp.inode = r.get<std::uint64_t>();
    e.stamp.size = r.get<std::uint64_t>();
    e.stamp.modifiedNs = r.get<std::int64_t>();
    e.stamp.changedNs = r.get<std::int64_t>();
    auto hasDays = r.get<std::uint8_t>();
    auto first = r.get<std::int32_t>();
    auto last = r.get<std::int32_t>();
    if (hasDays > 1) return index;
    if (hasDays) e.days = DaySpan{first, last};
    entries.emplace(std::move(name), Loaded{e});
  }
  if (r.failed() || !r.atEnd()) return index;
  index.loaded_ = std::move(entries);
  return index;
}

const FolderIndex::Entry* FolderIndex::find(const std::string& name, const FileStamp& stamp) const {
  auto it = loaded_.find(name);
  if (it == loaded_.end() || !(it->second.entry.stamp == stamp)) return nullptr;
  if (stamp.changedNs >= trustedBeforeNs_ || stamp.modifiedNs >= trustedBeforeNs_) return nullptr;
  return &it->second.entry;
}

void FolderIndex::keep(const std::string& name, const Entry& entry) {
  if (entry.stamp.changedNs >= trustedBeforeNs_ || entry.stamp.modifiedNs >= trustedBeforeNs_) {
    changed_ = true;  // whatever was kept for it before no longer holds
    return;
  }
  // An entry kept as it was loaded is only marked: a warm listing keeps every entry, and
  // copying thousands of them into a second table cost more than the rest of its work.
  auto old = loaded_.find(name);
  if (old != loaded_.end() && old->second.entry.stamp == entry.stamp &&
      old->second.entry.days.has_value() == entry.days.has_value() &&
      (!entry.days || (old->second.entry.days->first == entry.days->first &&
                       old->second.entry.days->last == entry.days->last))) {
    learnt_.erase(name);  // the last word for a name is the one kept
    if (!old->second.kept) {
      old->second.kept = true;
      ++keptLoaded_;
    }
    return;
  }
  changed_ = true;
  if (old != loaded_.end() && old->second.kept) {
    old->second.kept = false;
    --keptLoaded_;
  }
  learnt_[name] = entry;
}

void FolderIndex::save() const {
  if (!changed_ && keptLoaded_ == loaded_.size()) return;
  std::string out(kMagic, sizeof kMagic);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(folder_.size()));
  out += folder_;
  put<std::uint32_t>(out, static_cast<std::uint32_t>(keptLoaded_ + learnt_.size()));
  auto write = [&out](const std::string& name, const Entry& e) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    put(out, e.stamp.device);
    put(out, e.stamp.inode);
    put(out, e.stamp.size);
    put(out, e.stamp.modifiedNs);
    put(out, e.stamp.changedNs);
    put<std::uint8_t>(out, e.days ? 1 : 0);
    put<std::int32_t>(out, e.days ? e.days->first : 0);
    put<std::int32_t>(out, e.days ? e.days->last : 0);
  };
  for (const auto& [name, loaded] : loaded_)
    if (loaded.kept) write(name, loaded.entry);
  for (const auto& [name, e] : learnt_) write(name, e);
  put(out, fnv1a(out.data(), out.size()));

  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  std::string temp = file_.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace quibex::calendar
