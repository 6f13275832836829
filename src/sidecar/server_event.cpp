#include "sidecar/server_event.h"

#include <limits>

#include "sidecar/event_json.h"

namespace quibex {

namespace {

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate negatively so the most negative value fits.
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

ConfiguredPorts ConfiguredPorts::fromEnvironment(const EnvLookup& env) {
  ConfiguredPorts ports;
  if (auto v = env("QUIBEX_RELAY_PORT"))
    if (auto n = parseDecimal(*v)) ports.port = *n;
  if (auto v = env("QUIBEX_RELAY_HTTPS_PORT"))
    if (auto n = parseDecimal(*v)) ports.httpsPort = *n;
  return ports;
}

const std::set<std::string, std::less<>>& handledEvents() {
  static const std::set<std::string, std::less<>> kEvents = {"ACTIVATE_SAFARI",
                                                             "CLOSE_SAFARI_TABS",
                                                             "COMPUTER_USE_ACTION",
                                                             "ERROR",
                                                             "MCP_ALL_SERVERS_STOPPED",
                                                             "MCP_SERVERS",
                                                             "NOTIFY_USER",
                                                             "READY",
                                                             "STATUS",
                                                             "STOPPED",
                                                             "SYNC_STATUS"};
  return kEvents;
}

std::size_t jsonDepth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    std::size_t inner = depth + 1;
    if (inner > deepest) deepest = inner;
    for (const auto& child : *node)
      if (child.is_structured()) stack.emplace_back(&child, inner);
  }
  return deepest;
}

namespace {

const Json* lookupMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  return getString(object, key);
}
std::optional<std::int64_t> intMember(const Json& object, std::string_view key) {
  return getInt(object, key);
}
const Json* arrayMember(const Json& object, std::string_view key) { return getArray(object, key); }

ServerEvent decodeEvent(std::string_view type, const Json& object, const ConfiguredPorts& ports) {
  if (type == "READY") {
    return ReadyEvent{intMember(object, "port").value_or(ports.port),
                      intMember(object, "httpsPort").value_or(ports.httpsPort),
                      stringMember(object, "relaySessionSecret")};
  }
  if (type == "STATUS") {
    auto status = ServerStatus::decode(object);
    if (!status) return UnknownEvent{"STATUS"};
    return StatusEvent{std::move(*status)};
  }
  if (type == "SYNC_STATUS") {
    auto sync = SyncStatus::decode(object);
    if (!sync) return UnknownEvent{"SYNC_STATUS"};
    return SyncStatusEvent{std::move(*sync)};
  }
  if (type == "STOPPED") return StoppedEvent{};
  if (type == "MCP_SERVERS") {
    McpServersEvent event;
    if (const Json* servers = arrayMember(object, "servers")) {
      for (const Json& element : *servers) {
        auto info = MCPServerInfo::decode(element);
        if (!info) return McpServersEvent{};
        event.servers.push_back(std::move(*info));
      }
    }
    return event;
  }
  if (type == "MCP_ALL_SERVERS_STOPPED") return McpAllServersStoppedEvent{};
  if (type == "CLOSE_SAFARI_TABS") {
    CloseSafariTabsEvent event;
    if (const Json* patterns = arrayMember(object, "urlPatterns")) {
      for (const Json& p : *patterns) {
        // A list with a non-string element is not an array of strings.
        if (!p.is_string()) return CloseSafariTabsEvent{};
        event.urlPatterns.push_back(p.get<std::string>());
      }
    }
    return event;
  }
  if (type == "ACTIVATE_SAFARI") return ActivateSafariEvent{};
  if (type == "COMPUTER_USE_ACTION") {
    auto requestId = stringMember(object, "requestId");
    const Json* action = lookupMember(object, "action");
    // Only a value that can stand as a JSON document of its own is an action; a nesting
    // deeper than any real action would exhaust the stack when serialised.
    if (!requestId || !action || !action->is_structured() || jsonDepth(*action) > kMaxActionDepth) {
      return UnknownEvent{"COMPUTER_USE_ACTION"};
    }
    return ComputerUseActionEvent{std::move(*requestId), dumpCompactQuickly(*action)};
  }
  if (type == "NOTIFY_USER") {
    return NotifyUserEvent{stringMember(object, "title").value_or(""),
                           stringMember(object, "body").value_or(""),
                           stringMember(object, "threadId")};
  }
  if (type == "ERROR") return ErrorEvent{stringMember(object, "error").value_or("Unknown error")};
  return UnknownEvent{std::string(type)};
}

}  // namespace

ServerEvent parseEvent(std::string_view type, const Json& object, const ConfiguredPorts& ports) {
  return decodeEvent(type, object, ports);
}

std::string_view eventCaseName(const ServerEvent& event) {
  static constexpr std::string_view kNames[] = {
      "ready",   "status",          "syncStatus",           "mcpServers",
      "stopped", "closeSafariTabs", "computerUseAction",    "notifyUser",
      "error",   "unknown",         "mcpAllServersStopped", "activateSafari"};
  static_assert(std::size(kNames) == std::variant_size_v<ServerEvent>);
  return kNames[event.index()];
}

OrderedJson describeEvent(const ServerEvent& event) {
  OrderedJson j = OrderedJson::object();
  j["event"] = eventCaseName(event);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReadyEvent>) {
          j["port"] = e.port;
          j["httpsPort"] = e.httpsPort;
          if (e.relaySessionSecret) j["relaySessionSecret"] = *e.relaySessionSecret;
        } else if constexpr (std::is_same_v<T, StatusEvent>) {
          j["status"] = e.status.encode();
        } else if constexpr (std::is_same_v<T, SyncStatusEvent>) {
          j["syncStatus"] = e.syncStatus.encode();
        } else if constexpr (std::is_same_v<T, McpServersEvent>) {
          j["servers"] = OrderedJson::array();
          for (const auto& s : e.servers) j["servers"].push_back(s.encode());
        } else if constexpr (std::is_same_v<T, StoppedEvent>) {
          if (e.exitCode) j["exitCode"] = *e.exitCode;
        } else if constexpr (std::is_same_v<T, CloseSafariTabsEvent>) {
          j["urlPatterns"] = e.urlPatterns;
        } else if constexpr (std::is_same_v<T, ComputerUseActionEvent>) {
          j["requestId"] = e.requestId;
          j["actionPayload"] = e.actionPayload;
        } else if constexpr (std::is_same_v<T, NotifyUserEvent>) {
          j["title"] = e.title;
          j["body"] = e.body;
          if (e.threadId) j["threadId"] = *e.threadId;
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          j["message"] = e.message;
        } else if constexpr (std::is_same_v<T, UnknownEvent>) {
          j["type"] = e.type;
        }
      },
      event);
  return j;
}

}  // namespace quibex
