#include "calendar/ical_time.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_map>

namespace quibex::calendar {

// A zone named by its Olson name is read from the system's zone data, shared by every
// file, rather than from the copy each file carries: the copy's rules would be expanded
// again for every file, which dominates the time of a large listing. libical searches its
// table linearly, so answers are remembered.
icaltimezone* builtinZone(const std::string& name) {
  if (name.find('/') == std::string::npos) return nullptr;
  thread_local std::unordered_map<std::string, icaltimezone*> memo;
  auto it = memo.find(name);
  if (it == memo.end())
    it = memo.emplace(name, icaltimezone_get_builtin_timezone(name.c_str())).first;
  return it->second;
}

icaltimezone* sharedZone(const icaltimezone* zone) {
  auto* z = const_cast<icaltimezone*>(zone);
  const char* tzid = icaltimezone_get_tzid(z);
  if (tzid == nullptr) return z;
  icaltimezone* builtin = builtinZone(tzid);
  return builtin != nullptr ? builtin : z;
}

CivilTime civilOf(const icaltimetype& t) {
  return CivilTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

std::int64_t epochOf(const icaltimetype& t, const LocalZone& local) {
  if (t.is_date) return local.toEpoch(CivilTime{t.year, t.month, t.day});
  if (icaltime_is_utc(t)) return utcFieldsToEpoch(civilOf(t));
  if (t.zone != nullptr) return wallClockToEpoch(sharedZone(t.zone), civilOf(t));
  return local.toEpoch(civilOf(t));
}

std::string occurrenceKey(const icaltimetype& t, const LocalZone& local) {
  char buf[40];
  if (t.is_date) {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
  }
  if (icaltime_is_utc(t) || t.zone != nullptr) {
    CivilTime c = utcCivil(epochOf(t, local));
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string dateKey(const icaltimetype& t) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
  return buf;
}

bool isOccurrenceKey(const std::string& key) {
  auto digits = [&](size_t from, size_t count) {
    if (key.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
      if (!std::isdigit(static_cast<unsigned char>(key[i]))) return false;
    return true;
  };
  if (key.size() == 8) return digits(0, 8);
  if (key.size() == 15 || key.size() == 16) {
    return digits(0, 8) && key[8] == 'T' && digits(9, 6) && (key.size() == 15 || key[15] == 'Z');
  }
  return false;
}

icaltimetype propertyTime(icalproperty* p, icalcomponent* comp) {
  if (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
    const char* tzid = icalparameter_get_tzid(tz);
    icalvalue* v = icalproperty_get_value(p);
    icalvalue_kind kind = v != nullptr ? icalvalue_isa(v) : ICAL_NO_VALUE;
    if (tzid != nullptr && (kind == ICAL_DATETIME_VALUE || kind == ICAL_DATE_VALUE)) {
      if (icaltimezone* zone = builtinZone(tzid)) {
        icaltimetype t = icalvalue_get_datetime(v);
        if (!t.is_date) t.zone = zone;
        return t;
      }
    }
  }
  return icalproperty_get_datetime_with_component(p, comp);
}

std::optional<icaltimetype> componentTime(icalcomponent* comp, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(comp, kind);
  if (p == nullptr) return std::nullopt;
  icaltimetype t = propertyTime(p, comp);
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
  return t;
}

std::optional<Span> componentSpan(icalcomponent* comp, const LocalZone& local) {
  auto start = componentTime(comp, ICAL_DTSTART_PROPERTY);
  if (!start) return std::nullopt;
  Span s;
  s.start = *start;
  s.allDay = start->is_date != 0;
  s.startEpoch = epochOf(*start, local);
  if (auto end = componentTime(comp, ICAL_DTEND_PROPERTY)) {
    s.end = end;
    if (s.allDay && end->is_date) {
      int days = static_cast<int>((utcFieldsToEpoch({end->year, end->month, end->day}) -
                                   utcFieldsToEpoch({start->year, start->month, start->day})) /
                                  86400);
      s.dayCount = std::max(days, 1);
      s.endEpoch = local.addDays(s.startEpoch, s.dayCount);
    } else {
      s.endEpoch = std::max(epochOf(*end, local), s.startEpoch);
    }
  } else if (icalproperty* d = icalcomponent_get_first_property(comp, ICAL_DURATION_PROPERTY)) {
    icaldurationtype dur = icalproperty_get_duration(d);
    int seconds = icaldurationtype_as_int(dur);
    if (s.allDay) {
      s.dayCount = std::max(seconds / 86400, 1);
      s.endEpoch = local.addDays(s.startEpoch, s.dayCount);
    } else {
      s.endEpoch = s.startEpoch + std::max(seconds, 0);
    }
  } else {
    s.endEpoch = s.allDay ? local.addDays(s.startEpoch, 1) : s.startEpoch;
  }
  return s;
}

bool overlaps(std::int64_t s, std::int64_t e, std::int64_t rangeStart, std::int64_t rangeEnd) {
  if (s == e) return s >= rangeStart && s < rangeEnd;
  return s < rangeEnd && e > rangeStart;
}

}  // namespace quibex::calendar
