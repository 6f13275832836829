// One-shot HTTP(S) and file transfers: the shell's loopback queries, debug-log export and
// release feed, the sign-in requests, the extension host's sidecar calls and model
// downloads. A fetcher is created by a composition root and outlives its users; `fetch`
// returns at once and never blocks the caller. The answer is handed to `done` on the
// fetcher's own thread (callers hop to their main loop). Any HTTP status is an answer; only
// a transfer that did not complete is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

struct FetchRequest {
  /// http://, https:// or (when `allowFiles`) file:// address; anything else is refused
  /// before a connection is made.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// The whole transfer, connection included; zero means no limit.
  std::chrono::milliseconds timeout{60000};
  /// A larger body ends the transfer with an error instead of growing memory. Bytes handed
  /// to `sink` do not count.
  std::size_t maxBodyBytes = 16u << 20;
  std::string method = "GET";
  /// Sent as the request body; a POST without one sends an empty body.
  std::optional<std::string> body = {};
  /// Redirects are followed only to https, at most kMaxRedirects times; when false a
  /// redirect is the answer.
  bool followRedirects = true;
  bool allowFiles = true;
  /// Certificates to trust instead of the system's (tests: a throw-away authority).
  std::optional<std::string> caFile = {};
  std::chrono::milliseconds connectTimeout{10000};
  /// A transfer that receives nothing for this long fails; zero means no such limit.
  std::chrono::milliseconds stallTimeout{0};
  /// When set, a success (2xx, or a file) body goes here piece by piece instead of into
  /// FetchResponse::body; returning false stops the transfer (FetchError::Kind::kStopped).
  /// Other statuses keep their body in the response. Runs on the transfer's thread.
  std::function<bool(std::string_view piece)> sink = {};
  /// Called now and then while the transfer runs, also while nothing arrives; returning
  /// false stops it (FetchError::Kind::kStopped). `total` is 0 while unknown.
  std::function<bool(std::uint64_t received, std::uint64_t total)> progress = {};
};

struct FetchResponse {
  long status = 0;  ///< HTTP status; 0 for file:// reads
  std::string body;
};

struct FetchError {
  enum class Kind {
    kTransport,          ///< connection, TLS, protocol, timeout or file failure
    kInvalidUrl,         ///< the address does not parse; nothing was sent
    kUnsupportedScheme,  ///< not http(s), nor an allowed file://; nothing was sent
    kTooLarge,           ///< the body passed maxBodyBytes
    kStopped,            ///< `sink` or `progress` said stop, or the fetcher was destroyed
  };
  std::string description;  ///< one line for logs
  Kind kind = Kind::kTransport;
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
