// Test fixtures for the sign-in flows against real peers: a throw-away TLS certificate
// made with openssl, a fake identity provider on 127.0.0.1 over HTTPS that plays Google,
// Microsoft, a relay token proxy and an MCP server's authorisation endpoint, a stand-in
// browser that follows redirects like a user's browser would, and helpers to pick a free
// port and to run the GLib loop until something happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/main_loop.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/web_auth.h"

namespace quibex::test {

/// A self-signed certificate for 127.0.0.1 (also its own authority) in a temporary folder,
/// removed with this object.
class TlsFiles {
 public:
  TlsFiles();
  ~TlsFiles();
  std::string certificate() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class FakeIdentityProvider {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    httplib::Headers headers;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit FakeIdentityProvider(const TlsFiles& tls);
  ~FakeIdentityProvider();

  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  /// The query the authorisation endpoints append to the redirect URI, given the state the
  /// caller sent. By default a code (with characters that need escaping) and that state.
  void setCallbackQuery(std::function<std::string(const std::string& state)> query);
  void setRelayToken(Answer answer);      ///< POST /relay/token
  void setUserInfo(Answer answer);        ///< GET /oauth2/v3/userinfo
  void setMicrosoftToken(Answer answer);  ///< POST /common/oauth2/v2.0/token

  std::vector<Request> requests();
  std::vector<Request> requestsTo(const std::string& path);

  static constexpr const char* kCode = "4/0Acode+x";

 private:
  void record(const httplib::Request& in);
  void authorize(const httplib::Request& in, httplib::Response& out);
  void answer(const httplib::Request& in, httplib::Response& out, const Answer& a);

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::function<std::string(const std::string&)> callbackQuery_;
  Answer relayToken_, userInfo_, microsoftToken_;
};

/// Follows the page's address like a browser: http(s) redirects are followed (trusting the
/// test certificate); a redirect to any other scheme is handed to `onOtherScheme` on the
/// loop, as the desktop hands such URLs to the program that registered the scheme.
class FollowingBrowser final : public SystemBrowser {
 public:
  FollowingBrowser(MainLoop& loop, std::string caFile,
                   std::function<void(const std::string&)> onOtherScheme);
  ~FollowingBrowser() override;
  void open(const std::string& url,
            std::function<void(tl::expected<void, std::string>)> done) override;
  /// Every address the browser loaded, in order (thread-safe).
  std::vector<std::string> visited();

 private:
  MainLoop& loop_;
  std::string caFile_;
  std::function<void(const std::string&)> onOtherScheme_;
  std::mutex mutex_;
  std::vector<std::string> visited_;
  std::vector<std::thread> threads_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

/// Runs `loop` until `done()` holds or `limit` has passed; returns `done()`.
bool runUntil(GlibMainLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quibex::test
