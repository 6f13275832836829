// The plain-file notes store. Under its root, each top-level folder is an account, each
// folder inside an account is a notes folder, and each "*.html" file inside a notes folder
// is one note (see note_file.h). Names starting with "." (temporary files, ".git", the lock
// file) are not part of the store. The default account and its "Notes" folder always
// exist: their folders are created on the first write into them.
//
// Owned by one script run on one thread. Every write replaces whole files atomically
// (temporary file, flush, rename), and a writer holds the store's lock file, so several
// processes can read and write the same store at once: a reader sees each note whole,
// old or new, and concurrent read-modify-write runs do not lose each other's changes.
// A missing folder reads as an empty one; any other file-system failure is an error
// naming the path and the system's reason, never an empty result.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/iso8601.h"

namespace quibex::notes {

inline constexpr std::string_view kDefaultAccountName = "iCloud";
inline constexpr std::string_view kDefaultFolderName = "Notes";
inline constexpr std::string_view kNotesDirVariable = "LEAFQUILL_NOTES_DIR";
inline constexpr std::string_view kDefaultAccountVariable = "LEAFQUILL_DEFAULT_ACCOUNT";

struct Note {
  std::filesystem::path file;
  std::string account;
  std::string folder;
  std::string id;
  /// False for a file written by hand, whose id is derived from where it lies.
  bool idWritten = false;
  std::string name;
  std::string body;
  SystemTime created;
  SystemTime modified;
  /// Derived from `body` on first use.
  const std::string& plaintext() const;

 private:
  mutable std::optional<std::string> plaintext_;
};

using NotePtr = std::shared_ptr<Note>;

/// Held while a run may write; released on destruction.
using StoreLock = FileLock;

class NoteStore {
 public:
  using Clock = std::function<SystemTime()>;

  NoteStore(std::filesystem::path root, std::string defaultAccount, Clock clock);

  /// $LEAFQUILL_NOTES_DIR, else $XDG_DATA_HOME/quibex/notes.
  static std::filesystem::path rootFromEnvironment(const EnvLookup& env);
  /// $LEAFQUILL_DEFAULT_ACCOUNT when set and non-empty, else "iCloud". A value that is
  /// not a usable folder name is an error.
  static tl::expected<std::string, std::string> defaultAccountFromEnvironment(const EnvLookup& env);
  /// True for a name that can be one folder name inside the root: not empty, not "." or
  /// "..", no "/" or NUL, not starting with "." (which would hide it).
  static bool isUsableName(std::string_view name);

  const std::filesystem::path& root() const { return root_; }
  const std::string& defaultAccount() const { return defaultAccount_; }

  /// Account names in enumeration order (sorted by name, byte order).
  [[nodiscard]] tl::expected<std::vector<std::string>, std::string> accounts() const;
  /// Folder names of an existing account, sorted.
  [[nodiscard]] tl::expected<std::vector<std::string>, std::string> folders(
      const std::string& account) const;
  /// The notes of one folder, newest modification first (ties by file name). A file that
  /// disappears while the folder is read is left out; one that cannot be read is an error.
  [[nodiscard]] tl::expected<std::vector<NotePtr>, std::string> notes(
      const std::string& account, const std::string& folder) const;

  /// Takes the store's writer lock, waiting for another writer to finish. The changing
  /// calls below expect their caller to hold it.
  [[nodiscard]] tl::expected<StoreLock, std::string> lockForWriting();

  /// Creates a note in an existing folder (or the default folder of an existing account
  /// when `folder` is empty).
  [[nodiscard]] tl::expected<NotePtr, std::string> makeNote(const std::string& account,
                                                            const std::string& folder,
                                                            const std::string& name,
                                                            const std::string& body);
  [[nodiscard]] tl::expected<void, std::string> setBody(Note& note, const std::string& body);
  [[nodiscard]] tl::expected<void, std::string> setName(Note& note, const std::string& name);
  [[nodiscard]] tl::expected<void, std::string> remove(const Note& note);
  /// Keeps the note's id: a file written by hand first gets its id written into it.
  [[nodiscard]] tl::expected<void, std::string> move(Note& note, const std::string& account,
                                                     const std::string& folder);

  /// Reads one note file; nullopt when it cannot be read.
  std::optional<Note> readNote(const std::filesystem::path& file, const std::string& account,
                               const std::string& folder) const;

 private:
  tl::expected<void, std::string> write(Note& note);
  void removeLeftovers(const std::filesystem::path& folder);
  std::filesystem::path folderPath(const std::string& account, const std::string& folder) const;

  std::filesystem::path root_;
  std::string defaultAccount_;
  Clock clock_;
};

/// Identifiers, names percent-encoded: "leafquill://note/" + an upper-case UUID for notes
/// this store made (kept in the file); "leafquill://note/" + account + "/" + folder + "/" +
/// the file's stem for a file written by hand, so that no two places share one;
/// "leafquill://account/" + name and "leafquill://folder/" + account + "/" + folder.
/// Identifiers are compared exactly, case included.
std::string noteIdForUuid(std::string_view uuid);
std::string noteIdForFile(std::string_view account, std::string_view folder,
                          std::string_view fileStem);
std::string accountId(std::string_view account);
std::string folderId(std::string_view account, std::string_view folder);

}  // namespace quibex::notes
