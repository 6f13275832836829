#include "calendar/vdir_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libical/ical.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/durable_file.h"
#include "base/file_io.h"
#include "base/uuid.h"
#include "base/xdg_paths.h"
#include "calendar/date_parse.h"
#include "calendar/recurrence_text.h"

namespace quibex::calendar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProductId = "-//Quibex//chronoquill//EN";
constexpr int kMaxOccurrencesPerSeries = 200000;
constexpr long kMaxSkippedOccurrences = 5000000;

struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> firstLine(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  auto line = trim(text->substr(0, text->find('\n')));
  if (line.empty()) return std::nullopt;
  return line;
}

bool isEventFileName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".ics") == 0 &&
         name.find('/') == std::string::npos;
}

// ---- times ----------------------------------------------------------------------------

// A zone named by its Olson name is read from the system's zone data, shared by every
// file, rather than from the copy each file carries: the copy's rules would be expanded
// again for every file, which dominates the time of a large listing.
// A zone of the system's zone data by Olson name, or null. libical searches its table
// linearly, so answers are remembered (built-in zones live as long as the process).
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

std::int64_t epochOf(const icaltimetype& t, const LocalZone& local) {
  if (t.is_date) return local.toEpoch(CivilTime{t.year, t.month, t.day});
  if (icaltime_is_utc(t)) return static_cast<std::int64_t>(icaltime_as_timet(t));
  if (t.zone != nullptr) {
    return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, sharedZone(t.zone)));
  }
  return local.toEpoch(CivilTime{t.year, t.month, t.day, t.hour, t.minute, t.second});
}

// The key that names one occurrence inside an id: "20250303" for a day,
// "20250303T090000Z" for an instant, "20250303T090000" for a floating time.
std::string occurrenceKey(const icaltimetype& t, const LocalZone& local) {
  char buf[32];
  if (t.is_date) {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
  }
  if (icaltime_is_utc(t) || t.zone != nullptr) {
    CivilTime c = LocalZone::named("UTC").toCivil(epochOf(t, local));
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string dateKey(const icaltimetype& t) {
  char buf[16];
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

// Start and exclusive end of a component's own DTSTART/DTEND (or DURATION).
struct Span {
  icaltimetype start;
  std::int64_t startEpoch = 0;
  std::int64_t endEpoch = 0;  // exclusive
  bool allDay = false;
  int dayCount = 1;  // all-day length in days
};

std::optional<Span> componentSpan(icalcomponent* comp, const LocalZone& local) {
  auto start = componentTime(comp, ICAL_DTSTART_PROPERTY);
  if (!start) return std::nullopt;
  Span s;
  s.start = *start;
  s.allDay = start->is_date != 0;
  s.startEpoch = epochOf(*start, local);
  if (auto end = componentTime(comp, ICAL_DTEND_PROPERTY)) {
    if (s.allDay && end->is_date) {
      int days = static_cast<int>(
          (LocalZone::named("UTC").toEpoch({end->year, end->month, end->day}) -
           LocalZone::named("UTC").toEpoch({start->year, start->month, start->day})) /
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

// ---- one parsed event file -----------------------------------------------------------

bool hasParseErrors(icalcomponent* comp) {
  if (icalcomponent_get_first_property(comp, ICAL_XLICERROR_PROPERTY) != nullptr) return true;
  for (icalcomponent* c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT)) {
    if (hasParseErrors(c)) return true;
  }
  return false;
}

struct EventFile {
  ComponentPtr root;
  icalcomponent* master = nullptr;
  std::map<std::string, icalcomponent*> overrides;  // by occurrence key
  bool repeating = false;
  bool clean = true;  // libical read every line
};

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
    if (icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
      f.overrides[occurrenceKey(propertyTime(rid, c), local)] = c;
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

// Walks the occurrences of a repeating master in start order across its RRULEs and
// RDATEs, skipping EXDATEs; `visit` returns false to stop.
template <typename Visit>
void forEachOccurrence(icalcomponent* master, const LocalZone& local, std::int64_t from,
                       std::int64_t until, Visit&& visit) {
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
  // A day-or-coarser rule without a count can start its walk near `from` (libical
  // keeps the rule's phase for those; for finer rules it does not, so they walk from the
  // start). The walk below still passes over anything before `from`.
  const CivilTime skip = LocalZone::named("UTC").toCivil(from - 2 * 86400);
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

// ---- conversion to the printed record ---------------------------------------------

std::optional<std::string> textProperty(icalcomponent* comp, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(comp, kind);
  if (p == nullptr) return std::nullopt;
  const char* v = icalproperty_get_value_as_string(p);
  if (kind == ICAL_SUMMARY_PROPERTY || kind == ICAL_DESCRIPTION_PROPERTY ||
      kind == ICAL_LOCATION_PROPERTY) {
    // Text values come back escaped from get_value_as_string; the typed getters unescape.
    if (kind == ICAL_SUMMARY_PROPERTY) v = icalproperty_get_summary(p);
    if (kind == ICAL_DESCRIPTION_PROPERTY) v = icalproperty_get_description(p);
    if (kind == ICAL_LOCATION_PROPERTY) v = icalproperty_get_location(p);
  }
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string removeMailto(std::string value) {
  // "mailto:" in any letter case, wherever it occurs.
  for (;;) {
    std::string l = lower(value);
    auto pos = l.find("mailto:");
    if (pos == std::string::npos) return value;
    value.erase(pos, 7);
  }
}

std::string partStatText(icalparameter_partstat s) {
  switch (s) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return "pending";
    case ICAL_PARTSTAT_ACCEPTED:
      return "accepted";
    case ICAL_PARTSTAT_DECLINED:
      return "declined";
    case ICAL_PARTSTAT_TENTATIVE:
      return "tentative";
    case ICAL_PARTSTAT_DELEGATED:
      return "delegated";
    case ICAL_PARTSTAT_COMPLETED:
      return "completed";
    case ICAL_PARTSTAT_INPROCESS:
      return "inProcess";
    default:
      return "unknown";
  }
}

AttendeeOutput participant(icalproperty* p, bool attendee) {
  AttendeeOutput a;
  if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
    if (const char* v = icalparameter_get_cn(cn)) a.name = v;
  }
  if (const char* v = icalproperty_get_value_as_string(p)) {
    std::string email = removeMailto(v);
    if (!email.empty()) a.email = email;
  }
  icalparameter* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
  if (ps != nullptr)
    a.status = partStatText(icalparameter_get_partstat(ps));
  else
    a.status = attendee ? "pending" : "unknown";  // an attendee's default is NEEDS-ACTION
  return a;
}

struct EventContext {
  const CalendarInfo* calendar = nullptr;
  const StoreConfig* config = nullptr;
  const LocalZone* zone = nullptr;
};

EventOutput eventOutput(icalcomponent* comp, icalcomponent* master, std::int64_t start,
                        std::int64_t endExclusive, bool allDay, const std::string& id,
                        const EventContext& ctx) {
  EventOutput e;
  e.id = id;
  e.title = textProperty(comp, ICAL_SUMMARY_PROPERTY).value_or("");
  e.notes = textProperty(comp, ICAL_DESCRIPTION_PROPERTY);
  e.location = textProperty(comp, ICAL_LOCATION_PROPERTY);
  e.url = textProperty(comp, ICAL_URL_PROPERTY);
  e.calendar = ctx.calendar->output.name;
  e.calendarId = ctx.calendar->output.id;
  e.startDate = start;
  e.endDate = allDay ? std::max(endExclusive - 1, start) : endExclusive;
  e.allDay = allDay;

  if (icalproperty* s = icalcomponent_get_first_property(comp, ICAL_STATUS_PROPERTY)) {
    switch (icalproperty_get_status(s)) {
      case ICAL_STATUS_CONFIRMED:
        e.status = "confirmed";
        break;
      case ICAL_STATUS_TENTATIVE:
        e.status = "tentative";
        break;
      case ICAL_STATUS_CANCELLED:
        e.status = "cancelled";
        break;
      case ICAL_STATUS_NONE:
        e.status = "none";
        break;
      default:
        e.status = "unknown";
        break;
    }
  } else {
    e.status = "none";
  }

  e.availability = "busy";
  if (icalproperty* t = icalcomponent_get_first_property(comp, ICAL_TRANSP_PROPERTY)) {
    icalproperty_transp v = icalproperty_get_transp(t);
    e.availability =
        (v == ICAL_TRANSP_TRANSPARENT || v == ICAL_TRANSP_TRANSPARENTNOCONFLICT) ? "free" : "busy";
  }
  for (icalproperty* x = icalcomponent_get_first_property(comp, ICAL_X_PROPERTY); x;
       x = icalcomponent_get_next_property(comp, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(x);
    const char* value = icalproperty_get_x(x);
    if (name == nullptr || value == nullptr || lower(name) != "x-microsoft-cdo-busystatus")
      continue;
    std::string v = lower(value);
    if (v == "free")
      e.availability = "free";
    else if (v == "tentative")
      e.availability = "tentative";
    else if (v == "oof")
      e.availability = "unavailable";
    else if (v == "busy")
      e.availability = "busy";
  }

  icalcomponent* ruleSource = master != nullptr ? master : comp;
  if (icalproperty* r = icalcomponent_get_first_property(ruleSource, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rr = icalproperty_get_rrule(r);
    RecurrenceRule rule;
    switch (rr.freq) {
      case ICAL_DAILY_RECURRENCE:
        rule.frequency = Frequency::kDaily;
        break;
      case ICAL_WEEKLY_RECURRENCE:
        rule.frequency = Frequency::kWeekly;
        break;
      case ICAL_MONTHLY_RECURRENCE:
        rule.frequency = Frequency::kMonthly;
        break;
      case ICAL_YEARLY_RECURRENCE:
        rule.frequency = Frequency::kYearly;
        break;
      default:
        rule.frequency = Frequency::kOther;
        break;
    }
    rule.interval = rr.interval;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rr.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
      rule.days.push_back({static_cast<int>(icalrecurrencetype_day_day_of_week(rr.by_day[i])),
                           icalrecurrencetype_day_position(rr.by_day[i])});
    }
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && rr.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX;
         ++i)
      rule.monthDays.push_back(rr.by_month_day[i]);
    for (int i = 0; i < ICAL_BY_MONTH_SIZE && rr.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      rule.months.push_back(icalrecurrencetype_month_month(rr.by_month[i]));
    for (int i = 0; i < ICAL_BY_SETPOS_SIZE && rr.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      rule.setPositions.push_back(rr.by_set_pos[i]);
    if (!icaltime_is_null_time(rr.until)) {
      icaltimetype until = rr.until;
      if (!until.is_date && !icaltime_is_utc(until) && until.zone == nullptr) {
        if (auto ds = componentTime(ruleSource, ICAL_DTSTART_PROPERTY)) until.zone = ds->zone;
      }
      rule.until = epochOf(until, *ctx.zone);
    } else {
      rule.count = rr.count;
    }
    e.recurrenceRule = recurrenceRuleToRRULE(rule);
  }

  std::map<std::string, std::string> statusByEmail;
  for (icalproperty* p = icalcomponent_get_first_property(comp, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(comp, ICAL_ATTENDEE_PROPERTY)) {
    AttendeeOutput a = participant(p, true);
    if (a.email) {
      statusByEmail[lower(*a.email)] = a.status;
      icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER);
      bool chair = role != nullptr && icalparameter_get_role(role) == ICAL_ROLE_CHAIR;
      bool self = std::any_of(ctx.config->userEmails.begin(), ctx.config->userEmails.end(),
                              [&](const std::string& m) { return lower(m) == lower(*a.email); });
      a.isOrganizer = chair && self;
    }
    e.attendees.push_back(std::move(a));
  }
  if (icalproperty* o = icalcomponent_get_first_property(comp, ICAL_ORGANIZER_PROPERTY)) {
    AttendeeOutput org = participant(o, false);
    if (org.email && icalproperty_get_first_parameter(o, ICAL_PARTSTAT_PARAMETER) == nullptr) {
      auto it = statusByEmail.find(lower(*org.email));
      if (it != statusByEmail.end()) org.status = it->second;
    }
    org.isOrganizer = true;
    e.organizer = std::move(org);
  }

  for (icalcomponent* a = icalcomponent_get_first_component(comp, ICAL_VALARM_COMPONENT); a;
       a = icalcomponent_get_next_component(comp, ICAL_VALARM_COMPONENT)) {
    icalproperty* trig = icalcomponent_get_first_property(a, ICAL_TRIGGER_PROPERTY);
    if (trig == nullptr) continue;
    icaltriggertype t = icalproperty_get_trigger(trig);
    AlarmOutput alarm;
    if (!icaltime_is_null_time(t.time)) {
      std::int64_t at = epochOf(t.time, *ctx.zone);
      alarm.absoluteDate = at;
      alarm.relativeOffset = at - start;
    } else {
      std::int64_t offset = icaldurationtype_as_int(t.duration);
      icalparameter* rel = icalproperty_get_first_parameter(trig, ICAL_RELATED_PARAMETER);
      if (rel != nullptr && icalparameter_get_related(rel) == ICAL_RELATED_END)
        offset += endExclusive - start;
      alarm.relativeOffset = offset;
    }
    e.alarms.push_back(alarm);
  }
  return e;
}

// ---- ids ------------------------------------------------------------------------------

struct ParsedId {
  std::string calendarId;
  std::string fileName;
  std::optional<std::string> key;
};

std::optional<ParsedId> parseId(const std::string& id) {
  ParsedId p;
  std::string base = id;
  auto hash = id.rfind('#');
  if (hash != std::string::npos && isOccurrenceKey(id.substr(hash + 1))) {
    p.key = id.substr(hash + 1);
    base = id.substr(0, hash);
  }
  auto slash = base.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  p.calendarId = base.substr(0, slash);
  p.fileName = base.substr(slash + 1);
  // The file name comes from outside: only a plain event file name inside the calendar
  // folder is accepted, never a path.
  if (!isEventFileName(p.fileName)) return std::nullopt;
  return p;
}

std::string baseId(const CalendarInfo& cal, const std::string& fileName) {
  return cal.output.id + "/" + fileName;
}

// ---- writing --------------------------------------------------------------------------

class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : lock_(FileLock::onFolder(folder)) {}
  bool held() const { return lock_.has_value(); }

 private:
  tl::expected<FileLock, FileLockError> lock_;
};

std::string serialize(icalcomponent* root) {
  char* text = icalcomponent_as_ical_string_r(root);
  std::string out = text ? text : "";
  free(text);
  return out;
}

void setText(icalcomponent* comp, icalproperty_kind kind, const std::string& value) {
  while (icalproperty* p = icalcomponent_get_first_property(comp, kind)) {
    icalcomponent_remove_property(comp, p);
    icalproperty_free(p);
  }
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

void removeAll(icalcomponent* comp, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(comp, kind)) {
    icalcomponent_remove_property(comp, p);
    icalproperty_free(p);
  }
}

icaltimetype utcNow(std::int64_t now) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(now), 0,
                                       icaltimezone_get_utc_timezone());
}

void touch(icalcomponent* comp, std::int64_t now) {
  removeAll(comp, ICAL_DTSTAMP_PROPERTY);
  removeAll(comp, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(comp, icalproperty_new_dtstamp(utcNow(now)));
  icalcomponent_add_property(comp, icalproperty_new_lastmodified(utcNow(now)));
  int sequence = 0;
  if (icalproperty* s = icalcomponent_get_first_property(comp, ICAL_SEQUENCE_PROPERTY))
    sequence = icalproperty_get_sequence(s);
  removeAll(comp, ICAL_SEQUENCE_PROPERTY);
  icalcomponent_add_property(comp, icalproperty_new_sequence(sequence + 1));
}

// How a component writes its times: a named zone, UTC, floating local time.
struct TimeForm {
  icaltimezone* zone = nullptr;  // with TZID
  std::string tzid;
  bool utc = false;
};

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

// Makes sure `root` carries a VTIMEZONE for the local zone and returns its TZID.
std::string ensureLocalTimezone(icalcomponent* root, const LocalZone& local) {
  const std::string& name = local.name();
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
    icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
    if (id != nullptr && name == icalproperty_get_tzid(id)) return name;
  }
  icalcomponent* vtz = icaltimezone_get_component(local.icalZone());
  if (vtz == nullptr) return name;
  icalcomponent* copy = icalcomponent_new_clone(vtz);
  removeAll(copy, ICAL_TZID_PROPERTY);
  icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
  icalcomponent_add_component(root, copy);
  return name;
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

// A property holding `epoch` in the given form (a day when `allDay`).
icalproperty* makeTime(icalcomponent* root, icalproperty_kind kind, std::int64_t epoch, bool allDay,
                       const TimeForm& form, const LocalZone& local) {
  if (allDay) {
    CivilTime c = local.toCivil(epoch);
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
    return timeProperty(kind, utcNow(epoch));
  }
  if (form.zone != nullptr && !form.tzid.empty()) {
    icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(epoch), 0, form.zone);
    t.zone = nullptr;
    icalproperty* p = timeProperty(kind, t);
    icalproperty_add_parameter(p, icalparameter_new_tzid(form.tzid.c_str()));
    return p;
  }
  // Floating or new: the local zone, named.
  std::string tzid = ensureLocalTimezone(root, local);
  CivilTime c = local.toCivil(epoch);
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  t.hour = c.hour;
  t.minute = c.minute;
  t.second = c.second;
  icalproperty* p = timeProperty(kind, t);
  icalproperty_add_parameter(p, icalparameter_new_tzid(tzid.c_str()));
  return p;
}

// A property holding the original time value `t` as the master writes its DTSTART.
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

void setSpan(icalcomponent* root, icalcomponent* comp, std::int64_t start, std::int64_t endPrinted,
             bool allDay, const LocalZone& local) {
  TimeForm form = timeFormOf(comp);
  removeAll(comp, ICAL_DTSTART_PROPERTY);
  removeAll(comp, ICAL_DTEND_PROPERTY);
  removeAll(comp, ICAL_DURATION_PROPERTY);
  icalcomponent_add_property(comp,
                             makeTime(root, ICAL_DTSTART_PROPERTY, start, allDay, form, local));
  // An all-day event's printed end is its last day; the file names the day after.
  std::int64_t end = allDay ? local.addDays(local.startOfDay(endPrinted), 1) : endPrinted;
  icalcomponent_add_property(comp, makeTime(root, ICAL_DTEND_PROPERTY, end, allDay, form, local));
}

tl::expected<void, std::string> writeOrRemove(const fs::path& file, icalcomponent* root) {
  bool anyEvent = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT) != nullptr;
  if (!anyEvent) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return tl::unexpected(std::string("Could not remove the event: ") + std::strerror(errno));
    return {};
  }
  auto written = writeFileDurably(file, serialize(root));
  if (!written) return tl::unexpected("Could not save the event: " + written.error());
  return {};
}

// A quick look at a file's text that proves a single event lies far outside
// [rangeStart, rangeEnd), so the listing need not parse it. Anything unusual (repeats,
// several events, a duration, folded or odd lines) answers false and the file is parsed.
bool clearlyOutside(const std::string& text, const std::string& firstDay,
                    const std::string& lastDay) {
  if (text.find("RRULE") != std::string::npos || text.find("RDATE") != std::string::npos ||
      text.find("RECURRENCE-ID") != std::string::npos || text.find("DURATION") != std::string::npos)
    return false;
  size_t event = text.find("BEGIN:VEVENT");
  if (event == std::string::npos || text.find("BEGIN:VEVENT", event + 1) != std::string::npos)
    return false;
  auto dayOf = [&](const char* name) -> std::optional<std::string> {
    size_t pos = text.find(std::string("\n") + name, event);
    if (pos == std::string::npos) return std::nullopt;
    size_t colon = text.find(':', pos + 1);
    size_t eol = text.find('\n', pos + 1);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol))
      return std::nullopt;
    std::string day = text.substr(colon + 1, 8);
    if (day.size() != 8 || !std::all_of(day.begin(), day.end(), ::isdigit)) return std::nullopt;
    return day;
  };
  auto start = dayOf("DTSTART");
  if (!start) return false;
  auto end = dayOf("DTEND");
  if (!end) end = start;
  return *start > lastDay || *end < firstDay;
}

// For reading only: drops VTIMEZONE blocks whose TZID names a zone of the system's zone
// data, which times are read through anyway (see sharedZone). Parsing those blocks costs
// more than the rest of a typical event file.
std::string withoutKnownTimezones(const std::string& text) {
  size_t begin = text.find("BEGIN:VTIMEZONE");
  if (begin == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  while (begin != std::string::npos) {
    size_t end = text.find("END:VTIMEZONE", begin);
    if (end == std::string::npos) break;
    end = text.find('\n', end);
    end = end == std::string::npos ? text.size() : end + 1;
    size_t tzid = text.find("\nTZID:", begin);
    bool known = false;
    if (tzid != std::string::npos && tzid < end) {
      size_t eol = text.find_first_of("\r\n", tzid + 6);
      std::string name = text.substr(tzid + 6, eol - tzid - 6);
      known = builtinZone(name) != nullptr;
    }
    if (known) {
      out.append(text, copied, begin - copied);
      copied = end;
    }
    begin = text.find("BEGIN:VTIMEZONE", end);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Reads a regular file named relative to an open folder into `out`; false when it cannot.
bool readAt(int dirFd, const char* name, std::string& out) {
  // Non-blocking so that a FIFO named like an event file cannot stall the listing.
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  out.clear();
  char chunk[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk) break;  // a short read of a file is its end
  }
  ::close(fd);
  return ok;
}

std::string utcDay(std::int64_t epoch) {
  CivilTime c = LocalZone::named("UTC").toCivil(epoch);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year, c.month, c.day);
  return buf;
}

}  // namespace

// ---- configuration and scanning -----------------------------------------------------

StoreConfig StoreConfig::fromEnvironment(const EnvLookup& env) {
  StoreConfig c;
  if (auto roots = env("CHRONOQUILL_CALENDARS"); roots && !roots->empty()) {
    size_t start = 0;
    while (start <= roots->size()) {
      size_t colon = roots->find(':', start);
      std::string part =
          roots->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!part.empty()) c.roots.emplace_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (c.roots.empty()) c.roots.push_back(XdgPaths::fromEnvironment(env).dataHome / "calendars");
  if (auto d = env("CHRONOQUILL_DEFAULT_CALENDAR"); d && !d->empty()) c.defaultCalendar = *d;
  if (auto emails = env("CHRONOQUILL_EMAIL")) {
    size_t start = 0;
    for (;;) {
      size_t comma = emails->find(',', start);
      std::string part = trim(
          emails->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) c.userEmails.push_back(removeMailto(part));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return c;
}

bool canAccessRoots(const StoreConfig& config) {
  for (const auto& root : config.roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!S_ISDIR(st.st_mode) || ::access(root.c_str(), R_OK | X_OK) != 0) return false;
  }
  return true;
}

tl::expected<VdirStore, std::string> VdirStore::open(StoreConfig config, LocalZone zone,
                                                     std::int64_t now) {
  if (config.roots.empty()) return tl::unexpected(std::string("no calendar folder"));
  const fs::path& first = config.roots.front();
  std::error_code ec;
  if (!fs::exists(first, ec)) {
    // A first run: one empty calendar the user can write to at once.
    fs::create_directories(first / "calendar", ec);
    if (ec) return tl::unexpected("cannot create " + first.string() + ": " + ec.message());
    auto named = writeFileDurably(first / "calendar" / "displayname", "Calendar\n");
    if (!named) return tl::unexpected(named.error());
  }
  if (!canAccessRoots(config)) return tl::unexpected(std::string("calendar folder not readable"));
  VdirStore store(std::move(config), std::move(zone), now);
  store.scan();
  return store;
}

void VdirStore::scan() {
  calendars_.clear();
  std::set<std::string> ids;
  for (size_t r = 0; r < config_.roots.size(); ++r) {
    const fs::path& root = config_.roots[r];
    std::vector<std::pair<std::string, fs::path>> found;  // relative id, folder
    auto looksLikeCalendar = [](const fs::path& dir) {
      std::error_code ec;
      bool hasSubfolder = false;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name == "displayname" || name == "color" || isEventFileName(name)) return true;
        if (name[0] != '.' && entry.is_directory(ec)) hasSubfolder = true;
      }
      return !hasSubfolder;
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || !entry.is_directory(ec)) continue;
      if (looksLikeCalendar(entry.path())) {
        found.emplace_back(name, entry.path());
        continue;
      }
      // An account folder holding calendar folders (vdirsyncer's "account/collection").
      for (const auto& sub : fs::directory_iterator(entry.path(), ec)) {
        std::string subName = sub.path().filename().string();
        if (subName.empty() || subName[0] == '.' || !sub.is_directory(ec)) continue;
        found.emplace_back(name + "/" + subName, sub.path());
      }
    }
    std::sort(found.begin(), found.end());
    for (auto& [rel, folder] : found) {
      CalendarInfo info;
      info.folder = folder;
      info.output.id = ids.count(rel) != 0 ? std::to_string(r + 1) + ":" + rel : rel;
      ids.insert(info.output.id);
      info.output.name = firstLine(folder / "displayname").value_or(folder.filename().string());
      if (auto colorText = readFile(folder / "color")) {
        if (auto components = parseColorText(*colorText))
          info.output.color = colorToHex(*components);
      }
      bool subscribed = fs::exists(folder / "subscription", ec);
      bool readOnly = fs::exists(folder / "readonly", ec) || ::access(folder.c_str(), W_OK) != 0;
      info.output.type = subscribed ? "subscription" : "local";
      info.output.isSubscribed = subscribed;
      info.output.allowsContentModifications = !subscribed && !readOnly;
      auto slash = rel.find('/');
      if (slash != std::string::npos) info.output.accountName = rel.substr(0, slash);
      calendars_.push_back(std::move(info));
    }
  }
}

std::optional<size_t> VdirStore::defaultCalendar() const {
  std::optional<std::string> wanted = config_.defaultCalendar;
  if (!wanted && !config_.roots.empty())
    wanted = firstLine(config_.roots.front() / "default-calendar");
  if (wanted) {
    for (size_t i = 0; i < calendars_.size(); ++i)
      if (calendars_[i].output.id == *wanted && calendars_[i].output.allowsContentModifications)
        return i;
    for (size_t i = 0; i < calendars_.size(); ++i)
      if (lower(calendars_[i].output.name) == lower(*wanted) &&
          calendars_[i].output.allowsContentModifications)
        return i;
  }
  for (size_t i = 0; i < calendars_.size(); ++i)
    if (calendars_[i].output.allowsContentModifications) return i;
  return std::nullopt;
}

// ---- reading events -------------------------------------------------------------------

std::vector<EventOutput> VdirStore::eventsBetween(const std::vector<size_t>& calendarIndexes,
                                                  std::int64_t rangeStart,
                                                  std::int64_t rangeEnd) const {
  std::vector<EventOutput> out;
  // Two days of margin either side cover every zone offset.
  const std::string firstDay = utcDay(rangeStart - 2 * 86400);
  const std::string lastDay = utcDay(rangeEnd + 2 * 86400);

  // Files are read and given the quick date check on a helper thread while this thread
  // parses the ones that need it; libical is used on this thread only.
  struct Candidate {
    size_t calendar;
    std::string name;
    std::string text;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Candidate> queue;
  bool done = false;
  auto readAll = [&] {
    std::vector<Candidate> batch;
    auto hand = [&](bool last) {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& c : batch) queue.push_back(std::move(c));
      batch.clear();
      done = last;
      ready.notify_one();
    };
    std::string buffer;
    for (size_t index : calendarIndexes) {
      // Plain directory reads and openat: a listing opens every event file of the selected
      // calendars, and resolving each whole path again costs more than reading the file.
      DIR* dir = ::opendir(calendars_[index].folder.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isEventFileName(name)) continue;
        if (!readAt(::dirfd(dir), name.c_str(), buffer) ||
            clearlyOutside(buffer, firstDay, lastDay))
          continue;
        batch.push_back(Candidate{index, std::move(name), buffer});
        if (batch.size() >= 16) hand(false);
      }
      ::closedir(dir);
    }
    hand(true);
  };
  std::thread reader(readAll);

  std::vector<Candidate> work;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty() && done) break;
      work.swap(queue);
    }
    for (auto& candidate : work) {
      const CalendarInfo& cal = calendars_[candidate.calendar];
      const std::string& name = candidate.name;
      EventContext ctx{&cal, &config_, &zone_};
      auto file = parseEventFile(withoutKnownTimezones(candidate.text), zone_);
      if (!file) continue;  // not readable as iCalendar: skipped, never touched
      std::string base = baseId(cal, name);
      if (!file->repeating) {
        if (file->master != nullptr) {
          if (auto span = componentSpan(file->master, zone_);
              span && overlaps(span->startEpoch, span->endEpoch, rangeStart, rangeEnd)) {
            out.push_back(eventOutput(file->master, nullptr, span->startEpoch, span->endEpoch,
                                      span->allDay, base, ctx));
          }
        }
        // Overrides without a repeating master still name single occurrences.
        for (auto& [key, comp] : file->overrides) {
          auto span = componentSpan(comp, zone_);
          if (span && overlaps(span->startEpoch, span->endEpoch, rangeStart, rangeEnd))
            out.push_back(eventOutput(comp, file->master, span->startEpoch, span->endEpoch,
                                      span->allDay, base + "#" + key, ctx));
        }
        continue;
      }
      auto masterSpan = componentSpan(file->master, zone_);
      if (!masterSpan) continue;
      std::int64_t length = masterSpan->endEpoch - masterSpan->startEpoch;
      forEachOccurrence(file->master, zone_, rangeStart - length - 86400, rangeEnd,
                        [&](const icaltimetype& t, std::int64_t start, const std::string& key) {
                          if (file->overrides.count(key) != 0) return true;
                          std::int64_t end = masterSpan->allDay
                                                 ? zone_.addDays(start, masterSpan->dayCount)
                                                 : start + length;
                          if (overlaps(start, end, rangeStart, rangeEnd))
                            out.push_back(eventOutput(file->master, file->master, start, end,
                                                      t.is_date != 0, base + "#" + key, ctx));
                          return true;
                        });
      for (auto& [key, comp] : file->overrides) {
        auto span = componentSpan(comp, zone_);
        if (span && overlaps(span->startEpoch, span->endEpoch, rangeStart, rangeEnd))
          out.push_back(eventOutput(comp, file->master, span->startEpoch, span->endEpoch,
                                    span->allDay, base + "#" + key, ctx));
      }
    }
    work.clear();
  }
  reader.join();
  return out;
}

namespace {

// What an id resolves to inside its file.
struct Located {
  const CalendarInfo* calendar = nullptr;
  fs::path path;
  EventFile file;
  icalcomponent* component = nullptr;    // the master or the override
  std::optional<std::string> key;        // set for an occurrence of a repeating event
  std::optional<icaltimetype> original;  // the occurrence's original start
  std::int64_t start = 0;
  std::int64_t endExclusive = 0;
  bool allDay = false;
  bool isOverride = false;
};

std::optional<Located> locate(const std::vector<CalendarInfo>& calendars, const std::string& id,
                              const LocalZone& zone) {
  auto parsed = parseId(id);
  if (!parsed) return std::nullopt;
  const CalendarInfo* cal = nullptr;
  for (const auto& c : calendars)
    if (c.output.id == parsed->calendarId) cal = &c;
  if (cal == nullptr) return std::nullopt;
  Located loc;
  loc.calendar = cal;
  loc.path = cal->folder / parsed->fileName;
  struct stat st {};
  if (::stat(loc.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readFile(loc.path);
  if (!text) return std::nullopt;
  auto file = parseEventFile(*text, zone);
  if (!file) return std::nullopt;
  loc.file = std::move(*file);
  EventFile& f = loc.file;

  if (!parsed->key) {
    if (f.master == nullptr) return std::nullopt;
    if (f.repeating) {
      // A series named without an occurrence means its first occurrence.
      auto ds = componentTime(f.master, ICAL_DTSTART_PROPERTY);
      parsed->key = occurrenceKey(*ds, zone);
    } else {
      auto span = componentSpan(f.master, zone);
      if (!span) return std::nullopt;
      loc.component = f.master;
      loc.start = span->startEpoch;
      loc.endExclusive = span->endEpoch;
      loc.allDay = span->allDay;
      return loc;
    }
  }
  loc.key = parsed->key;
  if (auto it = f.overrides.find(*parsed->key); it != f.overrides.end()) {
    auto span = componentSpan(it->second, zone);
    if (!span) return std::nullopt;
    loc.component = it->second;
    loc.isOverride = true;
    loc.start = span->startEpoch;
    loc.endExclusive = span->endEpoch;
    loc.allDay = span->allDay;
    if (icalproperty* rid =
            icalcomponent_get_first_property(it->second, ICAL_RECURRENCEID_PROPERTY))
      loc.original = propertyTime(rid, it->second);
    return loc;
  }
  if (f.master == nullptr || !f.repeating) return std::nullopt;
  auto masterSpan = componentSpan(f.master, zone);
  if (!masterSpan) return std::nullopt;
  // Walk the series up to the named occurrence (a day past it, for zone differences).
  std::int64_t horizon = std::numeric_limits<std::int64_t>::max();
  {
    const std::string& k = *parsed->key;
    CivilTime c{std::stoi(k.substr(0, 4)), std::stoi(k.substr(4, 2)), std::stoi(k.substr(6, 2))};
    if (c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31)
      horizon = LocalZone::named("UTC").toEpoch(c) + 3 * 86400;
  }
  bool found = false;
  forEachOccurrence(f.master, zone, horizon - 6 * 86400, horizon,
                    [&](const icaltimetype& t, std::int64_t start, const std::string& key) {
                      if (key != *parsed->key) return true;
                      found = true;
                      loc.original = t;
                      loc.start = start;
                      loc.allDay = t.is_date != 0;
                      loc.endExclusive =
                          loc.allDay ? zone.addDays(start, masterSpan->dayCount)
                                     : start + (masterSpan->endEpoch - masterSpan->startEpoch);
                      return false;
                    });
  if (!found) return std::nullopt;
  loc.component = f.master;
  return loc;
}

std::string idOf(const Located& loc) {
  std::string base = baseId(*loc.calendar, loc.path.filename().string());
  return loc.key ? base + "#" + *loc.key : base;
}

}  // namespace

std::optional<EventOutput> VdirStore::eventById(const std::string& id) const {
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return std::nullopt;
  EventContext ctx{loc->calendar, &config_, &zone_};
  return eventOutput(loc->component, loc->file.master, loc->start, loc->endExclusive, loc->allDay,
                     idOf(*loc), ctx);
}

// ---- writing events -------------------------------------------------------------------

namespace {
tl::expected<void, std::string> checkWritable(const CalendarInfo& cal) {
  if (!cal.output.allowsContentModifications)
    return tl::unexpected("Calendar '" + cal.output.name + "' is read-only");
  return {};
}

tl::expected<void, std::string> checkOrder(std::int64_t start, std::int64_t end) {
  if (end < start)
    return tl::unexpected(std::string("The start date must be before the end date."));
  return {};
}
}  // namespace

tl::expected<std::string, std::string> VdirStore::createEvent(size_t calendarIndex,
                                                              const NewEvent& event) {
  const CalendarInfo& cal = calendars_.at(calendarIndex);
  if (auto ok = checkWritable(cal); !ok) return tl::unexpected(ok.error());
  if (auto ok = checkOrder(event.allDay ? zone_.startOfDay(event.start) : event.start,
                           event.allDay ? zone_.startOfDay(event.end) : event.end);
      !ok)
    return tl::unexpected(ok.error());

  ComponentPtr root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(root.get(), icalproperty_new_prodid(kProductId));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  std::string uid = newUuidString();
  icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_created(utcNow(now_)));
  setText(ev, ICAL_SUMMARY_PROPERTY, event.title);
  if (event.notes) setText(ev, ICAL_DESCRIPTION_PROPERTY, *event.notes);
  if (event.location) setText(ev, ICAL_LOCATION_PROPERTY, *event.location);
  if (event.url) setText(ev, ICAL_URL_PROPERTY, *event.url);
  icalcomponent_add_component(root.get(), ev);
  setSpan(root.get(), ev, event.start, event.end, event.allDay, zone_);
  touch(ev, now_);
  removeAll(ev, ICAL_SEQUENCE_PROPERTY);
  icalcomponent_add_property(ev, icalproperty_new_sequence(0));
  if (event.alarmMinutesBefore) {
    icalcomponent* alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(alarm, icalproperty_new_description(event.title.c_str()));
    icaltriggertype trig;
    trig.time = icaltime_null_time();
    trig.duration = icaldurationtype_from_int(static_cast<int>(-60 * *event.alarmMinutesBefore));
    icalcomponent_add_property(alarm, icalproperty_new_trigger(trig));
    icalcomponent_add_component(ev, alarm);
  }
  std::string fileName = uid + ".ics";
  FolderLock lock(cal.folder);
  auto written = writeFileDurably(cal.folder / fileName, serialize(root.get()));
  if (!written) return tl::unexpected("Could not save the event: " + written.error());
  return baseId(cal, fileName);
}

tl::expected<void, std::string> VdirStore::updateEvent(const std::string& id,
                                                       const EventChanges& changes) {
  auto parsed = parseId(id);
  const CalendarInfo* cal = nullptr;
  if (parsed)
    for (const auto& c : calendars_)
      if (c.output.id == parsed->calendarId) cal = &c;
  if (cal == nullptr) return tl::unexpected(std::string("Event not found"));
  FolderLock lock(cal->folder);  // re-read under the lock so concurrent edits are not lost
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return tl::unexpected(std::string("Event not found"));
  if (auto ok = checkWritable(*cal); !ok) return ok;
  if (!loc->file.clean)
    return tl::unexpected(std::string(
        "The event's file holds lines this program cannot read; it was left unchanged"));

  icalcomponent* root = loc->file.root.get();
  icalcomponent* target = loc->component;
  if (loc->key && !loc->isOverride) {
    // This occurrence only: an override carrying the master's data for that occurrence.
    TimeForm masterForm = timeFormOf(loc->file.master);
    target = icalcomponent_new_clone(loc->file.master);
    for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                      ICAL_RECURRENCEID_PROPERTY, ICAL_EXRULE_PROPERTY})
      removeAll(target, kind);
    icalcomponent_add_property(
        target, makeOriginalTime(ICAL_RECURRENCEID_PROPERTY, *loc->original, masterForm));
    std::int64_t printedEnd = loc->allDay ? loc->endExclusive - 1 : loc->endExclusive;
    setSpan(root, target, loc->start, printedEnd, loc->allDay, zone_);
    icalcomponent_add_component(root, target);
  }
  if (changes.title) setText(target, ICAL_SUMMARY_PROPERTY, *changes.title);
  if (changes.notes) setText(target, ICAL_DESCRIPTION_PROPERTY, *changes.notes);
  if (changes.location) setText(target, ICAL_LOCATION_PROPERTY, *changes.location);
  if (changes.url) setText(target, ICAL_URL_PROPERTY, *changes.url);
  if (changes.start || changes.end || changes.allDay) {
    bool allDay = changes.allDay.value_or(loc->allDay);
    std::int64_t printedEnd = loc->allDay ? loc->endExclusive - 1 : loc->endExclusive;
    std::int64_t start = changes.start.value_or(loc->start);
    std::int64_t end = changes.end.value_or(printedEnd);
    if (allDay) {
      if (auto ok = checkOrder(zone_.startOfDay(start), zone_.startOfDay(end)); !ok) return ok;
    } else {
      if (auto ok = checkOrder(start, end); !ok) return ok;
    }
    setSpan(root, target, start, end, allDay, zone_);
  }
  touch(target, now_);
  return writeOrRemove(loc->path, root);
}

tl::expected<void, std::string> VdirStore::deleteEvent(const std::string& id) {
  auto parsed = parseId(id);
  const CalendarInfo* cal = nullptr;
  if (parsed)
    for (const auto& c : calendars_)
      if (c.output.id == parsed->calendarId) cal = &c;
  if (cal == nullptr) return tl::unexpected(std::string("Event not found"));
  FolderLock lock(cal->folder);
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return tl::unexpected(std::string("Event not found"));
  if (auto ok = checkWritable(*cal); !ok) return ok;
  icalcomponent* root = loc->file.root.get();
  if (!loc->key) {
    // A single event: its whole file goes.
    if (::unlink(loc->path.c_str()) != 0)
      return tl::unexpected(std::string("Could not remove the event: ") + std::strerror(errno));
    return {};
  }
  if (!loc->file.clean)
    return tl::unexpected(std::string(
        "The event's file holds lines this program cannot read; it was left unchanged"));
  if (loc->isOverride) {
    icalcomponent_remove_component(root, loc->component);
    icalcomponent_free(loc->component);
  }
  if (loc->file.master != nullptr && loc->file.repeating && loc->original) {
    icalcomponent_add_property(
        loc->file.master,
        makeOriginalTime(ICAL_EXDATE_PROPERTY, *loc->original, timeFormOf(loc->file.master)));
    touch(loc->file.master, now_);
  }
  return writeOrRemove(loc->path, root);
}

}  // namespace quibex::calendar
