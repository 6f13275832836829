// Changing an event's components in memory before the store writes the file: texts, the
// stamps each change updates, times written in the form the event already uses (its zone,
// UTC or a day), and the VTIMEZONE the local zone needs. Internal to the calendar store;
// nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "calendar/ical_time.h"
#include "calendar/local_zone.h"

namespace quibex::calendar {

/// Years a calendar file can hold (libical writes no other).
inline constexpr int kFirstStorableYear = 1;
inline constexpr int kLastStorableYear = 3000;

/// False when some zone's reading of `instant` may fall outside the storable years (a day
/// of margin at either end). For refusing input before anything is written.
bool isStorable(std::int64_t instant);
/// The error for a date outside the storable years, quoting the date as given.
std::string unstorableDateText(const std::string& date);

/// A text as a calendar file carries it: the format has one line break, so CR LF and a
/// lone CR become LF (libical would drop the CR, joining the lines).
std::string fileText(std::string text);

void removeAll(icalcomponent* comp, icalproperty_kind kind);
/// Replaces the SUMMARY, DESCRIPTION, LOCATION or URL of `comp` with fileText(value).
void setText(icalcomponent* comp, icalproperty_kind kind, const std::string& value);
/// A UTC DATE-TIME value.
icaltimetype utcTime(std::int64_t epoch);
/// Sets DTSTAMP and LAST-MODIFIED to `now` and counts SEQUENCE up.
void touch(icalcomponent* comp, std::int64_t now);

/// How a component writes its times: a named zone, UTC, or floating local time.
struct TimeForm {
  icaltimezone* zone = nullptr;  ///< with `tzid`
  std::string tzid;
  bool utc = false;
};
TimeForm timeFormOf(icalcomponent* comp);

/// An instant to write, and the wall-clock reading to keep as written when it is written
/// in `wallZone` (a reading the clocks skip names an instant whose own reading differs).
struct TimeValue {
  std::int64_t instant = 0;
  std::optional<CivilTime> wallClock;
  const icaltimezone* wallZone = nullptr;

  /// An exact instant, written in whatever zone its event uses.
  static TimeValue at(std::int64_t instant) { return TimeValue{instant, std::nullopt, nullptr}; }
};
/// A file's own time value (its fields are kept when it is written in its own zone).
TimeValue timeValueOf(const icaltimetype& t, const LocalZone& local);

/// A DTSTART, DTEND, RECURRENCE-ID or EXDATE holding `value` in `form` (a day when
/// `allDay`; a new or floating form writes the local zone by name). An error when the
/// reading to be written falls outside the storable years.
tl::expected<icalproperty*, std::string> makeTime(icalproperty_kind kind, const TimeValue& value,
                                                  bool allDay, const TimeForm& form,
                                                  const LocalZone& local);
/// A property holding the original time value `t` as the master writes its DTSTART.
icalproperty* makeOriginalTime(icalproperty_kind kind, icaltimetype t, const TimeForm& form);

/// Replaces DTSTART and DTEND/DURATION. `endPrinted` is the end in the printed sense (an
/// all-day event's last second); the file names the day after an all-day event.
tl::expected<void, std::string> setSpan(icalcomponent* comp, const TimeValue& start,
                                        const TimeValue& endPrinted, bool allDay,
                                        const LocalZone& local);

/// Gives `root` a VTIMEZONE for the local zone that covers the years in which its events
/// use that zone (without end for a repeating event), from the system's zone data. A
/// VTIMEZONE another program wrote (one without libical's X-LIC-LOCATION) is kept.
void coverLocalZone(icalcomponent* root, const LocalZone& local);

/// The iCalendar text of `root`.
std::string serialize(icalcomponent* root);

}  // namespace quibex::calendar
