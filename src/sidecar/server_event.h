// The events a sidecar prints on its standard output, one JSON object with a string
// `type` per line, and their decoding. Decoding never fails: a known type whose payload
// does not decode degrades to `unknown`, an empty list or a default. Pure functions;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/environment.h"
#include "base/json.h"
#include "sidecar/status_records.h"

namespace quibex {

struct ReadyEvent {
  std::int64_t port = 0;
  std::int64_t httpsPort = 0;
  std::optional<std::string> relaySessionSecret;
  bool operator==(const ReadyEvent&) const = default;
};
struct StatusEvent {
  ServerStatus status;
  bool operator==(const StatusEvent&) const = default;
};
struct SyncStatusEvent {
  SyncStatus syncStatus;
  bool operator==(const SyncStatusEvent&) const = default;
};
struct McpServersEvent {
  std::vector<MCPServerInfo> servers;
  bool operator==(const McpServersEvent&) const = default;
};
struct StoppedEvent {
  std::optional<std::int32_t> exitCode;  ///< only when the host saw the process exit
  bool operator==(const StoppedEvent&) const = default;
};
struct CloseSafariTabsEvent {
  std::vector<std::string> urlPatterns;
  bool operator==(const CloseSafariTabsEvent&) const = default;
};
struct ComputerUseActionEvent {
  std::string requestId;
  std::string actionPayload;  ///< the `action` value as compact JSON, not interpreted here
  bool operator==(const ComputerUseActionEvent&) const = default;
};
struct NotifyUserEvent {
  std::string title;
  std::string body;
  std::optional<std::string> threadId;
  bool operator==(const NotifyUserEvent&) const = default;
};
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};
struct UnknownEvent {
  std::string type;  ///< as received
  bool operator==(const UnknownEvent&) const = default;
};
struct McpAllServersStoppedEvent {
  bool operator==(const McpAllServersStoppedEvent&) const = default;
};
struct ActivateSafariEvent {
  bool operator==(const ActivateSafariEvent&) const = default;
};

using ServerEvent =
    std::variant<ReadyEvent, StatusEvent, SyncStatusEvent, McpServersEvent, StoppedEvent,
                 CloseSafariTabsEvent, ComputerUseActionEvent, NotifyUserEvent, ErrorEvent,
                 UnknownEvent, McpAllServersStoppedEvent, ActivateSafariEvent>;

/// The ports a READY event without its own falls back to.
struct ConfiguredPorts {
  std::int64_t port = 3847;
  std::int64_t httpsPort = 3848;

  /// `QUIBEX_RELAY_PORT` and `QUIBEX_RELAY_HTTPS_PORT` when each is a decimal integer (an
  /// optional sign, then only ASCII digits, no overflow); otherwise the defaults.
  static ConfiguredPorts fromEnvironment(const EnvLookup& env);
};

/// The eleven type strings the host understands; published in the capability list.
const std::set<std::string, std::less<>>& handledEvents();

/// Decodes one event object whose `type` member is `type`.
ServerEvent parseEvent(std::string_view type, const Json& object, const ConfiguredPorts& ports);

/// "ready", "status", ... "activateSafari".
std::string_view eventCaseName(const ServerEvent& event);

/// {"event": case name, then the payload fields}: the diagnostic form of an event.
OrderedJson describeEvent(const ServerEvent& event);

/// Deepest nesting of arrays and objects in `value` (a scalar is 0), without recursion.
std::size_t jsonDepth(const Json& value);

/// An `action` nested deeper than this is treated as one that cannot be serialised.
constexpr std::size_t kMaxActionDepth = 512;

}  // namespace quibex
