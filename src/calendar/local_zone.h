// The user's local time zone, in which chronoquill reads dates without an offset, writes
// new events and counts calendar days. Built once per run from TZ (or the system's
// /etc/localtime) or from a zone name a caller passes in; immutable afterwards, so it may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/environment.h"

struct _icaltimezone;

namespace quibex::calendar {

/// A wall-clock reading without a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  ///< 1-12
  int day = 1;    ///< 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class LocalZone {
 public:
  /// An Olson name ("Europe/Berlin"); "", "UTC" and unknown names give UTC.
  static LocalZone named(const std::string& olsonName);
  /// TZ (a leading ':' and a "/usr/share/zoneinfo/" prefix are accepted), else
  /// /etc/timezone, else the target of /etc/localtime, else UTC.
  static LocalZone fromEnvironment(const EnvLookup& env);

  /// Seconds since the epoch of a wall-clock reading in this zone. A reading the clocks
  /// skip (inside a spring-forward gap) is read with the offset in effect before the gap,
  /// so 02:30 on the day Berlin jumps from 02:00 to 03:00 is 01:30 UTC; a reading the
  /// clocks pass twice is read with the offset after the change, as khal reads it.
  std::int64_t toEpoch(const CivilTime& civil) const;
  /// The wall-clock reading of an instant in this zone.
  CivilTime toCivil(std::int64_t epochSeconds) const;
  /// Adds whole calendar days keeping the wall-clock time (across DST changes).
  std::int64_t addDays(std::int64_t epochSeconds, int days) const;
  /// Local midnight at the start of the day holding `epochSeconds`.
  std::int64_t startOfDay(std::int64_t epochSeconds) const;

  /// The Olson name, "UTC" for UTC.
  const std::string& name() const { return name_; }
  bool isUtc() const { return name_ == "UTC"; }
  /// libical's zone object (owned by libical's built-in zone table).
  _icaltimezone* icalZone() const { return zone_; }

 private:
  LocalZone(std::string name, _icaltimezone* zone) : name_(std::move(name)), zone_(zone) {}
  std::string name_;
  _icaltimezone* zone_;
};

/// toEpoch for any libical zone (a null zone reads the wall clock as UTC).
std::int64_t wallClockToEpoch(const _icaltimezone* zone, const CivilTime& civil);
/// The reading of `civil` as if it were UTC: days and seconds, no zone.
std::int64_t utcFieldsToEpoch(const CivilTime& civil);
/// The wall-clock reading of an instant in UTC.
CivilTime utcCivil(std::int64_t epochSeconds);
/// True when both readings name the same wall-clock second.
bool sameWallClock(const CivilTime& a, const CivilTime& b);

/// Days in a month of the proleptic Gregorian calendar.
int daysInMonth(int year, int month);
/// Normalises a civil reading whose day may be out of range (for adding days).
CivilTime normalizedDate(CivilTime civil);

}  // namespace quibex::calendar
