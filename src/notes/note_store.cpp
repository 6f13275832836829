#include "notes/note_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/durable_file.h"
#include "base/uuid.h"
#include "base/xdg_paths.h"
#include "notes/note_file.h"
#include "notes/text_compare.h"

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

bool hidden(const fs::path& p) {
  std::string name = p.filename().string();
  return name.empty() || name[0] == '.';
}

std::vector<std::string> subfolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (hidden(it->path())) continue;
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void syncFolder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

const std::string& Note::plaintext() const {
  if (!plaintext_) plaintext_ = plaintextFromHtml(body);
  return *plaintext_;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

std::string noteIdForStem(std::string_view fileStem) {
  return "leafquill://note/" + percentEncoded(fileStem);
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

std::vector<std::string> NoteStore::accounts() const {
  std::vector<std::string> names = subfolderNames(root_);
  if (std::find(names.begin(), names.end(), defaultAccount_) == names.end()) {
    names.push_back(defaultAccount_);
    std::sort(names.begin(), names.end());
  }
  return names;
}

std::vector<std::string> NoteStore::folders(const std::string& account) const {
  std::vector<std::string> names;
  if (isUsableName(account)) names = subfolderNames(root_ / account);
  if (account == defaultAccount_ &&
      std::find(names.begin(), names.end(), kDefaultFolderName) == names.end()) {
    names.emplace_back(kDefaultFolderName);
    std::sort(names.begin(), names.end());
  }
  return names;
}

std::optional<Note> NoteStore::readNote(const fs::path& file, const std::string& account,
                                        const std::string& folder) const {
  auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  NoteFileContent content = parseNoteFile(*bytes);
  Note note;
  note.file = file;
  note.account = account;
  note.folder = folder;
  std::string stem = file.stem().string();
  note.id = content.id.value_or(noteIdForStem(stem));
  note.body = std::move(content.body);
  if (content.name) {
    note.name = *content.name;
  } else {
    // A file written by hand: its first line of text, else its file name.
    const std::string& text = note.plaintext();
    note.name = text.substr(0, text.find('\n'));
    if (note.name.empty()) note.name = stem;
  }
  if (!content.created || !content.modified) {
    SystemTime fileTime{};
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
      fileTime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    note.created = content.created.value_or(fileTime);
    note.modified = content.modified.value_or(fileTime);
  } else {
    note.created = *content.created;
    note.modified = *content.modified;
  }
  return note;
}

std::vector<NotePtr> NoteStore::notes(const std::string& account, const std::string& folder) const {
  std::vector<NotePtr> result;
  if (!isUsableName(account) || !isUsableName(folder)) return result;
  fs::path dir = root_ / account / folder;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (hidden(p) || p.extension() != ".html") continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    if (auto note = readNote(p, account, folder)) result.push_back(std::make_shared<Note>(*note));
  }
  std::sort(result.begin(), result.end(), [](const NotePtr& a, const NotePtr& b) {
    if (a->modified != b->modified) return a->modified > b->modified;
    return a->file.filename() < b->file.filename();
  });
  return result;
}

tl::expected<StoreLock, std::string> NoteStore::lockForWriting() {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec)
    return tl::unexpected("Cannot create the notes folder " + root_.string() + ": " + ec.message());
  fs::path lockPath = root_ / kLockFile;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return tl::unexpected("Cannot open " + lockPath.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string err = std::strerror(errno);
    ::close(fd);
    return tl::unexpected("Cannot lock " + lockPath.string() + ": " + err);
  }
  return StoreLock(fd);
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
  note->id = noteIdForStem(uuid);
  note->name = name;
  note->body = body;
  note->created = note->modified = clock_();
  if (auto w = write(*note); !w) return tl::unexpected(w.error());
  return note;
}

tl::expected<void, std::string> NoteStore::write(Note& note) {
  std::string bytes = renderNoteFile(note.id, note.name, note.created, note.modified, note.body);
  fs::path folder = note.file.parent_path();
  bool existed = fs::exists(folder);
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
  if (fs::exists(target, ec))
    return tl::unexpected("Cannot move the note: " + target.string() + " already exists");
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
