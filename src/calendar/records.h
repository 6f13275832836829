// The records chronoquill prints, and the single-line JSON text it prints them as.
// Plain values; the conversion functions are pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quibex::calendar {

struct CalendarOutput {
  std::string id;
  std::string name;
  std::optional<std::string> color;  ///< "#RRGGBB"
  std::string type;                  ///< "local", "calDAV", "subscription", ...
  bool allowsContentModifications = false;
  bool isSubscribed = false;
  std::optional<std::string> accountName;
};

struct AttendeeOutput {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::string status = "unknown";
  bool isOrganizer = false;
};

struct AlarmOutput {
  std::int64_t relativeOffset = 0;
  std::optional<std::int64_t> absoluteDate;
};

struct EventOutput {
  std::string id;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::string calendar = "Unknown";
  std::string calendarId;
  std::int64_t startDate = 0;
  std::int64_t endDate = 0;
  bool allDay = false;
  std::string status = "none";
  std::string availability = "busy";
  std::optional<std::string> recurrenceRule;
  std::vector<AttendeeOutput> attendees;
  std::vector<AlarmOutput> alarms;
  std::optional<AttendeeOutput> organizer;
};

Json toJson(const CalendarOutput& calendar);
Json toJson(const AttendeeOutput& attendee);
Json toJson(const AlarmOutput& alarm);
Json toJson(const EventOutput& event);
Json successJson(const std::string& message, const std::optional<std::string>& id);
Json errorJson(const std::string& text);

/// The printed form: compact, object keys sorted, every "/" inside a string written as
/// "\/", followed by one line feed.
std::string outputLine(const Json& document);

}  // namespace quibex::calendar
