// Where the running sidecar listens on loopback: the ports its last READY reported, or the
// server manager's configured ports before the first READY (a configured port 0 lets the
// sidecar choose). Used by the status menu's queries and the debug-log export. Main loop
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/server_event.h"
#include "sidecar/server_manager.h"

namespace quibex {

class SidecarEndpoint {
 public:
  explicit SidecarEndpoint(const ServerManager& server) : server_(server) {}

  void noteReady(const ReadyEvent& ready) {
    port_ = ready.port;
    httpsPort_ = ready.httpsPort;
  }
  std::int64_t port() const { return port_.value_or(server_.port()); }
  std::int64_t httpsPort() const { return httpsPort_.value_or(server_.httpsPort()); }
  /// "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  const ServerManager& server_;
  std::optional<std::int64_t> port_;
  std::optional<std::int64_t> httpsPort_;
};

}  // namespace quibex
