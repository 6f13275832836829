#include "panel/bridge.h"

#include <cctype>

#include "base/utf8.h"
#include "overlay/admission.h"

namespace quibex {

namespace {

constexpr std::string_view kResolveBody =
    "window.__QuibexBridgeResolve?.(callId, result === null ? null : result)";
constexpr std::string_view kRejectPrefix = "window.__QuibexBridgeReject?.('";
constexpr std::string_view kRejectMiddle = "', '";
constexpr std::string_view kRejectSuffix = "');";

// The inverse of escapeForJS over one quoted argument starting at `pos`; stops at the
// closing quote and leaves `pos` on it.
std::string unescapeQuoted(std::string_view s, std::size_t& pos) {
  std::string out;
  while (pos < s.size() && s[pos] != '\'') {
    if (s[pos] != '\\' || pos + 1 >= s.size()) {
      out += s[pos++];
      continue;
    }
    char c = s[pos + 1];
    if (c == 'n') {
      out += '\n';
      pos += 2;
    } else if (c == 'r') {
      out += '\r';
      pos += 2;
    } else if (c == 'u' && pos + 6 <= s.size()) {
      char32_t code = 0;
      for (char h : s.substr(pos + 2, 4))
        code = code * 16 +
               static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                         ? h - '0'
                                         : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
      appendUtf8(out, code);
      pos += 6;
    } else {
      out += c;
      pos += 2;
    }
  }
  return out;
}

}  // namespace

namespace BridgeHelper {

std::optional<BridgeRequest> parseBridgeMessage(const BridgeMessage& message,
                                                std::string_view label, Logger& logger) {
  const std::string tag = "[" + std::string(label) + "] ";
  if (!message.body.is_object()) {
    logger.system(tag + "Received non-dictionary message body");
    return std::nullopt;
  }
  auto callId = getString(message.body, "callId");
  if (!callId) {
    logger.system(tag + "Message missing callId");
    return std::nullopt;
  }
  if (!message.webView) {
    logger.system(tag + "Message has no webView for callId=" + *callId);
    return std::nullopt;
  }
  auto action = getString(message.body, "action");
  if (!action) {
    reject(*callId, "Missing 'action' field", message.webView, logger);
    return std::nullopt;
  }
  BridgeRequest request;
  request.callId = *callId;
  request.action = *action;
  if (const Json* args = getArray(message.body, "args")) request.args = *args;
  request.webView = message.webView;
  return request;
}

void resolve(const std::string& callId, const std::optional<Json>& result,
             const std::shared_ptr<BridgeWebView>& webView, Logger& logger) {
  if (!webView) return;
  Json arguments = Json::object();
  arguments["callId"] = callId;
  arguments["result"] = result ? *result : Json(nullptr);
  std::size_t payloadBytes =
      result && result->is_string() ? result->get_ref<const std::string&>().size() : 0;
  logger.system("[BridgeHelper] resolve callId=" + callId +
                " via callAsyncJavaScript, payloadBytes≈" + std::to_string(payloadBytes));
  std::weak_ptr<BridgeWebView> weakView = webView;
  webView->callAsyncJavaScript(
      std::string(kResolveBody), arguments,
      [callId, weakView, &logger](std::optional<std::string> error) {
        if (!error) return;
        logger.system("[BridgeHelper] callAsyncJavaScript FAILED for resolve callId=" + callId +
                      ": " + *error);
        if (auto view = weakView.lock())
          reject(callId, "Bridge resolve failed: " + *error, view, logger);
      });
}

void reject(const std::string& callId, const std::string& message,
            const std::shared_ptr<BridgeWebView>& webView, Logger& logger) {
  if (!webView) return;
  std::string script = std::string(kRejectPrefix) + escapeForJS(callId) +
                       std::string(kRejectMiddle) + escapeForJS(message) +
                       std::string(kRejectSuffix);
  logger.system("[BridgeHelper] reject callId=" + callId + ", error=" + message);
  webView->evaluateJavaScript(script, [callId, &logger](std::optional<std::string> error) {
    if (error)
      logger.system("[BridgeHelper] evaluateJavaScript FAILED for reject callId=" + callId + ": " +
                    *error);
  });
}

std::optional<std::pair<std::string, Json>> readResolve(const std::string& body,
                                                        const Json& arguments) {
  if (body != kResolveBody) return std::nullopt;
  return std::pair{getString(arguments, "callId").value_or("<no callId>"),
                   arguments.contains("result") ? arguments["result"] : Json("<no result>")};
}

std::optional<std::pair<std::string, std::string>> readReject(std::string_view script) {
  if (!script.starts_with(kRejectPrefix)) return std::nullopt;
  std::size_t pos = kRejectPrefix.size();
  std::string id = unescapeQuoted(script, pos);
  std::string message;
  if (script.substr(pos, kRejectMiddle.size()) == kRejectMiddle) {
    pos += kRejectMiddle.size();
    message = unescapeQuoted(script, pos);
  }
  return std::pair{std::move(id), std::move(message)};
}

}  // namespace BridgeHelper

ActionGatedScriptMessageHandler::ActionGatedScriptMessageHandler(
    std::string channel, std::set<std::string> acceptedActions,
    std::weak_ptr<BridgeMessageHandler> delegate, Logger& logger)
    : channel_(std::move(channel)),
      acceptedActions_(std::move(acceptedActions)),
      delegate_(std::move(delegate)),
      logger_(logger) {}

void ActionGatedScriptMessageHandler::didReceiveScriptMessage(const BridgeMessage& message) {
  if (message.body.is_object()) {
    auto action = getString(message.body, "action");
    if (action && !OtaAdmission::acceptsAction(*action, acceptedActions_)) {
      logger_.system("[" + channel_ + "] Refused undisclosed action: " + *action);
      auto callId = getString(message.body, "callId");
      if (callId && message.webView)
        BridgeHelper::reject(*callId, "Unknown " + channel_ + " action: " + *action,
                             message.webView, logger_);
      return;
    }
  }
  if (auto d = delegate_.lock()) d->didReceiveScriptMessage(message);
}

}  // namespace quibex
