#include "auth/mcp_sign_in.h"

#include "auth/oauth_support.h"

namespace quibex {

void McpSignIn::start(const BridgeRequest& request) {
  Logger& log = services_.logger;
  if (services_.browser.inProgress()) {
    BridgeHelper::reject(request.callId, "An OAuth sign-in is already in progress", request.webView,
                         log);
    return;
  }
  const Json& args = request.args;
  auto leading = signin::leadingArgs(request, "authUrl", log);
  if (!leading) return;
  const std::string& authUrl = leading->first;
  const std::string& redirectUri = leading->redirectUri;
  // The page chose this address; only a web page is handed to the browser, never a file or
  // another program's scheme.
  if (!signin::isWebUrl(authUrl)) {
    BridgeHelper::reject(request.callId, "startMcpOAuth received an invalid authUrl",
                         request.webView, log);
    return;
  }
  std::optional<std::string> scheme;
  if (args.size() == 2) {
    if (auto redirect = oauth::splitUrl(redirectUri)) scheme = redirect->scheme;
  } else {
    scheme = signin::argString(args, 2);
  }
  if (!scheme || !oauth::isValidCallbackScheme(*scheme)) {
    BridgeHelper::reject(request.callId, "MCP OAuth requires a valid callback scheme",
                         request.webView, log);
    return;
  }
  services_.browser.start(
      // The page built the address; the state it put there is the one to come back.
      request, authUrl, *scheme, redirectUri,
      oauth::firstQueryValue(oauth::queryItems(authUrl), "state"),
      [&log](const SignInCall& call, BrowserAuthResult result) {
        auto webView = signin::pageOf(log, call, "MCP OAuth flow");
        if (!webView) return;
        if (!result) {
          if (result.error().startFailed)
            log.system("[AuthChannel] MCP OAuth browser did not start: " +
                       result.error().description);
          BridgeHelper::reject(call.callId,
                               result.error().startFailed
                                   ? std::string("Could not start the OAuth sign-in browser")
                                   : result.error().description,
                               webView, log);
          return;
        }
        if (result->empty()) {
          BridgeHelper::reject(call.callId, "No callback URL returned from MCP OAuth session",
                               webView, log);
          return;
        }
        BridgeHelper::resolve(call.callId, Json(*result), webView, log);
      });
}

}  // namespace quibex
