#include "panel/web_view_host.h"

#include <algorithm>
#include <cctype>

namespace quibex::WebViewHost {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::string lightEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out;
}

std::string bootstrapScript(std::string_view platform, const AppInfo& info,
                            std::string_view capabilitiesScript,
                            const std::optional<std::string>& secret) {
  std::string s = "window.__QuibexNativeBridge = true;\nwindow.__QuibexNativePlatform = '";
  s += lightEscape(platform);
  s += "';\nwindow.__QuibexNativeAppInfo = { version: '";
  s += lightEscape(info.version);
  s += "', build: '";
  s += lightEscape(info.build);
  s += "' };\nwindow.__quibexHostLanguage = '";
  s += lightEscape(info.language);
  s += "';\n";
  s += capabilitiesScript;
  s += "\n// The page's relay-auth module takes the session secret when it is loaded; until then\n"
       "// the secret waits in __QuibexPendingRelaySecret.\n"
       "window.__QuibexSetRelaySessionSecret = function(secret) {\n"
       "    if (typeof window.__QuibexRelayAuthModule !== 'undefined') {\n"
       "        window.__QuibexRelayAuthModule.setRelaySessionSecret(secret);\n"
       "    } else {\n"
       "        window.__QuibexPendingRelaySecret = secret;\n"
       "    }\n"
       "};\n";
  if (secret) s += relaySecretUserScript(*secret);
  return s;
}

std::string relaySecretUserScript(const std::string& secret) {
  return "window.__QuibexPendingRelaySecret = '" + BridgeHelper::escapeForJS(secret) + "';";
}

std::string relaySecretInjectionScript(const std::string& secret) {
  std::string e = BridgeHelper::escapeForJS(secret);
  return "if (typeof window.__QuibexSetRelaySessionSecret === 'function') {\n"
         "    window.__QuibexSetRelaySessionSecret('" +
         e + "');\n} else {\n    window.__QuibexPendingRelaySecret = '" + e + "';\n}";
}

std::string hubInstallScript(const std::string& packageId, const std::optional<std::string>& name) {
  std::string id = BridgeHelper::escapeForJS(packageId);
  std::string n = name ? "'" + BridgeHelper::escapeForJS(*name) + "'" : "null";
  return "(function(){\n"
         "    var result = { bufferedPending: false, calledNative: false, nativeType: typeof "
         "window.__quibexHubInstallFromNative, error: null };\n"
         "    try {\n"
         "        window.__quibexPendingHubInstall = { packageId: '" +
         id + "', packageName: " + n +
         " };\n"
         "        result.bufferedPending = true;\n"
         "        if (typeof window.__quibexHubInstallFromNative === 'function') {\n"
         "            window.__quibexHubInstallFromNative('" +
         id + "', " + n +
         ");\n"
         "            result.calledNative = true;\n"
         "        }\n"
         "    } catch (e) {\n"
         "        result.error = String(e && e.message ? e.message : e);\n"
         "    }\n"
         "    return JSON.stringify(result);\n"
         "})();";
}

std::string interfaceAddress(std::int64_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/sidepanel.html";
}

std::optional<UrlParts> parseUrlParts(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!host.empty()) parts.host = lower(host);
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    parts.port = std::stoi(std::string(port));
  }
  return parts;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  return h == "127.0.0.1" || h == "localhost";
}

bool isLoopbackInterface(std::string_view url, std::int64_t port) {
  auto parts = parseUrlParts(url);
  if (!parts || parts->scheme != "http" || !parts->host || !isLoopbackHost(*parts->host))
    return false;
  return parts->port.value_or(80) == port;
}

NavigationDecision navigationPolicy(const NavigationAction& action) {
  if (!action.url) return NavigationDecision::allow;
  auto parts = parseUrlParts(*action.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return NavigationDecision::allow;
  if (!parts->host || isLoopbackHost(*parts->host)) return NavigationDecision::allow;
  if (action.type != NavigationType::linkActivated) return NavigationDecision::allow;
  return NavigationDecision::openInBrowser;
}

std::optional<EditingCommand> editingCommandFor(bool control, bool shift, char32_t key) {
  if (!control) return std::nullopt;
  switch (key) {
    case U'c':
      return EditingCommand::copy;
    case U'v':
      return EditingCommand::paste;
    case U'x':
      return EditingCommand::cut;
    case U'a':
      return EditingCommand::selectAll;
    case U'z':
      return shift ? EditingCommand::redo : EditingCommand::undo;
    default:
      return std::nullopt;
  }
}

std::string preferredLanguageTag(const EnvLookup& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    std::string first = v->substr(0, v->find(':'));
    first = first.substr(0, first.find_first_of(".@"));
    if (first.empty() || first == "C" || first == "POSIX") continue;
    std::replace(first.begin(), first.end(), '_', '-');
    return first;
  }
  return "en";
}

}  // namespace quibex::WebViewHost
