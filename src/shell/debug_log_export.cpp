#include "shell/debug_log_export.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "logs/raw_log_reader.h"
#include "sidecar/relay_auth.h"

namespace quibex {

namespace {

std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string localClockTime(std::int64_t ms) {
  std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - seconds * 1000);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                millis);
  return out;
}

std::string isoInternetTime(SystemTime t) {
  // formatIso8601 writes "...:SS.mmmZ"; the internet form drops the fraction.
  std::string full = formatIso8601(t);
  auto dot = full.rfind('.');
  if (dot == std::string::npos) return full;
  return full.substr(0, dot) + "Z";
}

std::optional<std::string> unifiedDebugLogText(std::string_view body, SystemTime now,
                                               const ClockTimeFormatter& clockTime) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* logs = getArray(*parsed, "logs");
  if (!logs) return std::nullopt;
  for (const Json& entry : *logs)
    if (!entry.is_object()) return std::nullopt;

  std::string text = "=== Quibex Unified Debug Log ===\n";
  text += "Timestamp: " + isoInternetTime(now) + "\n";
  if (auto total = getInt(*parsed, "totalCount"))
    text += "Total entries: " + std::to_string(*total) + "\n";
  if (const Json* sources = getArray(*parsed, "sources")) {
    std::string list;
    bool allText = true;
    for (size_t i = 0; i < sources->size(); ++i) {
      if (!(*sources)[i].is_string()) {
        allText = false;
        break;
      }
      if (i) list += ", ";
      list += (*sources)[i].get<std::string>();
    }
    if (allText) text += "Sources: " + list + "\n";
  }
  text += "\n";
  for (const Json& entry : *logs) {
    double timestamp = getNumber(entry, "timestamp").value_or(0);
    text += clockTime(static_cast<std::int64_t>(timestamp));
    text += " [" + upperAscii(getString(entry, "level").value_or("info")) + "] [";
    text += getString(entry, "source").value_or("") + "] ";
    text += getString(entry, "args").value_or("") + "\n";
  }
  return text;
}

std::string rawDebugLogText(const std::filesystem::path& logDirectory, SystemTime now) {
  std::string text = "=== Quibex Debug Log ===\n";
  text += "Timestamp: " + isoInternetTime(now) + "\n\n";
  for (const char* name : {"app.log", "relay.log"}) {
    auto tail = readRawLogTail(logDirectory / name);
    if (!tail) continue;
    text += std::string("=== ") + name + " ===\n" + *tail + "\n\n";
  }
  return text;
}

void DebugLogExporter::copyDebugLog() {
  FetchRequest request;
  request.url = services_.endpoint.url(requestPath);
  request.timeout = std::chrono::seconds(60);
  if (auto secret = services_.relaySessionSecret()) {
    request.headers.emplace_back("x-relay-auth",
                                 RelayAuth::token(*secret, RelayAuth::shellUserId, ""));
  } else {
    services_.logger.system(
        "[AppDelegate] copyDebugLog: no relay session secret yet \u2014 the unified log request "
        "will 401 and fall back to raw files");
  }
  // The answer arrives on the fetcher's thread; both texts are built there (from copies of
  // the clocks) and copied to the clipboard on the main loop.
  auto finish = [loop = &services_.loop,
                 copy =
                     weakFactory_.bind([](DebugLogExporter& self, std::string text, bool unified) {
                       self.services_.clipboard.setText(text);
                       if (self.onCopied) self.onCopied(text, unified);
                     })](std::string text, bool unified) {
    loop->post(
        [copy, text = std::move(text), unified]() mutable { copy(std::move(text), unified); });
  };
  services_.http.fetch(std::move(request), [finish, logDirectory = services_.logDirectory,
                                            wallClock = services_.wallClock,
                                            clockTime = services_.clockTime](FetchResult result) {
    if (result && !result->body.empty()) {
      if (auto text = unifiedDebugLogText(result->body, wallClock(), clockTime))
        return finish(std::move(*text), true);
    }
    finish(rawDebugLogText(logDirectory, wallClock()), false);
  });
}

}  // namespace quibex
