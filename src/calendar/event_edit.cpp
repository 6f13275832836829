#include "calendar/event_edit.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "calendar/date_parse.h"

namespace quibex::calendar {

namespace {

bool storableYear(int year) { return year >= kFirstStorableYear && year <= kLastStorableYear; }

std::string outsideYearsText(std::int64_t instant) {
  return unstorableDateText(formatUtc(instant));
}

icalproperty* timeProperty(icalproperty_kind kind, icaltimetype t) {
  switch (kind) {
    case ICAL_DTSTART_PROPERTY:
      return icalproperty_new_dtstart(t);
    case ICAL_DTEND_PROPERTY:
      return icalproperty_new_dtend(t);
    case ICAL_RECURRENCEID_PROPERTY:
      return icalproperty_new_recurrenceid(t);
    case ICAL_EXDATE_PROPERTY:
      return icalproperty_new_exdate(t);
    default:
      return nullptr;
  }
}

icaltimetype dateTimeOf(const CivilTime& c) {
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  t.hour = c.hour;
  t.minute = c.minute;
  t.second = c.second;
  return t;
}

// The reading of `value` in `zone`: as written when it was written there.
CivilTime readingIn(const TimeValue& value, const icaltimezone* zone, const LocalZone& local) {
  if (value.wallClock && value.wallZone == zone) return *value.wallClock;
  if (zone == local.icalZone()) return local.toCivil(value.instant);
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(value.instant), 0,
                                                 const_cast<icaltimezone*>(zone));
  return civilOf(t);
}

// The year of a DATE or DATE-TIME property's value, or nullopt for other values.
std::optional<int> yearOf(icalproperty* p) {
  icalvalue* v = icalproperty_get_value(p);
  if (v == nullptr) return std::nullopt;
  icalvalue_kind kind = icalvalue_isa(v);
  if (kind == ICAL_DATETIME_VALUE || kind == ICAL_DATE_VALUE) return icalvalue_get_datetime(v).year;
  if (kind == ICAL_DATETIMEPERIOD_VALUE) {
    icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(v);
    if (!icaltime_is_null_time(dp.time)) return dp.time.year;
    return dp.period.start.year;
  }
  return std::nullopt;
}

icaltimetype utcYearStart(int year, int month, int day) {
  icaltimetype t = icaltime_null_time();
  t.year = year;
  t.month = month;
  t.day = day;
  t.zone = icaltimezone_get_utc_timezone();
  return t;
}

}  // namespace

bool isStorable(std::int64_t instant) {
  return storableYear(utcCivil(instant - 86400).year) &&
         storableYear(utcCivil(instant + 86400).year);
}

std::string unstorableDateText(const std::string& date) {
  return "The date " + date + " cannot be stored: calendar files hold the years " +
         std::to_string(kFirstStorableYear) + " to " + std::to_string(kLastStorableYear);
}

std::string fileText(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

void removeAll(icalcomponent* comp, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(comp, kind)) {
    icalcomponent_remove_property(comp, p);
    icalproperty_free(p);
  }
}

void setText(icalcomponent* comp, icalproperty_kind kind, const std::string& text) {
  removeAll(comp, kind);
  const std::string value = fileText(text);
  icalproperty* p = nullptr;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      p = icalproperty_new_summary(value.c_str());
      break;
    case ICAL_DESCRIPTION_PROPERTY:
      p = icalproperty_new_description(value.c_str());
      break;
    case ICAL_LOCATION_PROPERTY:
      p = icalproperty_new_location(value.c_str());
      break;
    case ICAL_URL_PROPERTY:
      p = icalproperty_new_url(value.c_str());
      break;
    default:
      return;
  }
  icalcomponent_add_property(comp, p);
}

icaltimetype utcTime(std::int64_t epoch) {
  icaltimetype t = dateTimeOf(utcCivil(epoch));
  t.zone = icaltimezone_get_utc_timezone();
  return t;
}

void touch(icalcomponent* comp, std::int64_t now) {
  removeAll(comp, ICAL_DTSTAMP_PROPERTY);
  removeAll(comp, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(comp, icalproperty_new_dtstamp(utcTime(now)));
  icalcomponent_add_property(comp, icalproperty_new_lastmodified(utcTime(now)));
  int sequence = 0;
  if (icalproperty* s = icalcomponent_get_first_property(comp, ICAL_SEQUENCE_PROPERTY))
    sequence = icalproperty_get_sequence(s);
  removeAll(comp, ICAL_SEQUENCE_PROPERTY);
  icalcomponent_add_property(comp, icalproperty_new_sequence(sequence + 1));
}

TimeForm timeFormOf(icalcomponent* comp) {
  TimeForm f;
  icalproperty* p = icalcomponent_get_first_property(comp, ICAL_DTSTART_PROPERTY);
  if (p == nullptr) return f;
  icaltimetype t = propertyTime(p, comp);
  if (icaltime_is_utc(t)) {
    f.utc = true;
  } else if (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
    f.tzid = icalparameter_get_tzid(tz);
    f.zone = const_cast<icaltimezone*>(t.zone);
  }
  return f;
}

TimeValue timeValueOf(const icaltimetype& t, const LocalZone& local) {
  TimeValue v;
  v.instant = epochOf(t, local);
  if (t.is_date || icaltime_is_utc(t)) return v;
  v.wallClock = civilOf(t);
  v.wallZone = t.zone != nullptr ? sharedZone(t.zone) : local.icalZone();
  return v;
}

tl::expected<icalproperty*, std::string> makeTime(icalproperty_kind kind, const TimeValue& value,
                                                  bool allDay, const TimeForm& form,
                                                  const LocalZone& local) {
  if (allDay) {
    CivilTime c = readingIn(value, local.icalZone(), local);
    if (!storableYear(c.year)) return tl::unexpected(outsideYearsText(value.instant));
    icaltimetype t = icaltime_null_date();
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    t.is_date = 1;
    icalproperty* p = timeProperty(kind, t);
    icalproperty_set_parameter(p, icalparameter_new_value(ICAL_VALUE_DATE));
    return p;
  }
  if (form.utc || (form.zone == nullptr && form.tzid.empty() && local.isUtc())) {
    if (!storableYear(utcCivil(value.instant).year))
      return tl::unexpected(outsideYearsText(value.instant));
    return timeProperty(kind, utcTime(value.instant));
  }
  const icaltimezone* zone = local.icalZone();
  std::string tzid = local.name();  // floating or new: the local zone, named
  if (form.zone != nullptr && !form.tzid.empty()) {
    zone = form.zone;
    tzid = form.tzid;
  }
  CivilTime c = readingIn(value, zone, local);
  bool asWritten = value.wallClock && value.wallZone == zone;
  if (!asWritten && wallClockToEpoch(zone, c) != value.instant) {
    // The first pass through a reading the clocks show twice: the zone's reading would be
    // taken for the second pass, so the instant is written in UTC.
    if (!storableYear(utcCivil(value.instant).year))
      return tl::unexpected(outsideYearsText(value.instant));
    return timeProperty(kind, utcTime(value.instant));
  }
  if (!storableYear(c.year)) return tl::unexpected(outsideYearsText(value.instant));
  icalproperty* p = timeProperty(kind, dateTimeOf(c));
  icalproperty_add_parameter(p, icalparameter_new_tzid(tzid.c_str()));
  return p;
}

icalproperty* makeOriginalTime(icalproperty_kind kind, icaltimetype t, const TimeForm& form) {
  if (t.is_date) {
    icalproperty* p = timeProperty(kind, t);
    icalproperty_set_parameter(p, icalparameter_new_value(ICAL_VALUE_DATE));
    return p;
  }
  if (form.utc || icaltime_is_utc(t)) {
    icaltimetype u = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
    return timeProperty(kind, u);
  }
  icaltimetype local = t;
  local.zone = nullptr;
  icalproperty* p = timeProperty(kind, local);
  if (!form.tzid.empty()) icalproperty_add_parameter(p, icalparameter_new_tzid(form.tzid.c_str()));
  return p;
}

tl::expected<void, std::string> setSpan(icalcomponent* comp, const TimeValue& start,
                                        const TimeValue& endPrinted, bool allDay,
                                        const LocalZone& local) {
  TimeForm form = timeFormOf(comp);
  auto dtstart = makeTime(ICAL_DTSTART_PROPERTY, start, allDay, form, local);
  if (!dtstart) return tl::unexpected(dtstart.error());
  TimeValue end = endPrinted;
  if (allDay) end = TimeValue::at(local.addDays(local.startOfDay(endPrinted.instant), 1));
  auto dtend = makeTime(ICAL_DTEND_PROPERTY, end, allDay, form, local);
  if (!dtend) {
    icalproperty_free(*dtstart);
    return tl::unexpected(dtend.error());
  }
  removeAll(comp, ICAL_DTSTART_PROPERTY);
  removeAll(comp, ICAL_DTEND_PROPERTY);
  removeAll(comp, ICAL_DURATION_PROPERTY);
  icalcomponent_add_property(comp, *dtstart);
  icalcomponent_add_property(comp, *dtend);
  return {};
}

void coverLocalZone(icalcomponent* root, const LocalZone& local) {
  if (local.isUtc()) return;
  const std::string& name = local.name();
  int firstYear = INT_MAX;
  int lastYear = INT_MIN;
  bool openEnded = false;
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    bool usesZone = false;
    for (auto kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_RECURRENCEID_PROPERTY,
                      ICAL_EXDATE_PROPERTY, ICAL_RDATE_PROPERTY}) {
      for (icalproperty* p = icalcomponent_get_first_property(c, kind); p;
           p = icalcomponent_get_next_property(c, kind)) {
        icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
        const char* tzid = tz != nullptr ? icalparameter_get_tzid(tz) : nullptr;
        if (tzid == nullptr || name != tzid) continue;
        if (auto year = yearOf(p)) {
          firstYear = std::min(firstYear, *year);
          lastYear = std::max(lastYear, *year);
          usesZone = true;
        }
      }
    }
    if (usesZone && icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY) != nullptr)
      openEnded = true;
  }
  if (firstYear == INT_MAX) return;  // nothing in the file is written in the local zone

  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
    icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
    if (id == nullptr || name != icalproperty_get_tzid(id)) continue;
    bool ours = false;
    for (icalproperty* x = icalcomponent_get_first_property(c, ICAL_X_PROPERTY); x;
         x = icalcomponent_get_next_property(c, ICAL_X_PROPERTY)) {
      const char* xname = icalproperty_get_x_name(x);
      if (xname != nullptr && std::string(xname) == "X-LIC-LOCATION") ours = true;
    }
    if (!ours) return;  // another program's description of the zone stays as it is
    icalcomponent_remove_component(root, c);
    icalcomponent_free(c);
    break;
  }
  icalcomponent* builtin = icaltimezone_get_component(local.icalZone());
  if (builtin == nullptr) return;
  icalcomponent* vtz = icalcomponent_new_clone(builtin);
  // From the last day of the year before the first year to the second day of the year
  // after the last: a margin no zone offset can cross.
  icaltimetype from = utcYearStart(std::max(firstYear - 1, 1), 12, 31);
  if (firstYear <= 1) from = utcYearStart(1, 1, 1);
  icaltimetype until = (openEnded || lastYear >= kLastStorableYear)
                           ? icaltime_null_time()
                           : utcYearStart(lastYear + 1, 1, 2);
  icaltimezone_truncate_vtimezone(vtz, from, until, 0);
  removeAll(vtz, ICAL_TZID_PROPERTY);
  icalcomponent_add_property(vtz, icalproperty_new_tzid(name.c_str()));
  icalcomponent_add_component(root, vtz);
}

std::string serialize(icalcomponent* root) {
  char* text = icalcomponent_as_ical_string_r(root);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace quibex::calendar
