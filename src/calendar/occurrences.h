// One event file of a vdir, parsed, and the occurrences of the event it holds: a single
// event, or a repeating series (RRULEs and RDATEs less its EXDATEs) whose occurrences may
// be replaced by overrides (components with a RECURRENCE-ID). Internal to the calendar
// store; used on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "calendar/ical_time.h"
#include "calendar/local_zone.h"

namespace quibex::calendar {

/// A parsed event file. A vdir file holds one event: components with another UID are
/// kept in `root` (so a rewrite keeps them) but not read.
struct EventFile {
  ComponentPtr root;
  icalcomponent* master = nullptr;                  ///< the component without RECURRENCE-ID
  std::map<std::string, icalcomponent*> overrides;  ///< by the occurrence key they replace
  bool repeating = false;                           ///< the master has an RRULE or RDATE
  bool clean = true;                                ///< libical read every line
};

/// nullopt when the text is not an iCalendar object holding an event with a start.
std::optional<EventFile> parseEventFile(const std::string& text, const LocalZone& local);

/// One occurrence of a file's event.
struct Occurrence {
  std::string key;                     ///< names it inside an id; empty for a single event
  icalcomponent* component = nullptr;  ///< what describes it: the master or its override
  icaltimetype original;               ///< its slot in the series (DTSTART for a single event)
  std::int64_t start = 0;
  std::int64_t endExclusive = 0;
  bool allDay = false;
  bool isOverride = false;
};

/// Walks the occurrences of a repeating master in start order across its RRULEs and
/// RDATEs, skipping EXDATEs and starting no later than `from`; passes each slot's time,
/// instant and key to `visit`, which returns false to stop. Ends after `until` or after
/// 200,000 slots, so a rule without end still ends.
void walkSeries(
    icalcomponent* master, const LocalZone& local, std::int64_t from, std::int64_t until,
    const std::function<bool(const icaltimetype&, std::int64_t, const std::string&)>& visit);

/// Every occurrence of the file's event that overlaps [rangeStart, rangeEnd): the series'
/// own occurrences in start order (those an override replaces are left out), then the
/// overrides. `visit` returns false to stop.
void forEachOccurrence(const EventFile& file, const LocalZone& local, std::int64_t rangeStart,
                       std::int64_t rangeEnd, const std::function<bool(const Occurrence&)>& visit);

/// The occurrence a key names (an override, or a slot of the series), or nullopt.
std::optional<Occurrence> findOccurrence(const EventFile& file, const LocalZone& local,
                                         const std::string& key);

/// What a plain id (no key) names: a single event itself, or a series' first remaining
/// occurrence in series order (an earlier slot that was deleted no longer counts).
std::optional<Occurrence> firstOccurrence(const EventFile& file, const LocalZone& local);

}  // namespace quibex::calendar
