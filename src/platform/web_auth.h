// The two desktop pieces of a browser sign-in: opening the provider's page in the user's
// own browser (the default handler), and a listener on the loopback interface that catches
// the provider's redirect to http://127.0.0.1:PORT/... Both are created once by the
// composition root and used from the main loop; their answers arrive as documented below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace quibex {

class SystemBrowser {
 public:
  virtual ~SystemBrowser() = default;
  /// Hands `url` to the default handler of its scheme. `done` runs once on the main loop,
  /// with the failure's description when no handler could be started.
  virtual void open(const std::string& url,
                    std::function<void(tl::expected<void, std::string>)> done) = 0;
};

/// Listening stops when this handle is destroyed (on the main loop); no callback runs after.
class LoopbackRedirectListener {
 public:
  virtual ~LoopbackRedirectListener() = default;
};

class LoopbackRedirectServer {
 public:
  virtual ~LoopbackRedirectServer() = default;
  /// Listens on `address` ("127.0.0.1" or "::1") and `port` for GET requests whose path
  /// is `path`; each such request's target (path and query, as sent) is handed to
  /// `received` on the listener's own thread, which says whether it was the redirect
  /// waited for. One that was is answered with a short page telling the user to go back to
  /// the program; one that was not (a forged or stale redirect) with a page saying so, and
  /// listening goes on. Other requests get 404. Fails with a description when the port
  /// cannot be had.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<LoopbackRedirectListener>, std::string> listen(
      const std::string& address, std::uint16_t port, const std::string& path,
      std::function<bool(std::string target)> received) = 0;
};

}  // namespace quibex
