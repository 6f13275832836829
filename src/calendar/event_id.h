// Event ids: calendar id + "/" + event file name, and for one occurrence of a repeating
// event "#" + its occurrence key ("home/standup.ics#20250303T083000Z"). Ids come back
// from outside, so reading one never yields a path: only a plain event file name inside
// a calendar folder. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>

namespace quibex::calendar {

struct ParsedId {
  std::string calendarId;
  std::string fileName;
  std::optional<std::string> key;  ///< the occurrence key, when the id names one
};

/// nullopt when the text is not an id of the shape above.
std::optional<ParsedId> parseId(const std::string& id);

/// The id of the event a file holds.
std::string baseId(const std::string& calendarId, const std::string& fileName);

/// True for the names of event files: "*.ics", not hidden, no "/", no NUL.
bool isEventFileName(const std::string& name);

}  // namespace quibex::calendar
