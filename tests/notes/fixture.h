// Small fixture stores for the notes tests: a temporary root with notes written as files
// with fixed identifiers and dates, and a leafquill wired to the real scripting host over
// it with a fixed clock and a fixed date wording.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/durable_file.h"
#include "base/iso8601.h"
#include "notes/leafquill.h"
#include "notes/note_file.h"
#include "notes/note_store.h"
#include "notes/script_host.h"
#include "temp_dir.h"

namespace quibex::notes::testing_support {

using TempDir = ::quibex::test::TempDir;

inline SystemTime day(int d) {
  return *parseIso8601("2025-01-0" + std::to_string(d) + "T10:00:00Z");
}

struct FixtureNote {
  std::string account, folder, stem, name, body;
  int createdDay, modifiedDay;
};

inline void writeNote(const std::filesystem::path& root, const FixtureNote& n) {
  auto file = root / n.account / n.folder / (n.stem + ".html");
  auto written =
      writeFileDurably(file, renderNoteFile("leafquill://note/" + n.stem, n.name, day(n.createdDay),
                                            day(n.modifiedDay), n.body));
  if (!written) throw std::runtime_error(written.error());
}

// Enumeration order of this store: Local/Archive N4; iCloud/Notes N1, N2; iCloud/Work N3.
inline std::vector<FixtureNote> standardNotes() {
  return {
      {"iCloud", "Notes", "N1", "Groceries",
       "<div><h1>Groceries</h1></div><div>Milk &amp; eggs</div>", 1, 3},
      {"iCloud", "Notes", "N2", "Ideas", "<div>Build a boat</div>", 1, 2},
      {"iCloud", "Work", "N3", "Standup", "<div>Notes for Monday</div>", 2, 5},
      {"Local", "Archive", "N4", "Old milk recipe", "<p>MILK bread</p>", 1, 1},
  };
}

/// A note file written by hand (no identifier, no dates): `bytes` as they are, with the
/// file's modification time set to `modifiedDay`.
inline void writeHandWritten(const std::filesystem::path& root, const std::string& relative,
                             const std::string& bytes, int modifiedDay) {
  auto file = root / relative;
  auto written = writeFileDurably(file, bytes);
  if (!written) throw std::runtime_error(written.error());
  std::filesystem::last_write_time(
      file, std::filesystem::file_time_type::clock::from_sys(day(modifiedDay)));
}

/// The date wording in tests: "D" + the ISO 8601 form.
inline std::string testDate(SystemTime t) { return "D" + formatIso8601(t); }

/// Every regular file under `root` with its bytes, the lock file left out.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == ".leafquill.lock") continue;
    files[std::filesystem::relative(it->path(), root).string()] = *readFile(it->path());
  }
  return files;
}

struct Harness {
  explicit Harness(const std::vector<FixtureNote>& notes = standardNotes(),
                   std::string defaultAccount = "iCloud")
      : store(dir.path(), defaultAccount, [this] { return now; }),
        host(store, testDate),
        tool{[this](const std::string& s) { return host.run(s); }, std::move(defaultAccount)} {
    for (const auto& n : notes) writeNote(dir.path(), n);
  }

  RunResult run(const std::string& command, const std::string& json) {
    return runCommandLine(tool, {command, json});
  }
  std::optional<Note> readNote(const std::string& relative) {
    auto file = dir.path() / relative;
    auto folder = file.parent_path();
    return store.readNote(file, folder.parent_path().filename().string(),
                          folder.filename().string());
  }

  TempDir dir;
  SystemTime now = day(9);
  NoteStore store;
  ScriptHost host;
  Leafquill tool;
};

}  // namespace quibex::notes::testing_support
