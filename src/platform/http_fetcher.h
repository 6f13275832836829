// One-shot HTTP(S) and file fetches for the shell: the status menu's loopback queries, the
// debug-log export and the release feed. A fetcher is created by the composition root and
// outlives its users; `fetch` returns at once and never blocks the caller. The answer is
// handed to `done` on the fetcher's own thread (callers hop to their main loop). Any HTTP
// status is an answer; only a transfer that did not complete is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

struct FetchRequest {
  /// http://, https:// or file:// address. Redirects are followed only to https.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds timeout{60000};
  /// A larger body ends the transfer with an error instead of growing memory.
  std::size_t maxBodyBytes = 16u << 20;
};

struct FetchResponse {
  long status = 0;  ///< HTTP status; 0 for file:// reads
  std::string body;
};

struct FetchError {
  std::string description;  ///< one line for logs
};

using FetchResult = tl::expected<FetchResponse, FetchError>;

/// The host's one rule for HTTP redirects, for every client it has: a redirect is followed
/// only to https (never from https down to plain http, nor to any other scheme), at most
/// five times. In libcurl's terms: CURLOPT_REDIR_PROTOCOLS_STR and CURLOPT_MAXREDIRS.
inline constexpr const char* kRedirectProtocols = "https";
inline constexpr long kMaxRedirects = 5;

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  /// Starts the transfer; `done` runs exactly once, on the fetcher's thread (or, when the
  /// fetcher is destroyed first, during its destruction with an error).
  virtual void fetch(FetchRequest request, std::function<void(FetchResult)> done) = 0;
};

}  // namespace quibex
