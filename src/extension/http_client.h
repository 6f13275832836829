// The small HTTP interface the extension handler talks to the sidecar through. The real
// implementation is SidecarHttpClient; tests may substitute their own. Implementations are
// thread-safe: several messages are handled at once, each on its own worker thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quibex::extension {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  /// The per-request timeout; the client's own idle and total limits still apply.
  std::chrono::milliseconds timeout{60000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    kInvalidUrl,  ///< the address does not parse; nothing was sent
    kNotHttp,     ///< the address names a scheme other than http or https; nothing was sent
    kTransport,   ///< connection, timeout or protocol failure; `description` says which
  };
  Kind kind = Kind::kTransport;
  std::string description;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends one request and waits for the whole answer. Any HTTP status is a response.
  [[nodiscard]] virtual tl::expected<HttpResponse, HttpFailure> send(
      const HttpRequest& request) = 0;
};

}  // namespace quibex::extension
