// The HTTP client the sign-in flows talk to identity providers through. Requests run off
// the main loop; each answer is posted back to the MainLoop the client was built with.
// The real client is FetcherAuthHttpClient; tests may use their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

struct AuthHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60000};
};

struct AuthHttpResponse {
  long status = 0;
  std::string body;
};

/// A response with any HTTP status, or the description of a transport failure (no
/// connection, TLS, time-out).
using AuthHttpResult = tl::expected<AuthHttpResponse, std::string>;

class AuthHttpClient {
 public:
  virtual ~AuthHttpClient() = default;
  /// Sends `request`; `done` runs once on the main loop, unless the client is destroyed
  /// first (then it never runs). Redirects are not followed.
  virtual void send(AuthHttpRequest request, std::function<void(AuthHttpResult)> done) = 0;
};

}  // namespace quibex
