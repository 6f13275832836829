#include "calendar/commands.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/case_fold.h"
#include "base/json.h"
#include "calendar/date_parse.h"
#include "calendar/event_edit.h"
#include "calendar/records.h"
#include "calendar/vdir_store.h"

namespace quibex::calendar {

namespace {

// A command's failure: its printed text.
struct Failure {
  std::string text;
};

template <typename T>
using Result = tl::expected<T, Failure>;

Failure invalidArguments(const std::string& description) {
  return Failure{"Invalid JSON arguments: " + description};
}

// Reads the members of an argument object; a member present with null counts as absent,
// a member of another type is a decoding failure. No text may hold a NUL: calendar files
// cannot carry one, and libical would silently cut the text there.
class ArgReader {
 public:
  explicit ArgReader(const Json& object) : object_(object) {}

  Result<std::optional<std::string>> optionalString(const char* key) const {
    const Json* v = member(key);
    if (v == nullptr) return std::optional<std::string>();
    if (!v->is_string()) return tl::unexpected(typeMismatch(key, "a string"));
    std::string text = v->get<std::string>();
    if (text.find('\0') != std::string::npos)
      return tl::unexpected(invalidArguments(std::string("key '") + key +
                                             "' holds a NUL character, which calendar text "
                                             "cannot carry"));
    return std::optional<std::string>(std::move(text));
  }
  Result<std::string> requiredString(const char* key) const {
    auto v = optionalString(key);
    if (!v) return tl::unexpected(v.error());
    if (!*v)
      return tl::unexpected(invalidArguments(std::string("missing required key '") + key + "'"));
    return **v;
  }
  Result<std::optional<std::int64_t>> optionalInt(const char* key) const {
    const Json* v = member(key);
    if (v == nullptr) return std::optional<std::int64_t>();
    auto i = asInt(*v);
    if (!i) return tl::unexpected(typeMismatch(key, "an integer"));
    return std::optional<std::int64_t>(*i);
  }
  Result<std::optional<bool>> optionalBool(const char* key) const {
    const Json* v = member(key);
    if (v == nullptr) return std::optional<bool>();
    if (!v->is_boolean()) return tl::unexpected(typeMismatch(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
  }

 private:
  const Json* member(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static Failure typeMismatch(const char* key, const char* expected) {
    return invalidArguments(std::string("key '") + key + "' must be " + expected);
  }
  const Json& object_;
};

#define TRY_ASSIGN(var, expr)                                     \
  auto var##_result = (expr);                                     \
  if (!var##_result) return tl::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<Json> decodeObject(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed) return tl::unexpected(invalidArguments(parsed.error()));
  if (!parsed->is_object()) return tl::unexpected(invalidArguments("expected a JSON object"));
  return std::move(*parsed);
}

// Calendars whose name equals `name` with letter case ignored, in any script.
std::vector<size_t> calendarsNamed(const VdirStore& store, const std::string& name) {
  std::vector<size_t> out;
  const auto& cals = store.calendars();
  for (size_t i = 0; i < cals.size(); ++i)
    if (equalsIgnoringCase(cals[i].output.name, name)) out.push_back(i);
  return out;
}

std::vector<size_t> allCalendars(const VdirStore& store) {
  std::vector<size_t> out(store.calendars().size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

void sortByStart(std::vector<EventOutput>& events) {
  std::stable_sort(events.begin(), events.end(), [](const EventOutput& a, const EventOutput& b) {
    if (a.startDate != b.startDate) return a.startDate < b.startDate;
    return a.id < b.id;  // a fixed order for events that start together
  });
}

Json eventArray(std::vector<EventOutput> events, std::int64_t limit) {
  sortByStart(events);
  if (limit > 0 && static_cast<std::uint64_t>(limit) < events.size())
    events.resize(static_cast<size_t>(limit));
  Json list = Json::array();
  for (const auto& e : events) list.push_back(toJson(e));
  return list;
}

// What a command runs against. The store is opened on first use, after the command has
// read its arguments, so that bad input never creates the calendar folder.
struct Env {
  StoreConfig config;
  const LocalZone& zone;
  std::int64_t now;
  std::optional<VdirStore> opened;

  Result<VdirStore*> store() {
    if (!opened) {
      auto store = VdirStore::open(config, zone, now);
      if (!store)
        return tl::unexpected(Failure{std::string(kAccessDeniedText) + " " + store.error()});
      opened.emplace(std::move(*store));
    }
    return &*opened;
  }
};

std::optional<DateReading> readingOf(const std::optional<std::string>& text, const Env& env) {
  if (!text) return std::nullopt;
  return readDate(*text, env.zone, env.now);
}

std::optional<std::int64_t> dateOf(const std::optional<std::string>& text, const Env& env) {
  auto reading = readingOf(text, env);
  if (!reading) return std::nullopt;
  return reading->instant;
}

// The bounds of a listing: the dates given, or from now and `defaultDays` on. Dates past
// the years calendar files hold are refused: libical cannot represent their times, and the
// listing would otherwise come back empty as if there were nothing to show. A default end
// stops at the end of those years.
Result<std::pair<std::int64_t, std::int64_t>> listingRange(
    const std::optional<std::string>& startText, const std::optional<std::string>& endText,
    const Env& env, int defaultDays) {
  const std::int64_t firstInstant = utcFieldsToEpoch(CivilTime{kFirstStorableYear, 1, 1});
  const std::int64_t endOfYears = utcFieldsToEpoch(CivilTime{kLastStorableYear + 1, 1, 1});
  auto outside = [](const std::string& text) {
    return Failure{"The date " + text + " lies outside the years calendars can hold (" +
                   std::to_string(kFirstStorableYear) + " to " + std::to_string(kLastStorableYear) +
                   ")"};
  };
  auto start = dateOf(startText, env);
  if (start && (*start < firstInstant || *start >= endOfYears))
    return tl::unexpected(outside(*startText));
  auto end = dateOf(endText, env);
  if (end && (*end <= firstInstant || *end > endOfYears)) return tl::unexpected(outside(*endText));
  const std::int64_t from = start.value_or(env.now);
  const std::int64_t to = end ? *end : std::min(env.zone.addDays(from, defaultDays), endOfYears);
  return std::pair{from, to};
}

Result<Json> listEvents(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(name, r.optionalString("calendarName"));
  TRY_ASSIGN(startText, r.optionalString("startDate"));
  TRY_ASSIGN(endText, r.optionalString("endDate"));
  TRY_ASSIGN(limit, r.optionalInt("limit"));
  TRY_ASSIGN(range, listingRange(startText, endText, env, 30));
  TRY_ASSIGN(store, env.store());
  std::vector<size_t> selection;
  if (name) {
    selection = calendarsNamed(*store, *name);
    if (selection.empty()) return tl::unexpected(Failure{"Calendar '" + *name + "' not found"});
  } else {
    selection = allCalendars(*store);
  }
  return eventArray(store->eventsBetween(selection, range.first, range.second), limit.value_or(50));
}

Result<Json> searchEvents(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(query, r.requiredString("query"));
  TRY_ASSIGN(name, r.optionalString("calendarName"));
  TRY_ASSIGN(startText, r.optionalString("startDate"));
  TRY_ASSIGN(endText, r.optionalString("endDate"));
  TRY_ASSIGN(limit, r.optionalInt("limit"));
  TRY_ASSIGN(range, listingRange(startText, endText, env, 90));
  TRY_ASSIGN(store, env.store());
  std::vector<size_t> selection = name ? calendarsNamed(*store, *name) : allCalendars(*store);
  std::vector<EventOutput> matches;
  if (!selection.empty()) {
    std::string needle = foldCase(query);
    auto contains = [&](const std::optional<std::string>& field) {
      return field && foldCase(*field).find(needle) != std::string::npos;
    };
    for (auto& e : store->eventsBetween(selection, range.first, range.second)) {
      std::optional<std::string> title = e.title;
      if (contains(title) || contains(e.notes) || contains(e.location))
        matches.push_back(std::move(e));
    }
  }
  return eventArray(std::move(matches), limit.value_or(20));
}

Result<Json> getEvent(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(id, r.requiredString("id"));
  TRY_ASSIGN(store, env.store());
  auto event = store->eventById(id);
  if (!event) return tl::unexpected(Failure{"Event not found"});
  return toJson(*event);
}

Result<Json> createEvent(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(title, r.requiredString("title"));
  TRY_ASSIGN(startText, r.requiredString("startDate"));
  TRY_ASSIGN(endText, r.requiredString("endDate"));
  TRY_ASSIGN(name, r.optionalString("calendarName"));
  TRY_ASSIGN(notes, r.optionalString("notes"));
  TRY_ASSIGN(location, r.optionalString("location"));
  TRY_ASSIGN(url, r.optionalString("url"));
  TRY_ASSIGN(allDay, r.optionalBool("allDay"));
  TRY_ASSIGN(alarm, r.optionalInt("alarmMinutesBefore"));

  NewEvent event;
  event.title = title;
  event.notes = notes;
  event.location = location;
  if (url && isValidUrl(*url)) event.url = url;
  auto start = readDate(startText, env.zone, env.now);
  if (!start) return tl::unexpected(Failure{"Invalid start date"});
  auto end = readDate(endText, env.zone, env.now);
  if (!end) return tl::unexpected(Failure{"Invalid end date"});
  // Refused before the store is opened, so that nothing at all is written.
  if (!isStorable(start->instant)) return tl::unexpected(Failure{unstorableDateText(startText)});
  if (!isStorable(end->instant)) return tl::unexpected(Failure{unstorableDateText(endText)});
  event.start = start->instant;
  event.end = end->instant;
  event.startWallClock = start->wallClock;
  event.endWallClock = end->wallClock;
  event.allDay = allDay.value_or(false);
  if (alarm) {
    // The store keeps an alarm's offset as a count of seconds that fits an int.
    constexpr std::int64_t kMaxMinutes = std::numeric_limits<int>::max() / 60;
    if (*alarm < -kMaxMinutes || *alarm > kMaxMinutes)
      return tl::unexpected(invalidArguments("key 'alarmMinutesBefore' is out of range"));
    event.alarmMinutesBefore = alarm;
  }

  TRY_ASSIGN(store, env.store());
  std::optional<size_t> calendar;
  if (name) {
    auto named = calendarsNamed(*store, *name);
    if (named.empty()) return tl::unexpected(Failure{"Calendar '" + *name + "' not found"});
    calendar = named.front();
  } else {
    calendar = store->defaultCalendar();
    if (!calendar) return tl::unexpected(Failure{"No default calendar for new events"});
  }
  auto created = store->createEvent(*calendar, event);
  if (!created) return tl::unexpected(Failure{created.error()});
  return successJson("Event created", *created);
}

Result<Json> updateEvent(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(id, r.requiredString("id"));
  TRY_ASSIGN(title, r.optionalString("title"));
  TRY_ASSIGN(startText, r.optionalString("startDate"));
  TRY_ASSIGN(endText, r.optionalString("endDate"));
  TRY_ASSIGN(notes, r.optionalString("notes"));
  TRY_ASSIGN(location, r.optionalString("location"));
  TRY_ASSIGN(url, r.optionalString("url"));
  TRY_ASSIGN(allDay, r.optionalBool("allDay"));
  EventChanges changes;
  changes.title = title;
  changes.notes = notes;
  changes.location = location;
  if (url && isValidUrl(*url)) changes.url = url;
  // A date that does not parse is left alone; one that parses but cannot be stored is an
  // error rather than a silent change to something else.
  auto start = readingOf(startText, env);
  auto end = readingOf(endText, env);
  if (start && !isStorable(start->instant))
    return tl::unexpected(Failure{unstorableDateText(*startText)});
  if (end && !isStorable(end->instant))
    return tl::unexpected(Failure{unstorableDateText(*endText)});
  if (start) {
    changes.start = start->instant;
    changes.startWallClock = start->wallClock;
  }
  if (end) {
    changes.end = end->instant;
    changes.endWallClock = end->wallClock;
  }
  changes.allDay = allDay;
  TRY_ASSIGN(store, env.store());
  auto updated = store->updateEvent(id, changes);
  if (!updated) return tl::unexpected(Failure{updated.error()});
  return successJson("Event updated", id);
}

Result<Json> deleteEvent(const Json& args, Env& env) {
  ArgReader r(args);
  TRY_ASSIGN(id, r.requiredString("id"));
  TRY_ASSIGN(store, env.store());
  auto removed = store->deleteEvent(id);
  if (!removed) return tl::unexpected(Failure{removed.error()});
  return successJson("Event deleted", id);
}

Result<Json> listCalendars(Env& env) {
  TRY_ASSIGN(store, env.store());
  Json list = Json::array();
  for (const auto& c : store->calendars()) list.push_back(toJson(c.output));
  return list;
}

RunResult fail(const std::string& text) { return RunResult{outputLine(errorJson(text)), 1}; }

}  // namespace

bool isValidUrl(const std::string& text) {
  if (text.empty()) return false;
  static const std::string kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (kAllowed.find(c) == std::string::npos) return false;
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
    }
  }
  return true;
}

RunResult runChronoquill(const std::vector<std::string>& args, const EnvLookup& env,
                         const LocalZone& zone, std::int64_t now) {
  if (args.empty()) return fail(kUsageText);
  StoreConfig config = StoreConfig::fromEnvironment(env);
  // Access comes before the command name is looked at.
  if (auto readable = canAccessRoots(config); !readable)
    return fail(std::string(kAccessDeniedText) + " " + readable.error());

  const std::string& command = args[0];
  static const std::vector<std::string> kCommands = {
      "list-calendars", "list-events",  "get-event",    "create-event",
      "update-event",   "delete-event", "search-events"};
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end())
    return fail("Unknown command: " + command);

  Json arguments = Json::object();
  if (command != "list-calendars") {
    auto decoded = decodeObject(args.size() > 1 ? args[1] : "{}");
    if (!decoded) return fail(decoded.error().text);
    arguments = std::move(*decoded);
  }

  Env ctx{std::move(config), zone, now, std::nullopt};

  Result<Json> result = Json();
  if (command == "list-calendars")
    result = listCalendars(ctx);
  else if (command == "list-events")
    result = listEvents(arguments, ctx);
  else if (command == "get-event")
    result = getEvent(arguments, ctx);
  else if (command == "create-event")
    result = createEvent(arguments, ctx);
  else if (command == "update-event")
    result = updateEvent(arguments, ctx);
  else if (command == "delete-event")
    result = deleteEvent(arguments, ctx);
  else
    result = searchEvents(arguments, ctx);
  if (!result) return fail(result.error().text);
  return RunResult{outputLine(*result), 0};
}

}  // namespace quibex::calendar
