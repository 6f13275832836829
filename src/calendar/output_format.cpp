#include "calendar/date_parse.h"
#include "calendar/records.h"

namespace quibex::calendar {

Json toJson(const CalendarOutput& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  if (c.color) j["color"] = *c.color;
  j["type"] = c.type;
  j["allowsContentModifications"] = c.allowsContentModifications;
  j["isSubscribed"] = c.isSubscribed;
  if (c.accountName) j["accountName"] = *c.accountName;
  return j;
}

Json toJson(const AttendeeOutput& a) {
  Json j = Json::object();
  if (a.name) j["name"] = *a.name;
  if (a.email) j["email"] = *a.email;
  j["status"] = a.status;
  j["isOrganizer"] = a.isOrganizer;
  return j;
}

Json toJson(const AlarmOutput& a) {
  Json j = Json::object();
  j["relativeOffset"] = a.relativeOffset;
  if (a.absoluteDate) j["absoluteDate"] = formatUtc(*a.absoluteDate);
  return j;
}

Json toJson(const EventOutput& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  if (e.notes) j["notes"] = *e.notes;
  if (e.location) j["location"] = *e.location;
  if (e.url) j["url"] = *e.url;
  j["calendar"] = e.calendar;
  j["calendarId"] = e.calendarId;
  j["startDate"] = formatUtc(e.startDate);
  j["endDate"] = formatUtc(e.endDate);
  j["allDay"] = e.allDay;
  j["status"] = e.status;
  j["availability"] = e.availability;
  if (e.recurrenceRule) j["recurrenceRule"] = *e.recurrenceRule;
  if (!e.attendees.empty()) {
    Json list = Json::array();
    for (const auto& a : e.attendees) list.push_back(toJson(a));
    j["attendees"] = std::move(list);
  }
  if (!e.alarms.empty()) {
    Json list = Json::array();
    for (const auto& a : e.alarms) list.push_back(toJson(a));
    j["alarms"] = std::move(list);
  }
  if (e.organizer) j["organizer"] = toJson(*e.organizer);
  return j;
}

Json successJson(const std::string& message, const std::optional<std::string>& id) {
  Json j = Json::object();
  j["success"] = true;
  j["message"] = message;
  if (id) j["id"] = *id;
  return j;
}

Json errorJson(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

std::string outputLine(const Json& document) { return toolOutputLine(document); }

}  // namespace quibex::calendar
