#include "notes/note_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/durable_file.h"
#include "base/file_io.h"
#include "base/uuid.h"
#include "base/xdg_paths.h"
#include "notes/note_file.h"

namespace quibex::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockFile = ".leafquill.lock";

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string cannotRead(const fs::path& path, int error) {
  return "Cannot read " + path.string() + ": " + std::strerror(error);
}

// The visible subfolders of `dir`, sorted; a missing `dir` has none. An entry that vanishes
// while it is looked at, or a symbolic link to nothing, is not a folder.
tl::expected<std::vector<std::string>, std::string> subfolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return tl::unexpected(cannotRead(dir, errno));
  }
  std::optional<std::string> failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) failure = cannotRead(dir, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), entry->d_name, &st, 0) != 0) {
        int error = errno;
        if (error == ENOENT) continue;
        failure = cannotRead(dir / name, error);
        break;
      }
      isFolder = S_ISDIR(st.st_mode);
    }
    if (isFolder) names.emplace_back(name);
  }
  ::closedir(d);
  if (failure) return tl::unexpected(*failure);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const std::string& Note::plaintext() const {
  if (!plaintext_) plaintext_ = plaintextFromHtml(body);
  return *plaintext_;
}

std::string noteIdForUuid(std::string_view uuid) {
  return "leafquill://note/" + percentEncoded(uuid);
}
std::string noteIdForFile(std::string_view account, std::string_view folder,
                          std::string_view fileStem) {
  return "leafquill://note/" + percentEncoded(account) + "/" + percentEncoded(folder) + "/" +
         percentEncoded(fileStem);
}
std::string accountId(std::string_view account) {
  return "leafquill://account/" + percentEncoded(account);
}
std::string folderId(std::string_view account, std::string_view folder) {
  return "leafquill://folder/" + percentEncoded(account) + "/" + percentEncoded(folder);
}

NoteStore::NoteStore(fs::path root, std::string defaultAccount, Clock clock)
    : root_(std::move(root)),
      defaultAccount_(std::move(defaultAccount)),
      clock_(std::move(clock)) {}

fs::path NoteStore::rootFromEnvironment(const EnvLookup& env) {
  if (auto dir = env(kNotesDirVariable); dir && !dir->empty()) return fs::path(*dir);
  return XdgPaths::fromEnvironment(env).dataHome / "quibex" / "notes";
}

tl::expected<std::string, std::string> NoteStore::defaultAccountFromEnvironment(
    const EnvLookup& env) {
  auto value = env(kDefaultAccountVariable);
  if (!value || value->empty()) return std::string(kDefaultAccountName);
  if (!isUsableName(*value))
    return tl::unexpected("The default account name in " + std::string(kDefaultAccountVariable) +
                          " cannot be a folder name: " + *value);
  return *value;
}

bool NoteStore::isUsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name[0] != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

tl::expected<std::vector<std::string>, std::string> NoteStore::accounts() const {
  auto names = subfolderNames(root_);
  if (!names) return names;
  if (std::find(names->begin(), names->end(), defaultAccount_) == names->end()) {
    names->push_back(defaultAccount_);
    std::sort(names->begin(), names->end());
  }
  return names;
}

tl::expected<std::vector<std::string>, std::string> NoteStore::folders(
    const std::string& account) const {
  std::vector<std::string> names;
  if (isUsableName(account)) {
    auto found = subfolderNames(root_ / account);
    if (!found) return found;
    names = std::move(*found);
  }
  if (account == defaultAccount_ &&
      std::find(names.begin(), names.end(), kDefaultFolderName) == names.end()) {
    names.emplace_back(kDefaultFolderName);
    std::sort(names.begin(), names.end());
  }
  return names;
}

namespace {

// Reads a whole file opened relative to `dirfd` (AT_FDCWD for a full path) into `out`,
// whose memory is reused from call to call. The error is the system's error number, or 0
// for something that is not a regular file.
tl::expected<void, int> readAt(int dirfd, const char* name, struct stat& st, std::string& out) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return tl::unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(0);
  }
  // One byte more than the size, so that reaching the end takes no second read.
  const size_t wanted = static_cast<size_t>(st.st_size) + 1;
  if (out.size() < wanted) out.resize(wanted);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return tl::unexpected(error);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return {};
}

tl::expected<std::string, int> readAt(int dirfd, const char* name, struct stat& st) {
  std::string out;
  if (auto read = readAt(dirfd, name, st, out); !read) return tl::unexpected(read.error());
  return out;
}

SystemTime modificationTime(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Note noteFromFile(fs::path file, std::string_view bytes, const struct stat& st,
                  const std::string& account, const std::string& folder) {
  NoteFileContent content = parseNoteFile(bytes);
  Note note;
  std::string stem = file.stem().string();
  note.file = std::move(file);
  note.account = account;
  note.folder = folder;
  note.idWritten = content.id.has_value();
  note.id = content.id ? std::move(*content.id) : noteIdForFile(account, folder, stem);
  note.body = std::move(content.body);
  if (content.name) {
    note.name = std::move(*content.name);
  } else {
    // A file written by hand: its first line of text, else its file name.
    const std::string& text = note.plaintext();
    note.name = text.substr(0, text.find('\n'));
    if (note.name.empty()) note.name = stem;
  }
  note.created = content.created.value_or(modificationTime(st));
  note.modified = content.modified.value_or(modificationTime(st));
  return note;
}

}  // namespace

std::optional<Note> NoteStore::readNote(const fs::path& file, const std::string& account,
                                        const std::string& folder) const {
  struct stat st {};
  auto bytes = readAt(AT_FDCWD, file.c_str(), st);
  if (!bytes) return std::nullopt;
  return noteFromFile(file, *bytes, st, account, folder);
}

tl::expected<std::vector<NotePtr>, std::string> NoteStore::notes(const std::string& account,
                                                                 const std::string& folder) const {
  std::vector<NotePtr> result;
  if (!isUsableName(account) || !isUsableName(folder)) return result;
  fs::path dir = root_ / account / folder;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return result;
    return tl::unexpected(cannotRead(dir, errno));
  }
  int dirfd = ::dirfd(d);
  std::optional<std::string> failure;
  std::string bytes;  // each file in turn
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) failure = cannotRead(dir, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.size() <= 5 ||
        name.substr(name.size() - 5) != ".html")
      continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    auto read = readAt(dirfd, entry->d_name, st, bytes);
    if (!read) {
      // Gone since the listing (another run deleted or moved it), a symbolic link to
      // nothing, or not a file at all: not a note. Anything else hides a note.
      if (read.error() == ENOENT || read.error() == 0) continue;
      failure = cannotRead(dir / name, read.error());
      break;
    }
    result.push_back(std::make_shared<Note>(noteFromFile(dir / name, bytes, st, account, folder)));
  }
  ::closedir(d);
  if (failure) return tl::unexpected(*failure);
  // Newest first; ties by file name (all files share the folder, so by path).
  std::sort(result.begin(), result.end(), [](const NotePtr& a, const NotePtr& b) {
    if (a->modified != b->modified) return a->modified > b->modified;
    return a->file.native() < b->file.native();
  });
  return result;
}

tl::expected<StoreLock, std::string> NoteStore::lockForWriting() {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec)
    return tl::unexpected("Cannot create the notes folder " + root_.string() + ": " + ec.message());
  auto lock = FileLock::onFile(root_ / kLockFile);
  if (!lock) return tl::unexpected(lock.error().message);
  return std::move(*lock);
}

fs::path NoteStore::folderPath(const std::string& account, const std::string& folder) const {
  return root_ / account / folder;
}

tl::expected<NotePtr, std::string> NoteStore::makeNote(const std::string& account,
                                                       const std::string& folder,
                                                       const std::string& name,
                                                       const std::string& body) {
  std::string target = folder.empty() ? std::string(kDefaultFolderName) : folder;
  if (!isUsableName(account) || !isUsableName(target))
    return tl::unexpected("Can’t make a note in folder \"" + target + "\" of account \"" + account +
                          "\".");
  auto note = std::make_shared<Note>();
  std::string uuid = newUuidString();
  note->file = folderPath(account, target) / (uuid + ".html");
  note->account = account;
  note->folder = target;
  note->id = noteIdForUuid(uuid);
  note->idWritten = true;
  note->name = name;
  note->body = body;
  note->created = note->modified = clock_();
  if (auto w = write(*note); !w) return tl::unexpected(w.error());
  return note;
}

void NoteStore::removeLeftovers(const fs::path& folder) {
  // Runs under the writer lock, so a temporary file here belongs to a run that died
  // before its rename: its note was never replaced and the file holds nothing to keep.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (auto target = durableWriteTarget(name); target && target->ends_with(".html"))
      ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

tl::expected<void, std::string> NoteStore::write(Note& note) {
  removeLeftovers(note.file.parent_path());
  std::string bytes = renderNoteFile(note.id, note.name, note.created, note.modified, note.body);
  fs::path folder = note.file.parent_path();
  struct stat st {};
  bool existed = ::stat(folder.c_str(), &st) == 0;
  if (auto w = writeFileDurably(note.file, bytes); !w)
    return tl::unexpected("Cannot write " + note.file.string() + ": " + w.error());
  if (!existed) {
    syncFolder(folder.parent_path());
    syncFolder(folder.parent_path().parent_path());
  }
  return {};
}

tl::expected<void, std::string> NoteStore::setBody(Note& note, const std::string& body) {
  Note updated = note;
  updated.body = body;
  updated.modified = clock_();
  if (auto w = write(updated); !w) return w;
  note = std::move(updated);
  return {};
}

tl::expected<void, std::string> NoteStore::setName(Note& note, const std::string& name) {
  Note updated = note;
  updated.name = name;
  updated.modified = clock_();
  if (auto w = write(updated); !w) return w;
  note = std::move(updated);
  return {};
}

tl::expected<void, std::string> NoteStore::remove(const Note& note) {
  if (::unlink(note.file.c_str()) != 0 && errno != ENOENT)
    return tl::unexpected("Cannot delete " + note.file.string() + ": " + std::strerror(errno));
  syncFolder(note.file.parent_path());
  return {};
}

tl::expected<void, std::string> NoteStore::move(Note& note, const std::string& account,
                                                const std::string& folder) {
  if (!isUsableName(account) || !isUsableName(folder))
    return tl::unexpected("Can’t move a note to folder \"" + folder + "\" of account \"" + account +
                          "\".");
  fs::path dir = folderPath(account, folder);
  fs::path target = dir / note.file.filename();
  if (target == note.file) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected("Cannot create " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0)
    return tl::unexpected("Cannot move the note: " + target.string() + " already exists");
  if (errno != ENOENT) return tl::unexpected(cannotRead(target, errno));
  if (!note.idWritten) {
    // A hand-written file's id names its place. Writing the id into the file first (in
    // place, so a crash leaves the note where it was) lets it keep that id in its new
    // folder; the rest of the file stays as the user wrote it.
    removeLeftovers(note.file.parent_path());
    struct stat fileStat {};
    auto bytes = readAt(AT_FDCWD, note.file.c_str(), fileStat);
    if (!bytes)
      return tl::unexpected(cannotRead(note.file, bytes.error() ? bytes.error() : EINVAL));
    std::string withId = addNoteMetadata(*bytes, note.id, note.created, note.modified);
    if (auto w = writeFileDurably(note.file, withId); !w)
      return tl::unexpected("Cannot write " + note.file.string() + ": " + w.error());
    note.idWritten = true;
  }
  if (::rename(note.file.c_str(), target.c_str()) != 0)
    return tl::unexpected("Cannot move " + note.file.string() + ": " + std::strerror(errno));
  syncFolder(dir);
  syncFolder(note.file.parent_path());
  note.file = target;
  note.account = account;
  note.folder = folder;
  return {};
}

}  // namespace quibex::notes
