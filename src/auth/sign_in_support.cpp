#include "auth/sign_in_support.h"

#include "auth/oauth_support.h"

namespace quibex {

namespace {
constexpr const char* kReplacedText = "Sign-in cancelled: another sign-in was started";

// A token response's failure message: "error_description", else "error", else `fallback`.
std::string failureMessage(const Json& response, std::string fallback) {
  if (auto d = getString(response, "error_description")) return *d;
  if (auto e = getString(response, "error")) return *e;
  return fallback;
}
}  // namespace

BrowserSignIn::BrowserSignIn(BrowserAuthServices services, Logger& logger, Duration timeout)
    : services_(services), logger_(logger), timeout_(timeout) {}

void BrowserSignIn::start(const BridgeRequest& request, const std::string& url,
                          const std::string& callbackScheme, const std::string& redirectUri,
                          std::optional<std::string> expectedState, Done done) {
  if (current_) {
    // The earlier sign-in ends now, and its caller hears why.
    std::shared_ptr<BrowserAuthSession> earlier = std::move(current_);
    earlier->cancel(kReplacedText);
  }
  SignInCall call{request.callId, request.webView};
  // Filled in once the session exists, so that its completion can tell whether it is still
  // the current one.
  auto identity = std::make_shared<BrowserAuthSession*>(nullptr);
  auto weak = weakFactory_.weakRef();
  auto session = std::make_shared<BrowserAuthSession>(
      services_, url, callbackScheme, redirectUri, std::move(expectedState), timeout_,
      [weak, identity, call, done = std::move(done)](BrowserAuthResult result) {
        BrowserSignIn* self = weak.get();
        if (!self) return;
        std::shared_ptr<BrowserAuthSession> keep;
        if (self->current_.get() == *identity) keep = std::move(self->current_);
        done(call, std::move(result));
      });
  *identity = session.get();
  current_ = session;
  session->start();
}

bool BrowserSignIn::offerCallbackUrl(const std::string& url) {
  if (!current_) return false;
  // Keep the session alive while its completion runs (it clears current_).
  std::shared_ptr<BrowserAuthSession> session = current_;
  return session->offerCallbackUrl(url);
}

std::optional<std::string> BrowserSignIn::authorizationCode(const SignInCall& call,
                                                            const BrowserAuthResult& result,
                                                            const std::string& state,
                                                            std::string_view flow) {
  auto webView = signin::pageOf(logger_, call, std::string(flow) + " flow");
  if (!webView) return std::nullopt;
  if (!result) {
    BridgeHelper::reject(call.callId, result.error().description, webView, logger_);
    return std::nullopt;
  }
  auto items = oauth::queryItems(*result);
  auto code = oauth::firstQueryValue(items, "code");
  if (!code) {
    BridgeHelper::reject(call.callId, "No authorization code in callback", webView, logger_);
    return std::nullopt;
  }
  auto returnedState = oauth::firstQueryValue(items, "state");
  if (!returnedState || *returnedState != state) {
    BridgeHelper::reject(call.callId, "OAuth state mismatch", webView, logger_);
    return std::nullopt;
  }
  return code;
}

namespace signin {

std::optional<std::string> argString(const Json& args, std::size_t index) {
  if (index >= args.size() || !args[index].is_string()) return std::nullopt;
  return args[index].get<std::string>();
}

std::optional<LeadingArgs> leadingArgs(const BridgeRequest& request, std::string_view firstName,
                                       Logger& log) {
  auto first = argString(request.args, 0);
  auto redirectUri = argString(request.args, 1);
  if (!first || !redirectUri) {
    BridgeHelper::reject(
        request.callId, request.action + " requires " + std::string(firstName) + " and redirectUri",
        request.webView, log);
    return std::nullopt;
  }
  return LeadingArgs{std::move(*first), std::move(*redirectUri)};
}

std::optional<ClientArgs> clientArgs(const BridgeRequest& request, const char* defaultScope,
                                     Logger& log) {
  auto leading = leadingArgs(request, "clientId", log);
  if (!leading) return std::nullopt;
  return ClientArgs{std::move(leading->first), std::move(leading->redirectUri),
                    argString(request.args, 2).value_or(defaultScope)};
}

std::shared_ptr<BridgeWebView> pageOf(Logger& log, const SignInCall& call,
                                      std::string_view during) {
  auto webView = call.webView.lock();
  if (!webView)
    log.system("[AuthChannel] WebView deallocated during " + std::string(during) +
               " for callId=" + call.callId);
  return webView;
}

bool isHttpsUrl(const std::string& text) {
  auto url = oauth::splitUrl(text);
  return url && url->scheme == "https" && url->hasAuthority && !url->host.empty();
}

bool isWebUrl(const std::string& text) {
  auto url = oauth::splitUrl(text);
  if (!url || !url->scheme || !url->hasAuthority || url->host.empty()) return false;
  std::string scheme = oauth::asciiLower(*url->scheme);
  return scheme == "http" || scheme == "https";
}

std::string hostOf(const std::string& url) {
  auto parts = oauth::splitUrl(url);
  return parts ? parts->host : std::string();
}

std::optional<std::string> endpointUrl(const std::string& base, const char* path) {
  if (!isWebUrl(base)) return std::nullopt;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + path;
}

std::string responseSummary(const AuthHttpResult& result) {
  std::string status = result ? std::to_string(result->status) : "-1";
  std::string bytes = std::to_string(result ? result->body.size() : 0);
  std::string error = result ? "none" : result.error();
  return "HTTP " + status + ", data=" + bytes + " bytes, error=" + error;
}

std::optional<TokenAnswer> readTokenResponse(Logger& log, const SignInCall& call,
                                             const AuthHttpResult& result, std::string_view label,
                                             std::string_view during,
                                             const std::string& tokenName) {
  const std::string name(label);
  log.system("[AuthChannel] " + name + " response: " + responseSummary(result));
  auto webView = pageOf(log, call, during);
  if (!webView) return std::nullopt;
  if (!result) {
    log.system("[AuthChannel] " + name + " network error: " + result.error());
    BridgeHelper::reject(call.callId, result.error(), webView, log);
    return std::nullopt;
  }
  auto json = parseJson(result->body);
  if (!json || !json->is_object()) {
    log.system("[AuthChannel] " + name + ": unparseable response");
    BridgeHelper::reject(call.callId, "Failed to parse token response", webView, log);
    return std::nullopt;
  }
  auto token = getString(*json, tokenName);
  if (!token) {
    std::string message = failureMessage(*json, "No " + tokenName + " in response");
    log.system("[AuthChannel] " + name + " failed: " + message);
    BridgeHelper::reject(call.callId, "Token exchange failed: " + message, webView, log);
    return std::nullopt;
  }
  return TokenAnswer{std::move(webView), std::move(*json), std::move(*token)};
}

}  // namespace signin

}  // namespace quibex
