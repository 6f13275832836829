// What a listing learnt from each event file of a calendar folder, kept between runs so
// that the next listing need not open files that cannot reach its range: for a file that
// holds one plain event, the days that event spans. Each entry is tied to the file's
// identity and change stamps (device, inode, size, modification and change times); a file
// whose stamps differ, or which changed too recently for its stamps to be trusted, is read
// again. The index file carries a checksum and the folder it describes, so a damaged,
// truncated or foreign one is ignored and rebuilt. The index never decides an answer on
// its own: it only lets the listing skip files whose recorded days lie outside the range.
// One per folder and listing; used on one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace quibex::calendar {

/// The days ("yyyyMMdd" read as a number) a single event lies on, from its text.
struct DaySpan {
  std::int32_t first = 0;
  std::int32_t last = 0;
};

/// What identifies one version of a file's content.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

/// Where the indexes are kept, and how long a file must have been left alone before its
/// stamps are trusted: coarse file-system clocks tick every few milliseconds, so a version
/// changed that recently may be followed by another change that leaves the stamps as they
/// are.
struct IndexPlace {
  static constexpr std::int64_t kDefaultSettleNs = 2'000'000'000;
  std::filesystem::path folder;
  std::int64_t settleNs = kDefaultSettleNs;
};

class FolderIndex {
 public:
  struct Entry {
    FileStamp stamp;
    std::optional<DaySpan> days;  ///< absent: the file must be parsed for any range
  };

  /// The index kept in `indexFolder` for `folder`; empty when there is none or it cannot
  /// be trusted.
  static FolderIndex load(const IndexPlace& place, const std::filesystem::path& folder);

  /// The entry for `name` when it was recorded for exactly this version of the file.
  const Entry* find(const std::string& name, const FileStamp& stamp) const;
  /// Keeps `entry` for the next listing (an entry found above, or one just learnt). A
  /// version changed within the place's settling time is not kept.
  void keep(const std::string& name, const Entry& entry);
  /// Writes the index when it differs from the one loaded (temporary file and rename;
  /// a failure only means the next listing reads more).
  void save() const;

  /// The index file for `folder` inside `indexFolder`.
  static std::filesystem::path fileFor(const std::filesystem::path& indexFolder,
                                       const std::filesystem::path& folder);

 private:
  std::filesystem::path file_;
  std::string folder_;
  std::int64_t trustedBeforeNs_ = 0;  ///< versions changed later are not kept
  struct Loaded {
    Entry entry;
    bool kept = false;  ///< kept unchanged by this listing
  };
  std::unordered_map<std::string, Loaded> loaded_;
  std::size_t keptLoaded_ = 0;                     ///< loaded entries kept unchanged
  std::unordered_map<std::string, Entry> learnt_;  ///< kept entries that are new or differ
  bool changed_ = false;
};

}  // namespace quibex::calendar
