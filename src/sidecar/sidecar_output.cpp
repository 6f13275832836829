#include "sidecar/sidecar_output.h"

namespace quibex {

SidecarOutput::SidecarOutput(MainLoop& loop, Logger& logger, ConfiguredPorts ports,
                             EventHandler onEvent)
    : loop_(loop), logger_(logger), ports_(ports), onEvent_(std::move(onEvent)) {}

std::optional<ServerEvent> SidecarOutput::classifyLine(std::string_view line,
                                                       const ConfiguredPorts& ports) {
  // Only an object can be an event; anything else (plain text, an array, a bare scalar)
  // is settled without running the parser.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto json = parseJson(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto type = getString(*json, "type");
  if (!type) return std::nullopt;
  return parseEvent(*type, *json, ports);
}

void SidecarOutput::handleLine(std::string&& line) {
  auto event = classifyLine(line, ports_);
  if (!event) {
    logger_.relay(line);
    return;
  }
  loop_.post([ref = weakFactory_.weakRef(), event = std::move(*event)]() mutable {
    SidecarOutput* self = ref.get();
    if (self && self->onEvent_) self->onEvent_(std::move(event));
  });
}

void SidecarOutput::handleServerOutput(std::string_view chunk) {
  std::lock_guard lock(stdoutMutex_);
  lineBuffer_.feed(chunk, [this](std::string&& line) { handleLine(std::move(line)); });
}

void SidecarOutput::handleServerError(std::string_view chunk) {
  stderrLineBuffer_.feed(chunk, [this](std::string&& line) { logger_.relay(line); });
}

void SidecarOutput::reset() {
  lineBuffer_.reset();
  stderrLineBuffer_.reset();
}

}  // namespace quibex
