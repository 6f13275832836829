// The web view host's texts and rules, as pure functions: the bootstrap script every page
// gets at document start, the relay-secret and hub-install scripts, the interface address,
// which origins count as the local interface, and which navigations stay in the panel.
// The side panel controller applies them. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "platform/panel_web_view.h"

namespace quibex::WebViewHost {

struct AppInfo {
  std::string version;
  std::string build;
  std::string language = "en";
};

/// Backslash doubled, then single quote escaped: enough for the version, build and
/// language texts the host itself provides.
std::string lightEscape(std::string_view text);

/// The script run before the page's own code: the bridge flags, platform, application
/// information and language, the capability script, the relay-secret setter and, with a
/// secret, the parked secret.
std::string bootstrapScript(std::string_view platform, const AppInfo& info,
                            std::string_view capabilitiesScript,
                            const std::optional<std::string>& secret);

/// The user script that parks `secret` for later loads.
std::string relaySecretUserScript(const std::string& secret);
/// Hands `secret` to the page shown now (the setter, else the parking global).
std::string relaySecretInjectionScript(const std::string& secret);
/// Buffers the install in window.__quibexPendingHubInstall, calls the page's handler when it
/// has one, and returns what happened as a JSON text.
std::string hubInstallScript(const std::string& packageId, const std::optional<std::string>& name);

/// "http://127.0.0.1:" + port + "/sidepanel.html".
std::string interfaceAddress(std::int64_t port);

enum class NavigationDecision { allow, openInBrowser, refuse };
/// Navigations to the trusted origin and the host's own loads go ahead. Clicked links and
/// GET forms to any other http(s) address go to the browser; other clicked links and forms
/// (POST to another origin, mailto:, file:, data:) are refused. Everything else (frames'
/// loads, script navigations, redirects) goes ahead here: the main frame's document is
/// judged when it answers (allowMainFrameDocument).
NavigationDecision navigationPolicy(const NavigationAction& action, std::string_view trustedOrigin);

/// The local page's Retry button leads here; the panel takes it as a request to start the
/// sidecar again.
inline constexpr std::string_view retryAddress = "quibex-panel:retry";
/// The page the panel shows, from the host itself, when the sidecar cannot be started:
/// what happened, `cause` (as text, escaped), and a Retry button.
std::string unavailablePage(std::string_view cause);

/// The first language the user prefers as a BCP 47 tag (LANGUAGE, LC_ALL, LC_MESSAGES,
/// LANG: "de_DE.UTF-8" is "de-DE"), or "en".
std::string preferredLanguageTag(const EnvLookup& env);

}  // namespace quibex::WebViewHost
