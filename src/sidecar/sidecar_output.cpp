#include "sidecar/sidecar_output.h"

#include <functional>

#include "base/quick_json.h"

namespace quibex {

namespace {

// Deepest nesting of arrays and objects in a JSON text, brackets inside strings not
// counted. Stops counting once past `limit`.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

SidecarOutput::SidecarOutput(MainLoop& loop, Logger& logger, ConfiguredPorts ports,
                             EventHandler onEvent)
    : loop_(loop), logger_(logger), ports_(ports), onEvent_(std::move(onEvent)) {}

std::optional<ServerEvent> SidecarOutput::classifyLine(std::string_view line,
                                                       const ConfiguredPorts& ports) {
  // Only an object can be an event; anything else (plain text, an array, a bare scalar)
  // is settled without running the parser.
  if (line.empty() || line.front() != '{') return std::nullopt;
  // Event lines are read with simdjson; the general parser still settles every line the
  // quick reader hands back (and would make the same object of every line it reads).
  if (auto quick = readJsonQuickly(line)) {
    if (!quick->is_object()) return std::nullopt;
    auto type = getString(*quick, "type");
    if (!type) return std::nullopt;
    return parseEvent(*type, *quick, ports);
  }
  // A valid document that deep needs twice that many bytes; a shorter line is cheap to
  // parse whatever it holds.
  if (line.size() <= 2 * kMaxActionDepth ||
      nestingDepth(line, kMaxActionDepth) <= kMaxActionDepth) {
    auto json = parseJson(line);
    if (!json || !json->is_object()) return std::nullopt;
    auto type = getString(*json, "type");
    if (!type) return std::nullopt;
    return parseEvent(*type, *json, ports);
  }
  // A hostile nesting would cost memory in proportion to its depth: values below the
  // limit are parsed but not kept. Only an action could contain them, and an action that
  // deep is not one the host can run.
  auto cutDeepValues = [](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    return !(opens && static_cast<std::size_t>(depth) >= kMaxActionDepth);
  };
  Json json = Json::parse(line.begin(), line.end(), cutDeepValues, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto type = getString(json, "type");
  if (!type) return std::nullopt;
  if (*type == "COMPUTER_USE_ACTION") return UnknownEvent{*type};
  return parseEvent(*type, json, ports);
}

void SidecarOutput::handleLine(std::string_view line, std::string_view chunk,
                               std::vector<ServerEvent>& events) {
  auto event = classifyLine(line, ports_);
  if (event) {
    events.push_back(std::move(*event));
    return;
  }
  // A line inside the chunk stays valid until the chunk is done and waits for the others;
  // one completed from buffered bytes or repaired lives only during this call.
  std::less_equal<const char*> notAfter;
  if (notAfter(chunk.data(), line.data()) &&
      notAfter(line.data() + line.size(), chunk.data() + chunk.size())) {
    relayLines_.push_back(line);
  } else {
    flushRelayLines();
    logger_.relay(line);
  }
}

void SidecarOutput::flushRelayLines() {
  if (relayLines_.empty()) return;
  logger_.relayBatch(relayLines_);
  relayLines_.clear();
}

void SidecarOutput::handleServerOutput(std::string_view chunk) {
  std::lock_guard lock(stdoutMutex_);
  // The events of one chunk travel to the loop together, still one handler call each.
  std::vector<ServerEvent> events;
  lineBuffer_.feed(chunk, [&](std::string_view line) { handleLine(line, chunk, events); });
  flushRelayLines();
  if (events.empty()) return;
  loop_.post([ref = weakFactory_.weakRef(), events = std::move(events)]() mutable {
    for (ServerEvent& event : events) {
      // A handler may destroy the owner; the rest of the batch is then dropped.
      SidecarOutput* self = ref.get();
      if (!self || !self->onEvent_) return;
      self->onEvent_(std::move(event));
    }
  });
}

void SidecarOutput::handleServerError(std::string_view chunk) {
  stderrLineBuffer_.feed(chunk, [this](std::string_view line) { logger_.relay(line); });
}

}  // namespace quibex
