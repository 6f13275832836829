#include "sidecar/ipc_command.h"

namespace quibex {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

tl::unexpected<IpcCommandDecodeError> corrupted(std::string description) {
  return tl::unexpected(IpcCommandDecodeError{std::move(description)});
}

/// Absent or null: nullopt. Present with another JSON type: an error.
tl::expected<std::optional<std::string>, IpcCommandDecodeError> optionalString(const Json& object,
                                                                               const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return corrupted(std::string("Expected a string for key '") + key + "'");
  return it->get<std::string>();
}

tl::expected<std::optional<std::int64_t>, IpcCommandDecodeError> optionalInt(const Json& object,
                                                                             const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  auto value = asInt(*it);
  if (!value) return corrupted(std::string("Expected an integer for key '") + key + "'");
  return *value;
}

// Letters, digits, '+', '/' and '=': nothing a JSON string would escape.
constexpr std::array<std::uint8_t, 256> makeBase64Chars() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
    table[c] = 1;
  return table;
}
constexpr auto kBase64Chars = makeBase64Chars();

bool isBase64Text(const std::string& text) {
  std::uint8_t ok = 1;
  for (unsigned char c : text) ok &= kBase64Chars[c];
  return ok != 0;
}

}  // namespace

std::string_view IpcCommand::type() const {
  return std::visit(Overloaded{
                        [](const ComputerUseResult&) { return "COMPUTER_USE_RESULT"; },
                        [](const SafariHostState&) { return "SAFARI_HOST_STATE"; },
                        [](const Stop&) { return "STOP"; },
                        [](const GetStatus&) { return "GET_STATUS"; },
                        [](const GetSyncStatus&) { return "GET_SYNC_STATUS"; },
                        [](const SystemWake&) { return "SYSTEM_WAKE"; },
                        [](const ListMcpServers&) { return "LIST_MCP_SERVERS"; },
                        [](const StopAllMcpServers&) { return "STOP_ALL_MCP_SERVERS"; },
                    },
                    payload);
}

Json IpcCommand::toJson() const {
  Json object = Json::object();
  object["type"] = std::string(type());
  if (const auto* r = std::get_if<ComputerUseResult>(&payload)) {
    object["requestId"] = r->requestId;
    if (r->output) object["output"] = *r->output;
    if (r->error) object["error"] = *r->error;
    if (r->base64Image) object["base64Image"] = *r->base64Image;
    if (r->width) object["width"] = *r->width;
    if (r->height) object["height"] = *r->height;
  } else if (const auto* s = std::get_if<SafariHostState>(&payload)) {
    object["running"] = s->running;
  }
  return object;
}

std::string IpcCommand::encodeLine() const {
  // A screenshot's Base64 text is most of a result line (over half a megabyte): the general
  // writer would look at it one character at a time to escape it. Base64 text never needs
  // escaping, so it goes into the line as it is, in the place the general writer would put
  // it: "base64Image" sorts before every other key of the object.
  const auto* r = std::get_if<ComputerUseResult>(&payload);
  if (!r || !r->base64Image || !isBase64Text(*r->base64Image)) return dumpCompact(toJson()) + "\n";
  ComputerUseResult rest{r->requestId, r->output, r->error, std::nullopt, r->width, r->height};
  std::string tail = dumpCompact(computerUseResult(std::move(rest)).toJson());  // "{...type...}"
  std::string line;
  line.reserve(r->base64Image->size() + tail.size() + 20);
  line += R"({"base64Image":")";
  line += *r->base64Image;
  line += "\",";
  line.append(tail, 1, std::string::npos);
  line += '\n';
  return line;
}

tl::expected<IpcCommand, IpcCommandDecodeError> IpcCommand::fromJson(const Json& object) {
  if (!object.is_object()) return corrupted("Expected a JSON object");
  auto type = getString(object, "type");
  if (!type) return corrupted("Missing or invalid key 'type'");
  if (*type == "STOP") return stop();
  if (*type == "GET_STATUS") return getStatus();
  if (*type == "GET_SYNC_STATUS") return getSyncStatus();
  if (*type == "SYSTEM_WAKE") return systemWake();
  if (*type == "LIST_MCP_SERVERS") return listMcpServers();
  if (*type == "STOP_ALL_MCP_SERVERS") return stopAllMcpServers();
  if (*type == "SAFARI_HOST_STATE") {
    auto running = getBool(object, "running");
    if (!running) return corrupted("Missing or invalid key 'running'");
    return safariHostState(*running);
  }
  if (*type == "COMPUTER_USE_RESULT") {
    ComputerUseResult r;
    auto requestId = getString(object, "requestId");
    if (!requestId) return corrupted("Missing or invalid key 'requestId'");
    r.requestId = *requestId;
    auto output = optionalString(object, "output");
    if (!output) return tl::unexpected(output.error());
    auto error = optionalString(object, "error");
    if (!error) return tl::unexpected(error.error());
    auto image = optionalString(object, "base64Image");
    if (!image) return tl::unexpected(image.error());
    auto width = optionalInt(object, "width");
    if (!width) return tl::unexpected(width.error());
    auto height = optionalInt(object, "height");
    if (!height) return tl::unexpected(height.error());
    r.output = *output;
    r.error = *error;
    r.base64Image = *image;
    r.width = *width;
    r.height = *height;
    return computerUseResult(std::move(r));
  }
  return corrupted("Unknown IPC command type: " + *type);
}

tl::expected<IpcCommand, IpcCommandDecodeError> IpcCommand::decodeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto json = parseJson(line);
  if (!json) return corrupted("The data is not valid JSON: " + json.error());
  return fromJson(*json);
}

}  // namespace quibex
