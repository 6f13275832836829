#include "calendar/event_id.h"

#include "calendar/ical_time.h"

namespace quibex::calendar {

bool isEventFileName(const std::string& name) {
  // No file name holds a NUL; in an id it would end the path early and name another file.
  return name.find('\0') == std::string::npos && name.size() > 4 && name[0] != '.' &&
         name.compare(name.size() - 4, 4, ".ics") == 0 && name.find('/') == std::string::npos;
}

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

std::string baseId(const std::string& calendarId, const std::string& fileName) {
  return calendarId + "/" + fileName;
}

}  // namespace quibex::calendar
