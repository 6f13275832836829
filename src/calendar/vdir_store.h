// The calendar store: a vdir (one folder per calendar under a root, one iCalendar file
// per event, "displayname" and "color" files beside them), the layout khal and vdirsyncer
// keep, read and written through libical. One store per chronoquill run, used from the
// main thread only (a listing reads files on a helper thread of its own); several
// processes may use the same folders at once: a write holds a lock on the calendar
// folder, refuses to go ahead without it, checks that the new file reads back as meant
// and replaces the file by rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/environment.h"
#include "calendar/local_zone.h"
#include "calendar/records.h"

namespace quibex::calendar {

struct StoreConfig {
  /// Calendar roots; ids of calendars in later roots carry a "N:" prefix when they would
  /// clash with an earlier one.
  std::vector<std::filesystem::path> roots;
  /// Id or name of the calendar for new events; else the root's "default-calendar" file;
  /// else the first writable calendar.
  std::optional<std::string> defaultCalendar;
  /// The user's own addresses (an attendee with one of them and the chair role is the
  /// organizer as far as the user is concerned).
  std::vector<std::string> userEmails;
  /// Where listings keep what they learnt of each calendar folder (see FolderIndex); none:
  /// every listing reads every event file.
  std::optional<std::filesystem::path> indexFolder;

  /// CHRONOQUILL_CALENDARS (colon-separated roots; default $XDG_DATA_HOME/calendars),
  /// CHRONOQUILL_DEFAULT_CALENDAR, CHRONOQUILL_EMAIL (comma-separated); the index folder
  /// is $XDG_CACHE_HOME/quibex/chronoquill.
  static StoreConfig fromEnvironment(const EnvLookup& env);
};

/// A calendar as listed, with the folder it lives in.
struct CalendarInfo {
  CalendarOutput output;
  std::filesystem::path folder;
};

struct NewEvent {
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::int64_t start = 0;
  std::int64_t end = 0;
  /// The local wall-clock readings the dates were given as; the file keeps them as
  /// written (see DateReading). Absent for exact instants.
  std::optional<CivilTime> startWallClock;
  std::optional<CivilTime> endWallClock;
  bool allDay = false;
  std::optional<std::int64_t> alarmMinutesBefore;
};

/// Fields to change; dates are in the printed sense (an all-day event ends on the last
/// second of its last day).
struct EventChanges {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<CivilTime> startWallClock;  ///< as in NewEvent
  std::optional<CivilTime> endWallClock;
  std::optional<bool> allDay;
};

/// Nothing when every existing root can be read (a missing root counts as readable: it is
/// created on open); else the reason, naming the folder and the system's answer. An
/// error is the "access denied" answer.
tl::expected<void, std::string> canAccessRoots(const StoreConfig& config);

class VdirStore {
 public:
  /// Scans the roots; a missing first root is created with one empty calendar. An error
  /// means the roots cannot be read or created, and says which and why.
  static tl::expected<VdirStore, std::string> open(StoreConfig config, LocalZone zone,
                                                   std::int64_t now);

  /// In id order.
  const std::vector<CalendarInfo>& calendars() const { return calendars_; }
  /// Index of the calendar for new events; nullopt when no calendar is writable.
  std::optional<size_t> defaultCalendar() const;

  /// Occurrences overlapping [start, end) in the given calendars, unsorted. Files that
  /// cannot be parsed are skipped.
  std::vector<EventOutput> eventsBetween(const std::vector<size_t>& calendarIndexes,
                                         std::int64_t start, std::int64_t end) const;
  /// The one occurrence an id names; an id without occurrence key names a single event, or
  /// a series' first remaining occurrence.
  std::optional<EventOutput> eventById(const std::string& id) const;

  /// Writes a new event file; the new event's id. Dates outside the years a calendar file
  /// can hold are refused before anything is written.
  tl::expected<std::string, std::string> createEvent(size_t calendarIndex, const NewEvent& event);
  /// Changes one occurrence (an override for an occurrence of a repeating event).
  tl::expected<void, std::string> updateEvent(const std::string& id, const EventChanges& changes);
  /// Removes one occurrence (an exception date for a repeating event).
  tl::expected<void, std::string> deleteEvent(const std::string& id);

 private:
  VdirStore(StoreConfig config, LocalZone zone, std::int64_t now)
      : config_(std::move(config)), zone_(std::move(zone)), now_(now) {}
  void scan();

  StoreConfig config_;
  LocalZone zone_;
  std::int64_t now_;
  std::vector<CalendarInfo> calendars_;
};

}  // namespace quibex::calendar
