// The browser leg of a sign-in on Linux: GioSystemBrowser hands a URL to the desktop's
// default handler for its scheme (the user's browser for https), and
// PosixLoopbackRedirectServer catches the provider's redirect on 127.0.0.1 or ::1 with a
// small HTTP listener on its own thread. Both are used from the GLib main loop thread.
#pragma once

#include "platform/web_auth.h"

namespace quibex {

/// `done` runs on the thread-default GLib main context of the calling thread.
class GioSystemBrowser final : public SystemBrowser {
 public:
  void open(const std::string& url,
            std::function<void(tl::expected<void, std::string>)> done) override;
};

/// One thread per listener; a connection that sends nothing is dropped after five seconds,
/// a request head larger than 16 KiB gets 431.
class PosixLoopbackRedirectServer final : public LoopbackRedirectServer {
 public:
  tl::expected<std::unique_ptr<LoopbackRedirectListener>, std::string> listen(
      const std::string& address, std::uint16_t port, const std::string& path,
      std::function<bool(std::string target)> received) override;
};

}  // namespace quibex
