// Origins as the panel's trust rule reads them: a document belongs to an origin
// ("scheme://host:port", exactly as written) when its address is that origin followed by
// the end, a path, a query or a fragment. Another port, another spelling of the host,
// user information, blob: and data: addresses do not belong. Header only (the web process
// module uses it too); safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quibex {

inline bool isDocumentOf(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

/// "http://127.0.0.1:" + port: the sidecar's origin, on the literal loopback address.
inline std::string loopbackOrigin(std::int64_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quibex
