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

std::string escapeForJS(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Text from outside (a link, a file name) may not be UTF-8: each bad sequence
      // becomes U+FFFD, as a browser would show it, instead of breaking the script.
      Utf8Scalar scalar = decodeUtf8(text, i);
      if (!scalar.valid) {
        out += "\\uFFFD";
        i += scalar.length - 1;
        continue;
      }
      if (scalar.codePoint == 0x2028 || scalar.codePoint == 0x2029) {
        out += scalar.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, scalar.length));
      }
      i += scalar.length - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          // Other control characters (NUL above all, which would end the script's text)
          // go in as escapes.
          static const char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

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

void RecordingBridgeWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                                 Completion done) {
  asyncCalls.push_back({body, arguments});
  auto error = nextError;
  if (!error && body == kResolveBody)
    resolved.emplace_back(getString(arguments, "callId").value_or("<no callId>"),
                          arguments.contains("result") ? arguments["result"] : Json("<no result>"));
  if (done) done(error);
}

void RecordingBridgeWebView::evaluateJavaScript(const std::string& script, Completion done) {
  scripts.push_back(script);
  std::string_view s = script;
  if (s.starts_with(kRejectPrefix)) {
    std::size_t pos = kRejectPrefix.size();
    std::string id = unescapeQuoted(s, pos);
    std::string msg;
    if (s.substr(pos, kRejectMiddle.size()) == kRejectMiddle) {
      pos += kRejectMiddle.size();
      msg = unescapeQuoted(s, pos);
    }
    rejected.emplace_back(std::move(id), std::move(msg));
  }
  if (done) done(nextError);
}

}  // namespace quibex
