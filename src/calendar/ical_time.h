// Times inside iCalendar files as the calendar store reads them: the instant a DATE or
// DATE-TIME value names (in its own zone, UTC, or the local zone for floating times), the
// key that names one occurrence of a series inside an event id, and the span of an event.
// Internal to the calendar store; libical is used on one thread at a time.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "calendar/local_zone.h"

namespace quibex::calendar {

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
/// A parsed or built component tree, freed with its root.
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

/// A zone of the system's zone data by Olson name ("Europe/Berlin"), or null. Answers are
/// remembered per thread; built-in zones live as long as the process.
icaltimezone* builtinZone(const std::string& name);
/// The built-in zone with the same TZID as `zone` when there is one, else `zone` itself.
/// Reading times through the shared zone spares expanding each file's own copy of it.
icaltimezone* sharedZone(const icaltimezone* zone);

/// The wall-clock fields of a time value.
CivilTime civilOf(const icaltimetype& t);
/// The instant a time value names: a day is its local midnight, a UTC time is itself, a
/// zoned time is read in its zone and a floating time in the local zone (times the clocks
/// skip take the offset before the gap).
std::int64_t epochOf(const icaltimetype& t, const LocalZone& local);

/// The key that names one occurrence inside an id: "20250303" for a day,
/// "20250303T090000Z" for an instant (UTC), "20250303T090000" for a floating time.
std::string occurrenceKey(const icaltimetype& t, const LocalZone& local);
/// "20250303" for the date part of a time value.
std::string dateKey(const icaltimetype& t);
/// True for text of one of occurrenceKey's three shapes.
bool isOccurrenceKey(const std::string& key);

/// The time a property holds, with its TZID resolved through the system's zone data when
/// the name is known there (else through the file's own VTIMEZONE).
icaltimetype propertyTime(icalproperty* p, icalcomponent* comp);
/// The first property of `kind` as a valid time, or nullopt.
std::optional<icaltimetype> componentTime(icalcomponent* comp, icalproperty_kind kind);

/// The span of one component as its own DTSTART and DTEND (or DURATION) give it.
struct Span {
  icaltimetype start;
  std::optional<icaltimetype> end;  ///< the DTEND value when there is one
  std::int64_t startEpoch = 0;
  std::int64_t endEpoch = 0;  ///< exclusive, never before the start
  bool allDay = false;
  int dayCount = 1;  ///< all-day length in days
};
std::optional<Span> componentSpan(icalcomponent* comp, const LocalZone& local);

/// True when [s, e) meets [rangeStart, rangeEnd); an event without length meets the range
/// when it starts inside it.
bool overlaps(std::int64_t s, std::int64_t e, std::int64_t rangeStart, std::int64_t rangeEnd);

}  // namespace quibex::calendar
