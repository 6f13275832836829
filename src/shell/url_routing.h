// Routing of incoming quibex:// URLs: which URLs a launch hands to the running instance,
// what a received URL asks for (today only the hub install) and the log lines each step
// writes, in order. Pure functions over text; the shell applies the result on its main
// thread (and queues hub installs for the side panel).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/url.h"

namespace quibex {

struct HubInstallRequest {
  std::string packageId;
  std::optional<std::string> name;
  friend bool operator==(const HubInstallRequest&, const HubInstallRequest&) = default;
};

struct RoutingLogLine {
  enum class Sink { system, app };
  Sink sink;
  std::string text;
  friend bool operator==(const RoutingLogLine&, const RoutingLogLine&) = default;
};

struct UrlRouting {
  /// Hub installs to trigger, in the order the URLs came.
  std::vector<HubInstallRequest> hubInstalls;
  /// Every line to write, in order; a message for both logs appears twice (system first).
  std::vector<RoutingLogLine> log;

  std::vector<std::string> linesFor(RoutingLogLine::Sink sink) const;
  void writeTo(Logger& logger) const;
};

/// One URL from any intake path.
UrlRouting routeIncomingUrl(std::string_view url);

/// One URL delivered on its own (a later launch's hand-over, the operator's `open`): the
/// text may be missing or not a URL at all.
UrlRouting handleGetUrlEvent(std::optional<std::string_view> text);

/// A list of URLs opened at once; each is routed in order. Texts that are not URLs are
/// logged and skipped.
UrlRouting openUrls(const std::vector<std::string>& urls);

/// The command-line arguments a second launch hands to the running instance: the valid
/// URLs whose scheme is quibex (any case), in order.
std::vector<std::string> quibexUrlArguments(const std::vector<std::string>& arguments);

/// `text` as it may stand in a log line: control characters, DEL and bytes that are not
/// UTF-8 are written as %XX, so one line stays one line of valid text. With
/// `escapePercent` (for percent-decoded text) "%" becomes %25 as well, so every escape in
/// the line stands for exactly one byte of the text.
std::string escapeForLog(std::string_view text, bool escapePercent);

/// The pieces of a URL the router looks at; nullopt when the text is not a valid URL
/// (empty, characters outside the URL set, a broken percent escape or port).
struct ParsedUrl {
  std::optional<std::string> scheme;        ///< as written
  std::optional<std::string> host;          ///< percent-decoded, as written
  std::vector<std::string> pathComponents;  ///< non-empty segments, percent-decoded
  using QueryItem = quibex::QueryItem;
  std::vector<QueryItem> queryItems;  ///< percent-decoded; "+" stays "+"
};
std::optional<ParsedUrl> parseUrl(std::string_view text);

}  // namespace quibex
