#include "panel/web_view_host.h"

#include <algorithm>
#include <cctype>

#include "base/js_escape.h"
#include "base/origin.h"
#include "base/url.h"

namespace quibex::WebViewHost {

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
  return "window.__QuibexPendingRelaySecret = '" + escapeForJS(secret) + "';";
}

std::string relaySecretInjectionScript(const std::string& secret) {
  std::string e = escapeForJS(secret);
  return "if (typeof window.__QuibexSetRelaySessionSecret === 'function') {\n"
         "    window.__QuibexSetRelaySessionSecret('" +
         e + "');\n} else {\n    window.__QuibexPendingRelaySecret = '" + e + "';\n}";
}

std::string hubInstallScript(const std::string& packageId, const std::optional<std::string>& name) {
  std::string id = escapeForJS(packageId);
  std::string n = name ? "'" + escapeForJS(*name) + "'" : "null";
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

NavigationDecision navigationPolicy(const NavigationAction& action,
                                    std::string_view trustedOrigin) {
  if (!action.url) return NavigationDecision::allow;
  if (isDocumentOf(*action.url, trustedOrigin) || action.hostInitiated)
    return NavigationDecision::allow;
  bool web = isWebAddress(*action.url);
  switch (action.type) {
    case NavigationType::linkActivated:
      return web ? NavigationDecision::openInBrowser : NavigationDecision::refuse;
    case NavigationType::formSubmitted:
    case NavigationType::formResubmitted:
      // A form posted elsewhere never leaves the panel: its data would reach another site.
      return web && action.method == "GET" ? NavigationDecision::openInBrowser
                                           : NavigationDecision::refuse;
    default:
      return NavigationDecision::allow;
  }
}

std::string unavailablePage(std::string_view cause) {
  std::string text;
  for (char c : cause) {
    switch (c) {
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '&':
        text += "&amp;";
        break;
      case '"':
        text += "&quot;";
        break;
      default:
        text += c;
    }
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\"><title>Quibex</title><style>"
         "body{font:15px system-ui,sans-serif;margin:0;padding:32px 24px;color:#1d1d1f;"
         "background:#f5f5f7}h1{font-size:19px;margin:0 0 12px}p{line-height:1.45}"
         ".cause{background:#fff;border:1px solid #d2d2d7;border-radius:8px;padding:10px 12px;"
         "font-family:monospace;white-space:pre-wrap;word-break:break-word}"
         "a.button{display:inline-block;margin-top:16px;padding:8px 18px;border-radius:6px;"
         "background:#0a66d8;color:#fff;text-decoration:none}"
         "@media (prefers-color-scheme:dark){body{background:#1d1d1f;color:#f5f5f7}"
         ".cause{background:#2c2c2e;border-color:#3a3a3c}}</style></head><body>"
         "<h1>Quibex could not start its server</h1>"
         "<p>The assistant's server stopped each time it was started, so there is nothing to "
         "show here yet.</p><p class=\"cause\" id=\"cause\">" +
         text +
         "</p><p>Fix the cause, then try again. The details are in relay.log.</p>"
         "<a class=\"button\" id=\"retry\" href=\"" +
         std::string(retryAddress) + "\">Retry</a></body></html>";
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
