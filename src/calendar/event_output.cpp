#include "calendar/event_output.h"

#include <algorithm>
#include <map>

#include "base/case_fold.h"
#include "calendar/recurrence_text.h"

namespace quibex::calendar {

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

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
    std::string l = lowerAscii(value);
    auto pos = l.find("mailto:");
    if (pos == std::string::npos) return value;
    value.erase(pos, 7);
  }
}

namespace {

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

}  // namespace

EventOutput eventOutput(icalcomponent* comp, icalcomponent* master, std::int64_t start,
                        std::int64_t endExclusive, bool allDay, const std::string& id,
                        const EventContext& ctx) {
  EventOutput e;
  e.id = id;
  e.title = textProperty(comp, ICAL_SUMMARY_PROPERTY).value_or("");
  e.notes = textProperty(comp, ICAL_DESCRIPTION_PROPERTY);
  e.location = textProperty(comp, ICAL_LOCATION_PROPERTY);
  e.url = textProperty(comp, ICAL_URL_PROPERTY);
  e.calendar = ctx.calendar->name;
  e.calendarId = ctx.calendar->id;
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
    if (name == nullptr || value == nullptr || lowerAscii(name) != "x-microsoft-cdo-busystatus")
      continue;
    std::string v = lowerAscii(value);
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
      statusByEmail[foldCase(*a.email)] = a.status;
      icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER);
      bool chair = role != nullptr && icalparameter_get_role(role) == ICAL_ROLE_CHAIR;
      bool self =
          std::any_of(ctx.userEmails->begin(), ctx.userEmails->end(),
                      [&](const std::string& m) { return equalsIgnoringCase(m, *a.email); });
      a.isOrganizer = chair && self;
    }
    e.attendees.push_back(std::move(a));
  }
  if (icalproperty* o = icalcomponent_get_first_property(comp, ICAL_ORGANIZER_PROPERTY)) {
    AttendeeOutput org = participant(o, false);
    if (org.email && icalproperty_get_first_parameter(o, ICAL_PARTSTAT_PARAMETER) == nullptr) {
      auto it = statusByEmail.find(foldCase(*org.email));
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

}  // namespace quibex::calendar
