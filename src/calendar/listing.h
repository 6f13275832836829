// The listing's fast path: every event file of the listed calendars is read on a helper
// thread, and files whose text alone proves them far outside the listed range are dropped
// there, while the calling thread parses the rest. The helper never touches libical.
// The helper is stopped and joined before readEventFiles returns or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/listing_index.h"

namespace quibex::calendar {

struct ListingFolder {
  std::size_t calendar = 0;  ///< passed through to ListedFile
  std::filesystem::path folder;
};

struct ListedFile {
  std::size_t calendar = 0;
  std::string name;  ///< the file name inside its folder
  std::string text;
};

/// Hands every readable event file ("*.ics", see isEventFileName) of `folders` that may
/// hold an occurrence in [rangeStart, rangeEnd) to `consume`, on the calling thread, in the
/// order they are read. When `consume` throws, reading stops and the exception leaves
/// after the helper thread has ended. With `index`, each folder's FolderIndex kept there
/// spares opening files it proves outside the range, and is brought up to date.
void readEventFiles(const std::vector<ListingFolder>& folders, std::int64_t rangeStart,
                    std::int64_t rangeEnd, const std::function<void(ListedFile&)>& consume,
                    const std::optional<IndexPlace>& index = std::nullopt);

/// The days of the one plain event a file's text holds, from a quick look at the text;
/// nullopt for anything unusual (repeats, several events, a duration, odd lines), which
/// must be parsed whatever the range.
std::optional<DaySpan> singleEventDays(const std::string& text);

/// True when a quick look at a file's text proves that a single event lies entirely
/// before `firstDay` or after `lastDay` ("yyyyMMdd"). Anything unusual (repeats, several
/// events, a duration, odd lines) answers false so that the file is parsed.
bool clearlyOutside(const std::string& text, const std::string& firstDay,
                    const std::string& lastDay);

/// For reading only: the text without the VTIMEZONE blocks of zones the system's zone
/// data knows by their TZID, which times are read through anyway. Parsing those blocks
/// costs more than the rest of a typical event file.
std::string withoutKnownTimezones(const std::string& text);

}  // namespace quibex::calendar
