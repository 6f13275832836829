#include "extension/safari_web_extension_handler.h"

#include "base/uuid.h"

namespace quibex::extension {

namespace {

constexpr std::string_view kLogPrefix = "[SafariWebExtensionHandler] ";

Json errorReply(std::string text) { return Json{{"error", std::move(text)}}; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The parser's own description of why a body is not JSON (an empty body included).
tl::expected<Json, std::string> parseBody(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Compact JSON; strings that are not valid UTF-8 make it fail with the writer's reason.
tl::expected<std::string, std::string> serialize(const Json& body) {
  try {
    return body.dump();
  } catch (const Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

bool isNotRegistered(const Json& reply) {
  auto status = getInt(reply, "_statusCode");
  return status && *status == 404;
}

}  // namespace

bool isSafePathIdentifier(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

SafariWebExtensionHandler::SafariWebExtensionHandler(HttpClient& http, UserDefaults& defaults,
                                                     std::string baseUrl, Logger& logger)
    : http_(http), defaults_(defaults), baseUrl_(std::move(baseUrl)), logger_(logger) {}

Json SafariWebExtensionHandler::handleMessage(const Json& message) {
  auto type = getString(message, "type");
  if (!type) return errorReply("Missing message type");
  if (*type == "REGISTER") return handleRegister(message);
  if (*type == "POLL") return handlePoll(message);
  if (*type == "RESPONSE") return handleResponse(message);
  if (*type == "EVENT") return handleEvent(message);
  if (*type == "DISCONNECT") return handleDisconnect(message);
  if (*type == "GET_STATUS") return handleGetStatus(message);
  return errorReply("Unknown message type: " + *type);
}

Json SafariWebExtensionHandler::handleRegister(const Json& message) {
  const Json* capabilities = getObject(message, "capabilities");
  Json body = {
      {"browserType", getString(message, "browserType").value_or("safari")},
      {"browserId", resolveStableBrowserId(getString(message, "browserId"))},
      {"name", getString(message, "name").value_or("Safari on Mac")},
      {"capabilities", capabilities ? *capabilities : Json::object()},
      {"userAgent", getString(message, "userAgent").value_or("")},
  };
  return postJSON("/api/browser/register", body);
}

Json SafariWebExtensionHandler::handlePoll(const Json& message) {
  auto id = getString(message, "browserId");
  if (!id) return errorReply("Missing browserId");
  Json reply = getBrowserJSON(*id, "/poll?timeout=1000");
  if (isNotRegistered(reply)) return Json{{"error", "NOT_REGISTERED"}, {"commands", Json::array()}};
  return reply;
}

Json SafariWebExtensionHandler::handleResponse(const Json& message) {
  auto id = getString(message, "browserId");
  if (!id) return errorReply("Missing browserId");
  auto requestId = getString(message, "requestId");
  if (!requestId) return errorReply("Missing requestId");
  Json body = {{"requestId", *requestId}};
  if (auto it = message.find("result"); it != message.end()) body["result"] = *it;
  if (auto error = getString(message, "error")) body["error"] = *error;
  return postBrowserJSON(*id, "/response", body);
}

Json SafariWebExtensionHandler::handleEvent(const Json& message) {
  auto id = getString(message, "browserId");
  if (!id) return errorReply("Missing browserId");
  const Json* event = getObject(message, "event");
  return postBrowserJSON(*id, "/event", event ? *event : Json::object());
}

Json SafariWebExtensionHandler::handleDisconnect(const Json& message) {
  auto id = getString(message, "browserId");
  if (!id) return errorReply("Missing browserId");
  return postBrowserJSON(*id, "/disconnect", Json::object());
}

Json SafariWebExtensionHandler::handleGetStatus(const Json& message) {
  auto id = getString(message, "browserId");
  if (!id) return Json{{"connected", false}, {"error", "Missing browserId"}};
  Json reply = getBrowserJSON(*id, "/poll?timeout=1");
  if (isNotRegistered(reply)) return Json{{"connected", false}};
  auto commands = reply.find("commands");
  return Json{{"connected", true},
              {"commands", commands != reply.end() ? *commands : Json::array()}};
}

std::optional<std::string> SafariWebExtensionHandler::storedId() {
  std::lock_guard lock(defaultsMutex_);
  return defaults_.getString(kStableBrowserIdKey);
}

void SafariWebExtensionHandler::storeId(const std::string& id) {
  std::lock_guard lock(defaultsMutex_);
  if (auto stored = defaults_.set(kStableBrowserIdKey, id); !stored)
    logger_.system(std::string(kLogPrefix) +
                   "Failed to store browser identifier: " + stored.error());
}

std::string SafariWebExtensionHandler::resolveStableBrowserId(
    const std::optional<std::string>& given) {
  if (given && !given->empty()) {
    if (startsWith(*given, kFallbackIdPrefix)) {
      auto stored = storedId();
      if (stored && !stored->empty() && !startsWith(*stored, kFallbackIdPrefix)) return *stored;
    }
    storeId(*given);
    return *given;
  }
  if (auto stored = storedId(); stored && !stored->empty()) return *stored;
  std::string made = std::string(kNativeIdPrefix) + newUuidString();
  storeId(made);
  return made;
}

// The identifier is one segment of the path. One that could leave its segment ("..", "/",
// "?", "#", "%", spaces, ...) would let a message address another endpoint of the sidecar,
// so it is refused as an address that is not valid.
Json SafariWebExtensionHandler::postBrowserJSON(const std::string& id, std::string_view rest,
                                                const Json& body) {
  std::string path = "/api/browser/" + id + std::string(rest);
  if (!isSafePathIdentifier(id)) return errorReply("Invalid URL: " + path);
  return postJSON(path, body);
}

Json SafariWebExtensionHandler::getBrowserJSON(const std::string& id, std::string_view rest) {
  std::string path = "/api/browser/" + id + std::string(rest);
  if (!isSafePathIdentifier(id)) return errorReply("Invalid URL: " + path);
  return getJSON(path);
}

Json SafariWebExtensionHandler::postJSON(const std::string& path, const Json& body) {
  auto text = serialize(body);
  if (!text) return errorReply("Failed to serialize body: " + text.error());
  HttpRequest request;
  request.method = "POST";
  request.url = baseUrl_ + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*text);
  return executeRequest(path, request);
}

Json SafariWebExtensionHandler::getJSON(const std::string& path) {
  HttpRequest request;
  request.url = baseUrl_ + path;
  return executeRequest(path, request);
}

Json SafariWebExtensionHandler::executeRequest(const std::string& path,
                                               const HttpRequest& request) {
  auto sent = http_.send(request);
  if (!sent) {
    switch (sent.error().kind) {
      case HttpFailure::Kind::kInvalidUrl:
        return errorReply("Invalid URL: " + path);
      case HttpFailure::Kind::kNotHttp:
        return errorReply("Invalid response type");
      case HttpFailure::Kind::kTransport:
        logger_.system(std::string(kLogPrefix) +
                       "HTTP request failed: " + sent.error().description);
        return errorReply(sent.error().description);
    }
  }
  const HttpResponse& response = *sent;
  auto parsed = parseBody(response.body);
  if (response.status >= 200 && response.status <= 299) {
    if (!parsed) {
      logger_.system(std::string(kLogPrefix) + "HTTP request failed: " + parsed.error());
      return errorReply(parsed.error());
    }
    if (!parsed->is_object()) return errorReply("Invalid JSON response");
    return std::move(*parsed);
  }
  if (parsed && parsed->is_object()) {
    (*parsed)["_statusCode"] = response.status;
    return std::move(*parsed);
  }
  return Json{{"error", "HTTP " + std::to_string(response.status)},
              {"_statusCode", response.status}};
}

}  // namespace quibex::extension
