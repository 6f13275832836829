#include "auth/auth_channel.h"

#include <cstdlib>
#include <optional>

namespace quibex {

namespace {

std::optional<double> positiveNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || *end != '\0' || !(d > 0) || d > 86400.0 * 7) return std::nullopt;
  return d;
}

}  // namespace

AuthChannelSettings AuthChannelSettings::fromEnvironment(const EnvLookup& env) {
  AuthChannelSettings s;
  auto pick = [&env](const char* name, std::string& into) {
    if (auto v = env(name); v && !v->empty()) into = *v;
  };
  pick("QUIBEX_GOOGLE_ACCOUNTS_URL", s.endpoints.googleAccounts);
  pick("QUIBEX_GOOGLE_USERINFO_URL", s.endpoints.googleUserInfo);
  pick("QUIBEX_MICROSOFT_LOGIN_URL", s.endpoints.microsoftLogin);
  if (auto seconds = positiveNumber(env("QUIBEX_SIGNIN_TIMEOUT")))
    s.signInTimeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*seconds));
  return s;
}

const std::set<std::string>& AuthChannel::acceptedActions() {
  static const std::set<std::string> actions = {
      "keychainGet",      "keychainRemove", "keychainSet",        "startAppleOAuth",
      "startGoogleOAuth", "startMcpOAuth",  "startMicrosoftOAuth"};
  return actions;
}

AuthChannel::AuthChannel(AuthChannelServices services, AuthChannelSettings settings)
    : logger_(services.logger),
      browserSignIn_(BrowserAuthServices{services.loop, services.browser, services.loopback},
                     services.logger, settings.signInTimeout),
      google_(SignInServices{services.loop, services.logger, services.http, browserSignIn_},
              settings.endpoints.googleAccounts, settings.endpoints.googleUserInfo),
      microsoft_(SignInServices{services.loop, services.logger, services.http, browserSignIn_},
                 settings.endpoints.microsoftLogin),
      mcp_(SignInServices{services.loop, services.logger, services.http, browserSignIn_}),
      apple_(services.logger),
      keychain_(services.loop, services.logger, services.keychain,
                std::move(services.keychainExecutor)) {}

void AuthChannel::didReceiveScriptMessage(const BridgeMessage& message) {
  // The same steps and texts as every channel, under this channel's own label.
  auto parsed = BridgeHelper::parseBridgeMessage(message, "AuthChannel", logger_);
  if (!parsed) return;
  const BridgeRequest& request = *parsed;

  if (request.action == "startGoogleOAuth") {
    google_.start(request);
  } else if (request.action == "startMicrosoftOAuth") {
    microsoft_.start(request);
  } else if (request.action == "startMcpOAuth") {
    mcp_.start(request);
  } else if (request.action == "startAppleOAuth") {
    apple_.start(request);
  } else if (KeychainActions::handles(request.action)) {
    keychain_.handle(request);
  } else {
    BridgeHelper::reject(request.callId, "Unknown auth action: " + request.action, request.webView,
                         logger_);
  }
}

bool AuthChannel::handleCallbackUrl(const std::string& url) {
  if (!browserSignIn_.offerCallbackUrl(url)) return false;
  logger_.system("[AuthChannel] Sign-in callback taken from the URL handler");
  return true;
}

}  // namespace quibex
