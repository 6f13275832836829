// "Copy Debug Log": asks the sidecar for its unified log over loopback (signed with a relay
// token when the session secret is known) and puts it on the clipboard as text; when that
// fails for any reason it copies the tails of the host's own app.log and relay.log instead.
// Built once by the composition root; main loop only. The request completes on the
// fetcher's thread, where the raw text is read; the clipboard is set on the main loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/iso8601.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/clipboard.h"
#include "platform/http_fetcher.h"
#include "shell/sidecar_endpoint.h"

namespace quibex {

/// Formats a time in milliseconds since 1970 as "HH:mm:ss.SSS".
using ClockTimeFormatter = std::function<std::string(std::int64_t msSince1970)>;

/// "HH:mm:ss.SSS" in the local time zone.
std::string localClockTime(std::int64_t msSince1970);
/// "YYYY-MM-DDTHH:MM:SSZ": ISO 8601 in UTC without fractional seconds.
std::string isoInternetTime(SystemTime t);

/// The unified export built from the sidecar's answer; nullopt unless the body is a JSON
/// object whose `logs` is an array of objects.
std::optional<std::string> unifiedDebugLogText(std::string_view body, SystemTime now,
                                               const ClockTimeFormatter& clockTime);
/// The fallback export: the header and the tails of app.log and relay.log in `logDirectory`
/// (a file that cannot be read, or is not UTF-8, leaves its section out).
std::string rawDebugLogText(const std::filesystem::path& logDirectory, SystemTime now);

struct DebugLogExportServices {
  MainLoop& loop;
  Logger& logger;
  HttpFetcher& http;
  Clipboard& clipboard;
  const SidecarEndpoint& endpoint;
  /// The relay session secret of the running sidecar (the server manager's), if known.
  std::function<std::optional<std::string>()> relaySessionSecret;
  std::filesystem::path logDirectory;
  std::function<SystemTime()> wallClock;
  ClockTimeFormatter clockTime = localClockTime;
};

class DebugLogExporter {
 public:
  static constexpr std::string_view requestPath = "/api/debug-logs?limit=500";

  explicit DebugLogExporter(DebugLogExportServices services) : services_(std::move(services)) {}
  DebugLogExporter(const DebugLogExporter&) = delete;
  DebugLogExporter& operator=(const DebugLogExporter&) = delete;

  /// Starts one export; the text reaches the clipboard when the answer is in.
  void copyDebugLog();
  /// Called with every text the export put on the clipboard (for tests and logs).
  std::function<void(const std::string& text, bool unified)> onCopied;

 private:
  DebugLogExportServices services_;
  WeakFactory<DebugLogExporter> weakFactory_{this};  // last member
};

}  // namespace quibex
