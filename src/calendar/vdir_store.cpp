#include "calendar/vdir_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/case_fold.h"
#include "base/durable_file.h"
#include "base/file_io.h"
#include "base/uuid.h"
#include "base/xdg_paths.h"
#include "calendar/date_parse.h"
#include "calendar/event_edit.h"
#include "calendar/event_id.h"
#include "calendar/event_output.h"
#include "calendar/listing.h"
#include "calendar/occurrences.h"
#include "calendar/recurrence_text.h"

namespace quibex::calendar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProductId = "-//Quibex//chronoquill//EN";

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::optional<std::string> firstLine(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  auto line = trim(text->substr(0, text->find('\n')));
  if (line.empty()) return std::nullopt;
  return line;
}

// The entries of a folder, without throwing; an unreadable folder has none.
std::vector<fs::directory_entry> entriesOf(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(*it);
  return out;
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
  const XdgPaths xdg = XdgPaths::fromEnvironment(env);
  if (c.roots.empty()) c.roots.push_back(xdg.dataHome / "calendars");
  c.indexFolder = xdg.cacheHome / "quibex" / "chronoquill";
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

tl::expected<void, std::string> canAccessRoots(const StoreConfig& config) {
  for (const auto& root : config.roots) {
    auto denied = [&](const char* reason) {
      return tl::unexpected("The calendar folder " + root.string() + " cannot be read: " + reason);
    };
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return denied(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return denied(std::strerror(ENOTDIR));
    if (::access(root.c_str(), R_OK | X_OK) != 0) return denied(std::strerror(errno));
  }
  return {};
}

tl::expected<VdirStore, std::string> VdirStore::open(StoreConfig config, LocalZone zone,
                                                     std::int64_t now) {
  if (config.roots.empty()) return tl::unexpected(std::string("No calendar folder is set"));
  const fs::path& first = config.roots.front();
  std::error_code ec;
  if (!fs::exists(first, ec)) {
    // A first run: one empty calendar the user can write to at once.
    fs::create_directories(first / "calendar", ec);
    if (ec)
      return tl::unexpected("The calendar folder " + first.string() +
                            " cannot be created: " + ec.message());
    auto named = writeFileDurably(first / "calendar" / "displayname", "Calendar\n");
    if (!named) return tl::unexpected(named.error());
  }
  if (auto readable = canAccessRoots(config); !readable) return tl::unexpected(readable.error());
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
      // Read entry by entry: a calendar of thousands of events is settled by its first
      // event file.
      std::error_code ec;
      bool hasSubfolder = false;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == "displayname" || name == "color" || isEventFileName(name)) return true;
        std::error_code typeError;
        if (name[0] != '.' && it->is_directory(typeError)) hasSubfolder = true;
      }
      return !hasSubfolder;
    };
    std::error_code ec;
    for (const auto& entry : entriesOf(root)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || !entry.is_directory(ec)) continue;
      if (looksLikeCalendar(entry.path())) {
        found.emplace_back(name, entry.path());
        continue;
      }
      // An account folder holding calendar folders (vdirsyncer's "account/collection").
      for (const auto& sub : entriesOf(entry.path())) {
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
      if (equalsIgnoringCase(calendars_[i].output.name, *wanted) &&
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
  std::vector<ListingFolder> folders;
  for (size_t index : calendarIndexes) folders.push_back({index, calendars_[index].folder});
  std::vector<EventOutput> out;
  readEventFiles(
      folders, rangeStart, rangeEnd,
      [&](ListedFile& listed) {
        const CalendarInfo& cal = calendars_[listed.calendar];
        auto file = parseEventFile(withoutKnownTimezones(listed.text), zone_);
        if (!file) return;  // not readable as iCalendar: skipped, never touched
        const std::string base = baseId(cal.output.id, listed.name);
        const EventContext ctx{&cal.output, &config_.userEmails, &zone_};
        forEachOccurrence(*file, zone_, rangeStart, rangeEnd, [&](const Occurrence& o) {
          std::string id = o.key.empty() ? base : base + "#" + o.key;
          icalcomponent* master = file->repeating ? file->master : nullptr;
          if (o.isOverride) master = file->master;
          out.push_back(
              eventOutput(o.component, master, o.start, o.endExclusive, o.allDay, id, ctx));
          return true;
        });
      },
      config_.indexFolder ? std::optional<IndexPlace>(IndexPlace{*config_.indexFolder})
                          : std::nullopt);
  return out;
}

namespace {

// What an id resolves to inside its file.
struct Located {
  const CalendarInfo* calendar = nullptr;
  fs::path path;
  EventFile file;
  Occurrence occurrence;
};

const CalendarInfo* calendarOf(const std::vector<CalendarInfo>& calendars, const ParsedId& id) {
  for (const auto& c : calendars)
    if (c.output.id == id.calendarId) return &c;
  return nullptr;
}

std::optional<Located> locate(const std::vector<CalendarInfo>& calendars, const std::string& id,
                              const LocalZone& zone) {
  auto parsed = parseId(id);
  if (!parsed) return std::nullopt;
  const CalendarInfo* cal = calendarOf(calendars, *parsed);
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
  // An id without a key names the event: a single event, or a series by its first
  // remaining occurrence.
  auto occurrence =
      parsed->key ? findOccurrence(loc.file, zone, *parsed->key) : firstOccurrence(loc.file, zone);
  if (!occurrence) return std::nullopt;
  loc.occurrence = std::move(*occurrence);
  return loc;
}

std::string idOf(const Located& loc) {
  std::string base = baseId(loc.calendar->output.id, loc.path.filename().string());
  return loc.occurrence.key.empty() ? base : base + "#" + loc.occurrence.key;
}

EventOutput outputOf(const Located& loc, const StoreConfig& config, const LocalZone& zone) {
  const EventContext ctx{&loc.calendar->output, &config.userEmails, &zone};
  const Occurrence& o = loc.occurrence;
  return eventOutput(o.component, loc.file.master, o.start, o.endExclusive, o.allDay, idOf(loc),
                     ctx);
}

}  // namespace

std::optional<EventOutput> VdirStore::eventById(const std::string& id) const {
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return std::nullopt;
  return outputOf(*loc, config_, zone_);
}

// ---- writing events -------------------------------------------------------------------

namespace {

constexpr const char* kUnreadableFileText =
    "The event's file holds lines this program cannot read; it was left unchanged";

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

// The lock every write of a calendar folder holds from reading the file to replacing it.
// Without it a concurrent write could be lost, so a write never goes ahead without it.
tl::expected<FileLock, std::string> lockFolder(const CalendarInfo& cal) {
  auto lock = FileLock::onFolder(cal.folder);
  if (!lock)
    return tl::unexpected("The calendar folder could not be locked for writing (" +
                          lock.error().message + "); nothing was changed");
  return std::move(*lock);
}

// What a write means the file to say afterwards, checked on a fresh parse of its text.
struct Intended {
  std::optional<std::string> key;  ///< the occurrence written (empty: the event itself)
  std::int64_t start = 0;
  std::int64_t endExclusive = 0;
  std::vector<std::pair<icalproperty_kind, std::string>> texts;
  std::optional<std::string> removedKey;  ///< for a removal: the occurrence now gone
};

const char* fieldName(icalproperty_kind kind) {
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      return "title";
    case ICAL_DESCRIPTION_PROPERTY:
      return "notes";
    case ICAL_LOCATION_PROPERTY:
      return "location";
    default:
      return "URL";
  }
}

// Parses `text` as the next reader will and compares it with what was meant, so that a
// write never reports success for a file this program would then misread or not read.
tl::expected<void, std::string> checkReadsBack(const std::string& text, const Intended& want,
                                               const LocalZone& zone) {
  auto notSaved = [](const std::string& what) {
    return tl::unexpected("The event was not saved: calendar files cannot hold its " + what +
                          " as given");
  };
  auto file = parseEventFile(text, zone);
  if (!file || !file->clean) return notSaved("data");
  if (want.removedKey) {
    if (findOccurrence(*file, zone, *want.removedKey)) return notSaved("removal");
    return {};
  }
  std::optional<Occurrence> o = want.key && !want.key->empty()
                                    ? findOccurrence(*file, zone, *want.key)
                                    : firstOccurrence(*file, zone);
  if (!o) return notSaved("dates");
  if (o->start != want.start || o->endExclusive != want.endExclusive) return notSaved("dates");
  for (const auto& [kind, value] : want.texts) {
    if (textProperty(o->component, kind) != value) return notSaved(fieldName(kind));
  }
  return {};
}

// Finishes a change of `root` and replaces `file` with it, or removes the file when no
// event is left in it.
tl::expected<void, std::string> writeEventFile(const fs::path& file, icalcomponent* root,
                                               const Intended& want, const LocalZone& zone) {
  if (icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT) == nullptr) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return tl::unexpected(std::string("Could not remove the event: ") + std::strerror(errno));
    return {};
  }
  coverLocalZone(root, zone);
  std::string text = serialize(root);
  if (auto ok = checkReadsBack(text, want, zone); !ok) return ok;
  auto written = writeFileDurably(file, text);
  if (!written) return tl::unexpected("Could not save the event: " + written.error());
  return {};
}

TimeValue localValue(std::int64_t instant, const std::optional<CivilTime>& wallClock,
                     const LocalZone& zone) {
  return TimeValue{instant, wallClock, zone.icalZone()};
}

void addTexts(Intended& want, icalcomponent* comp) {
  for (auto kind : {ICAL_SUMMARY_PROPERTY, ICAL_DESCRIPTION_PROPERTY, ICAL_LOCATION_PROPERTY,
                    ICAL_URL_PROPERTY}) {
    if (auto value = textProperty(comp, kind)) want.texts.emplace_back(kind, *value);
  }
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
  for (std::int64_t instant : {event.start, event.end})
    if (!isStorable(instant)) return tl::unexpected(unstorableDateText(formatUtc(instant)));

  ComponentPtr root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(root.get(), icalproperty_new_prodid(kProductId));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_component(root.get(), ev);
  std::string uid = newUuidString();
  icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_created(utcTime(now_)));
  setText(ev, ICAL_SUMMARY_PROPERTY, event.title);
  if (event.notes) setText(ev, ICAL_DESCRIPTION_PROPERTY, *event.notes);
  if (event.location) setText(ev, ICAL_LOCATION_PROPERTY, *event.location);
  if (event.url) setText(ev, ICAL_URL_PROPERTY, *event.url);
  auto span = setSpan(ev, localValue(event.start, event.startWallClock, zone_),
                      localValue(event.end, event.endWallClock, zone_), event.allDay, zone_);
  if (!span) return tl::unexpected(span.error());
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

  Intended want;
  want.start = event.allDay ? zone_.startOfDay(event.start) : event.start;
  want.endExclusive = event.allDay ? zone_.addDays(zone_.startOfDay(event.end), 1)
                                   : std::max(event.end, event.start);
  want.texts.emplace_back(ICAL_SUMMARY_PROPERTY, fileText(event.title));
  if (event.notes) want.texts.emplace_back(ICAL_DESCRIPTION_PROPERTY, fileText(*event.notes));
  if (event.location) want.texts.emplace_back(ICAL_LOCATION_PROPERTY, fileText(*event.location));
  if (event.url) want.texts.emplace_back(ICAL_URL_PROPERTY, fileText(*event.url));

  std::string fileName = uid + ".ics";
  auto lock = lockFolder(cal);
  if (!lock) return tl::unexpected(lock.error());
  auto written = writeEventFile(cal.folder / fileName, root.get(), want, zone_);
  if (!written) return tl::unexpected(written.error());
  return baseId(cal.output.id, fileName);
}

tl::expected<void, std::string> VdirStore::updateEvent(const std::string& id,
                                                       const EventChanges& changes) {
  auto parsed = parseId(id);
  const CalendarInfo* cal = parsed ? calendarOf(calendars_, *parsed) : nullptr;
  if (cal == nullptr) return tl::unexpected(std::string("Event not found"));
  // The file is read again under the lock so that concurrent edits are not lost.
  auto lock = lockFolder(*cal);
  if (!lock) return tl::unexpected(lock.error());
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return tl::unexpected(std::string("Event not found"));
  if (auto ok = checkWritable(*cal); !ok) return ok;
  if (!loc->file.clean) return tl::unexpected(std::string(kUnreadableFileText));

  const Occurrence& o = loc->occurrence;
  icalcomponent* root = loc->file.root.get();
  icalcomponent* target = o.component;
  // Times as the file holds them, so that a reading the clocks skip is kept as written.
  TimeValue start = timeValueOf(o.original, zone_);
  start.instant = o.start;
  TimeValue end = TimeValue::at(o.allDay ? o.endExclusive - 1 : o.endExclusive);
  if (o.isOverride || o.key.empty()) {
    auto span = componentSpan(target, zone_);
    if (span) start = timeValueOf(span->start, zone_);
    if (span && span->end && !o.allDay) end = timeValueOf(*span->end, zone_);
  } else {
    // This occurrence only: an override carrying the master's data for that occurrence.
    TimeForm masterForm = timeFormOf(loc->file.master);
    target = icalcomponent_new_clone(loc->file.master);
    for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                      ICAL_RECURRENCEID_PROPERTY, ICAL_EXRULE_PROPERTY})
      removeAll(target, kind);
    icalcomponent_add_property(
        target, makeOriginalTime(ICAL_RECURRENCEID_PROPERTY, o.original, masterForm));
    icalcomponent_add_component(root, target);
    if (auto ok = setSpan(target, start, end, o.allDay, zone_); !ok) return ok;
  }
  if (changes.title) setText(target, ICAL_SUMMARY_PROPERTY, *changes.title);
  if (changes.notes) setText(target, ICAL_DESCRIPTION_PROPERTY, *changes.notes);
  if (changes.location) setText(target, ICAL_LOCATION_PROPERTY, *changes.location);
  if (changes.url) setText(target, ICAL_URL_PROPERTY, *changes.url);

  Intended want;
  want.key = o.key;
  want.start = o.start;
  want.endExclusive = o.endExclusive;
  if (changes.start || changes.end || changes.allDay) {
    bool allDay = changes.allDay.value_or(o.allDay);
    if (changes.start) start = localValue(*changes.start, changes.startWallClock, zone_);
    if (changes.end) end = localValue(*changes.end, changes.endWallClock, zone_);
    for (const auto& value : {start, end})
      if (!isStorable(value.instant))
        return tl::unexpected(unstorableDateText(formatUtc(value.instant)));
    if (allDay) {
      if (auto ok = checkOrder(zone_.startOfDay(start.instant), zone_.startOfDay(end.instant)); !ok)
        return ok;
    } else {
      if (auto ok = checkOrder(start.instant, end.instant); !ok) return ok;
    }
    if (auto ok = setSpan(target, start, end, allDay, zone_); !ok) return ok;
    want.start = allDay ? zone_.startOfDay(start.instant) : start.instant;
    want.endExclusive = allDay ? zone_.addDays(zone_.startOfDay(end.instant), 1) : end.instant;
  }
  touch(target, now_);
  addTexts(want, target);
  for (const auto& [kind, text] : {std::pair{ICAL_SUMMARY_PROPERTY, changes.title},
                                   std::pair{ICAL_DESCRIPTION_PROPERTY, changes.notes},
                                   std::pair{ICAL_LOCATION_PROPERTY, changes.location},
                                   std::pair{ICAL_URL_PROPERTY, changes.url}})
    if (text) want.texts.emplace_back(kind, fileText(*text));
  return writeEventFile(loc->path, root, want, zone_);
}

tl::expected<void, std::string> VdirStore::deleteEvent(const std::string& id) {
  auto parsed = parseId(id);
  const CalendarInfo* cal = parsed ? calendarOf(calendars_, *parsed) : nullptr;
  if (cal == nullptr) return tl::unexpected(std::string("Event not found"));
  auto lock = lockFolder(*cal);
  if (!lock) return tl::unexpected(lock.error());
  auto loc = locate(calendars_, id, zone_);
  if (!loc) return tl::unexpected(std::string("Event not found"));
  if (auto ok = checkWritable(*cal); !ok) return ok;
  const Occurrence& o = loc->occurrence;
  if (o.key.empty()) {
    // A single event: its whole file goes.
    if (::unlink(loc->path.c_str()) != 0)
      return tl::unexpected(std::string("Could not remove the event: ") + std::strerror(errno));
    return {};
  }
  if (!loc->file.clean) return tl::unexpected(std::string(kUnreadableFileText));
  icalcomponent* root = loc->file.root.get();
  if (o.isOverride) {
    icalcomponent_remove_component(root, o.component);
    icalcomponent_free(o.component);
  }
  if (loc->file.master != nullptr && loc->file.repeating) {
    icalcomponent_add_property(loc->file.master, makeOriginalTime(ICAL_EXDATE_PROPERTY, o.original,
                                                                  timeFormOf(loc->file.master)));
    touch(loc->file.master, now_);
  }
  Intended want;
  want.removedKey = o.key;
  return writeEventFile(loc->path, root, want, zone_);
}

}  // namespace quibex::calendar
