#include "calendar/occurrences.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

namespace quibex::calendar {

namespace {

constexpr int kMaxOccurrencesPerSeries = 200000;
constexpr long kMaxSkippedOccurrences = 5000000;

bool hasParseErrors(icalcomponent* comp) {
  if (icalcomponent_get_first_property(comp, ICAL_XLICERROR_PROPERTY) != nullptr) return true;
  for (icalcomponent* c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT)) {
    if (hasParseErrors(c)) return true;
  }
  return false;
}

std::optional<icaltimetype> recurrenceIdOf(icalcomponent* comp) {
  icalproperty* rid = icalcomponent_get_first_property(comp, ICAL_RECURRENCEID_PROPERTY);
  if (rid == nullptr) return std::nullopt;
  return propertyTime(rid, comp);
}

// An override as an occurrence; nullopt when it has no valid start.
std::optional<Occurrence> overrideOccurrence(const std::string& key, icalcomponent* comp,
                                             const LocalZone& local) {
  auto span = componentSpan(comp, local);
  if (!span) return std::nullopt;
  Occurrence o;
  o.key = key;
  o.component = comp;
  o.original = recurrenceIdOf(comp).value_or(span->start);
  o.start = span->startEpoch;
  o.endExclusive = span->endEpoch;
  o.allDay = span->allDay;
  o.isOverride = true;
  return o;
}

// A slot of a repeating master as an occurrence.
Occurrence slotOccurrence(const EventFile& file, const Span& masterSpan, const icaltimetype& t,
                          std::int64_t start, const std::string& key, const LocalZone& local) {
  Occurrence o;
  o.key = key;
  o.component = file.master;
  o.original = t;
  o.start = start;
  o.allDay = t.is_date != 0;
  o.endExclusive = o.allDay ? local.addDays(start, masterSpan.dayCount)
                            : start + (masterSpan.endEpoch - masterSpan.startEpoch);
  return o;
}

}  // namespace

std::optional<EventFile> parseEventFile(const std::string& text, const LocalZone& local) {
  icalcomponent* parsed = icalparser_parse_string(text.c_str());
  if (parsed == nullptr) return std::nullopt;
  EventFile f;
  f.root.reset(parsed);
  if (icalcomponent_isa(parsed) != ICAL_VCALENDAR_COMPONENT) return std::nullopt;
  std::string uid;
  for (icalcomponent* c = icalcomponent_get_first_component(parsed, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(parsed, ICAL_VEVENT_COMPONENT)) {
    if (!componentTime(c, ICAL_DTSTART_PROPERTY)) continue;
    const char* u = icalcomponent_get_uid(c);
    std::string cuid = u ? u : "";
    if (uid.empty() && f.master == nullptr && f.overrides.empty()) uid = cuid;
    if (cuid != uid) continue;  // a vdir file holds one event; strays are kept, not shown
    if (auto rid = recurrenceIdOf(c)) {
      f.overrides[occurrenceKey(*rid, local)] = c;
    } else if (f.master == nullptr) {
      f.master = c;
    }
  }
  if (f.master == nullptr && f.overrides.empty()) return std::nullopt;
  if (f.master != nullptr) {
    f.repeating = icalcomponent_get_first_property(f.master, ICAL_RRULE_PROPERTY) != nullptr ||
                  icalcomponent_get_first_property(f.master, ICAL_RDATE_PROPERTY) != nullptr;
  }
  f.clean = !hasParseErrors(parsed);
  return f;
}

void walkSeries(
    icalcomponent* master, const LocalZone& local, std::int64_t from, std::int64_t until,
    const std::function<bool(const icaltimetype&, std::int64_t, const std::string&)>& visit) {
  auto dtstart = componentTime(master, ICAL_DTSTART_PROPERTY);
  if (!dtstart) return;
  std::set<std::string> excluded;
  std::set<std::string> excludedDays;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    icaltimetype t = propertyTime(p, master);
    if (icaltime_is_null_time(t)) continue;
    if (t.is_date && !dtstart->is_date)
      excludedDays.insert(dateKey(t));
    else
      excluded.insert(occurrenceKey(t, local));
  }
  // Candidate starts: every RRULE's iterator plus the RDATEs, merged in order.
  std::vector<icalrecur_iterator*> iterators;
  // Whether each rule's slots take their time of day from DTSTART: a day-or-coarser rule
  // without BYHOUR, BYMINUTE or BYSECOND. libical moves a slot that falls into a
  // spring-forward gap an hour on and carries that hour into the next slot; the time of
  // day is put back, and the gap is then read as every such time is.
  std::vector<bool> clockFromStart;
  // A day-or-coarser rule without a count can start its walk near `from` (libical
  // keeps the rule's phase for those; for finer rules it does not, so they walk from the
  // start). The walk below still passes over anything before `from`.
  const CivilTime skip = utcCivil(from - 2 * 86400);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    auto* it = icalrecur_iterator_new(rule, *dtstart);
    if (it == nullptr) continue;
    bool coarse = rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                  rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
    if (coarse && rule.count == 0) {
      icaltimetype start = *dtstart;
      if (std::tie(skip.year, skip.month, skip.day) >
          std::tie(start.year, start.month, start.day)) {
        start.year = skip.year;
        start.month = skip.month;
        start.day = skip.day;
        icalrecur_iterator_set_start(it, start);
      }
    }
    iterators.push_back(it);
    clockFromStart.push_back(coarse && !dtstart->is_date &&
                             rule.by_hour[0] == ICAL_RECURRENCE_ARRAY_MAX &&
                             rule.by_minute[0] == ICAL_RECURRENCE_ARRAY_MAX &&
                             rule.by_second[0] == ICAL_RECURRENCE_ARRAY_MAX);
  }
  std::vector<icaltimetype> extra;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    if (icaltime_is_null_time(rd.time)) continue;
    icaltimetype t = rd.time;
    if (!t.is_date && !icaltime_is_utc(t) && t.zone == nullptr) t.zone = dtstart->zone;
    extra.push_back(t);
  }
  if (iterators.empty()) extra.push_back(*dtstart);  // RDATE-only series include DTSTART
  std::sort(extra.begin(), extra.end(), [&](const icaltimetype& a, const icaltimetype& b) {
    return epochOf(a, local) < epochOf(b, local);
  });
  // Occurrences starting before `from` are passed over by comparing wall-clock fields with
  // a reading two days earlier, which no zone offset can bridge.
  auto beforeSkip = [&](const icaltimetype& t) {
    return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second) <
           std::tie(skip.year, skip.month, skip.day, skip.hour, skip.minute, skip.second);
  };
  long steps = 0;
  std::vector<std::optional<icaltimetype>> heads(iterators.size());
  std::vector<std::int64_t> headEpochs(iterators.size());
  auto advance = [&](size_t i) {
    icaltimetype t = icalrecur_iterator_next(iterators[i]);
    while (!icaltime_is_null_time(t) && beforeSkip(t) && ++steps < kMaxSkippedOccurrences)
      t = icalrecur_iterator_next(iterators[i]);
    if (!icaltime_is_null_time(t) && clockFromStart[i]) {
      t.hour = dtstart->hour;
      t.minute = dtstart->minute;
      t.second = dtstart->second;
    }
    heads[i] = icaltime_is_null_time(t) ? std::nullopt : std::optional<icaltimetype>(t);
    if (heads[i]) headEpochs[i] = epochOf(*heads[i], local);
  };
  for (size_t i = 0; i < iterators.size(); ++i) advance(i);
  size_t extraIndex = 0;
  std::set<std::string> seen;
  for (int emitted = 0; emitted < kMaxOccurrencesPerSeries;) {
    // Pick the earliest head.
    std::optional<icaltimetype> best;
    std::int64_t bestEpoch = 0;
    int bestSource = -1;  // iterator index, or -2 for the RDATE list
    for (size_t i = 0; i < heads.size(); ++i) {
      if (!heads[i]) continue;
      std::int64_t e = headEpochs[i];
      if (!best || e < bestEpoch) {
        best = heads[i];
        bestEpoch = e;
        bestSource = static_cast<int>(i);
      }
    }
    if (extraIndex < extra.size()) {
      std::int64_t e = epochOf(extra[extraIndex], local);
      if (!best || e < bestEpoch) {
        best = extra[extraIndex];
        bestEpoch = e;
        bestSource = -2;
      }
    }
    if (!best || bestEpoch > until) break;
    if (bestSource == -2)
      ++extraIndex;
    else
      advance(static_cast<size_t>(bestSource));
    ++emitted;  // counts repeats too, so a rule that stalls still ends
    std::string key = occurrenceKey(*best, local);
    if (!seen.insert(key).second) continue;
    if (excluded.count(key) != 0 || excludedDays.count(dateKey(*best)) != 0) continue;
    if (!visit(*best, bestEpoch, key)) break;
  }
  for (auto* it : iterators) icalrecur_iterator_free(it);
}

void forEachOccurrence(const EventFile& file, const LocalZone& local, std::int64_t rangeStart,
                       std::int64_t rangeEnd, const std::function<bool(const Occurrence&)>& visit) {
  bool stopped = false;
  if (file.master != nullptr && !file.repeating) {
    if (auto span = componentSpan(file.master, local);
        span && overlaps(span->startEpoch, span->endEpoch, rangeStart, rangeEnd)) {
      Occurrence o;
      o.component = file.master;
      o.original = span->start;
      o.start = span->startEpoch;
      o.endExclusive = span->endEpoch;
      o.allDay = span->allDay;
      stopped = !visit(o);
    }
  } else if (file.master != nullptr) {
    auto masterSpan = componentSpan(file.master, local);
    if (masterSpan) {
      std::int64_t length = masterSpan->endEpoch - masterSpan->startEpoch;
      walkSeries(file.master, local, rangeStart - length - 86400, rangeEnd,
                 [&](const icaltimetype& t, std::int64_t start, const std::string& key) {
                   if (file.overrides.count(key) != 0) return true;
                   Occurrence o = slotOccurrence(file, *masterSpan, t, start, key, local);
                   if (!overlaps(o.start, o.endExclusive, rangeStart, rangeEnd)) return true;
                   stopped = !visit(o);
                   return !stopped;
                 });
    }
  }
  // Overrides name single occurrences, with or without a repeating master.
  for (const auto& [key, comp] : file.overrides) {
    if (stopped) return;
    auto o = overrideOccurrence(key, comp, local);
    if (o && overlaps(o->start, o->endExclusive, rangeStart, rangeEnd)) stopped = !visit(*o);
  }
}

std::optional<Occurrence> findOccurrence(const EventFile& file, const LocalZone& local,
                                         const std::string& key) {
  if (auto it = file.overrides.find(key); it != file.overrides.end())
    return overrideOccurrence(key, it->second, local);
  if (file.master == nullptr || !file.repeating || !isOccurrenceKey(key)) return std::nullopt;
  auto masterSpan = componentSpan(file.master, local);
  if (!masterSpan) return std::nullopt;
  // Walk the series around the named slot (days either side, for zone differences).
  CivilTime day{std::stoi(key.substr(0, 4)), std::stoi(key.substr(4, 2)),
                std::stoi(key.substr(6, 2))};
  if (day.month < 1 || day.month > 12 || day.day < 1 || day.day > 31) return std::nullopt;
  const std::int64_t horizon = utcFieldsToEpoch(day) + 3 * 86400;
  std::optional<Occurrence> found;
  walkSeries(file.master, local, horizon - 6 * 86400, horizon,
             [&](const icaltimetype& t, std::int64_t start, const std::string& slotKey) {
               if (slotKey != key) return true;
               found = slotOccurrence(file, *masterSpan, t, start, slotKey, local);
               return false;
             });
  return found;
}

std::optional<Occurrence> firstOccurrence(const EventFile& file, const LocalZone& local) {
  if (file.master == nullptr) return std::nullopt;
  auto masterSpan = componentSpan(file.master, local);
  if (!masterSpan) return std::nullopt;
  if (!file.repeating) {
    Occurrence o;
    o.component = file.master;
    o.original = masterSpan->start;
    o.start = masterSpan->startEpoch;
    o.endExclusive = masterSpan->endEpoch;
    o.allDay = masterSpan->allDay;
    return o;
  }
  std::optional<Occurrence> first;
  walkSeries(file.master, local, masterSpan->startEpoch - 3 * 86400,
             std::numeric_limits<std::int64_t>::max(),
             [&](const icaltimetype& t, std::int64_t start, const std::string& key) {
               if (auto it = file.overrides.find(key); it != file.overrides.end())
                 first = overrideOccurrence(key, it->second, local);
               else
                 first = slotOccurrence(file, *masterSpan, t, start, key, local);
               return false;
             });
  return first;
}

}  // namespace quibex::calendar
