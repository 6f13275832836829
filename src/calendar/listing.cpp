#include "calendar/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "calendar/event_id.h"
#include "calendar/ical_time.h"
#include "calendar/listing_index.h"

namespace quibex::calendar {

namespace {

// Reads a regular file named relative to an open folder into `out`; false when it cannot.
// `opened`, when given, receives the status of the file as opened, taken before reading.
bool readAt(int dirFd, const char* name, std::string& out, struct stat* opened = nullptr) {
  // Non-blocking so that a FIFO named like an event file cannot stall the listing.
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  if (opened != nullptr && ::fstat(fd, opened) != 0) {
    ::close(fd);
    return false;
  }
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

std::int32_t utcDay(std::int64_t epoch) {
  CivilTime c = utcCivil(epoch);
  return c.year * 10000 + c.month * 100 + c.day;
}

bool outside(const DaySpan& days, std::int32_t firstDay, std::int32_t lastDay) {
  return days.first > lastDay || days.last < firstDay;
}

}  // namespace

std::optional<DaySpan> singleEventDays(const std::string& text) {
  size_t event = text.find("BEGIN:VEVENT");
  if (event == std::string::npos || text.find("BEGIN:VEVENT", event + 1) != std::string::npos)
    return std::nullopt;
  // From the event on: the rules of a time zone written before it (as most files carry
  // one) do not make the event repeat.
  for (const char* word : {"RRULE", "RDATE", "RECURRENCE-ID", "DURATION"})
    if (text.find(word, event) != std::string::npos) return std::nullopt;
  auto dayOf = [&](const char* name) -> std::optional<std::int32_t> {
    size_t pos = text.find(std::string("\n") + name, event);
    if (pos == std::string::npos) return std::nullopt;
    size_t colon = text.find(':', pos + 1);
    size_t eol = text.find('\n', pos + 1);
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol))
      return std::nullopt;
    if (text.size() - (colon + 1) < 8) return std::nullopt;
    std::int32_t day = 0;
    for (size_t i = colon + 1; i < colon + 9; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      day = day * 10 + (text[i] - '0');
    }
    return day;
  };
  auto start = dayOf("DTSTART");
  if (!start) return std::nullopt;
  auto end = dayOf("DTEND");
  if (!end) end = start;
  return DaySpan{*start, *end};
}

bool clearlyOutside(const std::string& text, const std::string& firstDay,
                    const std::string& lastDay) {
  auto days = singleEventDays(text);
  return days && outside(*days, std::stoi(firstDay), std::stoi(lastDay));
}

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

void readEventFiles(const std::vector<ListingFolder>& folders, std::int64_t rangeStart,
                    std::int64_t rangeEnd, const std::function<void(ListedFile&)>& consume,
                    const std::optional<IndexPlace>& indexPlace) {
  // Two days of margin either side cover every zone offset.
  const std::int32_t firstDay = utcDay(rangeStart - 2 * 86400);
  const std::int32_t lastDay = utcDay(rangeEnd + 2 * 86400);

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<ListedFile> queue;
  bool done = false;
  auto readAll = [&](std::stop_token stop) {
    std::vector<ListedFile> batch;
    auto hand = [&](bool last) {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& f : batch) queue.push_back(std::move(f));
      batch.clear();
      done = last;
      ready.notify_one();
    };
    std::string buffer;
    for (const auto& folder : folders) {
      if (stop.stop_requested()) break;
      std::optional<FolderIndex> index;
      if (indexPlace) index = FolderIndex::load(*indexPlace, folder.folder);
      // Plain directory reads and openat: a listing opens every event file of the selected
      // calendars, and resolving each whole path again costs more than reading the file.
      DIR* dir = ::opendir(folder.folder.c_str());
      if (dir == nullptr) continue;
      const int dirFd = ::dirfd(dir);
      bool complete = true;
      for (;;) {
        if (stop.stop_requested()) {
          complete = false;
          break;
        }
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          complete = errno == 0;
          break;
        }
        std::string name = entry->d_name;
        if (!isEventFileName(name)) continue;
        std::optional<DaySpan> days;
        if (index) {
          struct stat st {};
          if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) continue;
          if (S_ISREG(st.st_mode)) {
            const FileStamp stamp = FileStamp::of(st);
            if (const FolderIndex::Entry* known = index->find(name, stamp)) {
              index->keep(name, *known);
              if (known->days && outside(*known->days, firstDay, lastDay)) continue;
              if (!readAt(dirFd, name.c_str(), buffer)) continue;
              batch.push_back(ListedFile{folder.calendar, std::move(name), buffer});
              if (batch.size() >= 16) hand(false);
              continue;
            }
          }
          struct stat opened {};
          if (!readAt(dirFd, name.c_str(), buffer, &opened)) continue;
          days = singleEventDays(buffer);
          if (S_ISREG(opened.st_mode))
            index->keep(name, FolderIndex::Entry{FileStamp::of(opened), days});
        } else {
          if (!readAt(dirFd, name.c_str(), buffer)) continue;
          days = singleEventDays(buffer);
        }
        if (days && outside(*days, firstDay, lastDay)) continue;
        batch.push_back(ListedFile{folder.calendar, std::move(name), buffer});
        if (batch.size() >= 16) hand(false);
      }
      ::closedir(dir);
      // A listing cut short has not seen every file: what it kept is not the whole folder.
      if (index && complete) index->save();
    }
    hand(true);
  };
  // Declared after what it uses, so that it is stopped and joined first when anything
  // below throws.
  std::jthread reader(readAll);

  std::vector<ListedFile> work;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty() && done) break;
      work.swap(queue);
    }
    for (auto& file : work) consume(file);
    work.clear();
  }
}

}  // namespace quibex::calendar
