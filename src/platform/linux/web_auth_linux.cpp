#include "platform/linux/web_auth_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quibex {

namespace {

using Done = std::function<void(tl::expected<void, std::string>)>;

void launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<Done*>(data);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    (*done)({});
  } else {
    std::string message = error && error->message ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    (*done)(tl::unexpected(message));
  }
  delete done;
}

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kReadTimeoutMs = 5000;

constexpr const char* kDonePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quibex</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Sign-in finished</h1>"
    "<p>You can close this tab and go back to Quibex.</p></body></html>";

constexpr const char* kRefusedPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quibex</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Not the sign-in Quibex is "
    "waiting for</h1><p>This answer does not belong to the sign-in Quibex started, so it was "
    "ignored. Go back to Quibex and finish the sign-in there.</p></body></html>";

std::string response(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A socket send: MSG_NOSIGNAL keeps a browser that hung up from raising SIGPIPE here.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

class PosixListener final : public LoopbackRedirectListener {
 public:
  PosixListener(int socket, int wakeRead, int wakeWrite, std::string path,
                std::function<bool(std::string)> received)
      : socket_(socket),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        path_(std::move(path)),
        received_(std::move(received)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PosixListener() override {
    char c = 1;
    while (::write(wakeWrite_, &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(socket_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

 private:
  // Waits for `fd` to become readable; false when the listener is stopping or the wait
  // timed out.
  bool waitReadable(int fd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents) return false;
      return true;
    }
  }

  void run() {
    while (waitReadable(socket_, -1)) {
      int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  void serve(int connection) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHead) {
        sendAll(connection, response(431, "Request Header Fields Too Large", ""));
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !waitReadable(connection, static_cast<int>(left))) return;
      char buffer[4096];
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET /path?query HTTP/1.1"
    std::string line = head.substr(0, head.find("\r\n"));
    auto firstSpace = line.find(' ');
    auto secondSpace = line.find(' ', firstSpace == std::string::npos ? 0 : firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
      sendAll(connection, response(400, "Bad Request", ""));
      return;
    }
    std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (method != "GET" || path != path_) {
      sendAll(connection, response(404, "Not Found", ""));
      return;
    }
    if (received_(target)) {
      sendAll(connection, response(200, "OK", kDonePage));
    } else {
      sendAll(connection, response(400, "Bad Request", kRefusedPage));
    }
  }

  int socket_;
  int wakeRead_;
  int wakeWrite_;
  std::string path_;
  std::function<bool(std::string)> received_;
  std::thread thread_;
};

}  // namespace

void GioSystemBrowser::open(const std::string& url, Done done) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launched,
                                          new Done(std::move(done)));
}

tl::expected<std::unique_ptr<LoopbackRedirectListener>, std::string>
PosixLoopbackRedirectServer::listen(const std::string& address, std::uint16_t port,
                                    const std::string& path,
                                    std::function<bool(std::string)> received) {
  bool v6 = address == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  int on = 1;
  // A port left in TIME_WAIT by the previous sign-in can be taken again; one that another
  // program listens on cannot.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(fd, 8) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return tl::unexpected(error);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return tl::unexpected(error);
  }
  return std::unique_ptr<LoopbackRedirectListener>(
      new PosixListener(fd, wake[0], wake[1], path, std::move(received)));
}

}  // namespace quibex
