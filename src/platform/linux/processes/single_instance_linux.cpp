#include "platform/linux/processes/single_instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"

namespace quibex {

namespace {

using Kind = SingleInstanceError::Kind;
using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 1024 * 1024;
constexpr int kClientTimeoutMs = 5000;
constexpr int kServerReadTimeoutMs = 2000;
// How long a launch keeps trying while the running instance is between taking the lock and
// listening, or is just going away.
constexpr int kClaimAttempts = 40;
constexpr auto kClaimRetryDelay = 50ms;

tl::unexpected<SingleInstanceError> fail(Kind kind, std::string what, int code) {
  return tl::unexpected(
      SingleInstanceError{kind, what + ": " + std::system_category().message(code)});
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

tl::expected<sockaddr_un, SingleInstanceError> socketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    return tl::unexpected(SingleInstanceError{Kind::system, "socket path too long: " + p});
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Reads up to the first line feed. Fails on timeout, end of stream or an oversized line.
std::optional<std::string> readLine(int fd, int timeoutMs) {
  std::string data;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
    if (auto nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

enum class HandOverResult { delivered, nobodyListening, noAnswer, failed };

// The process at the other end of a connected socket.
SingleInstance::Incumbent peerOf(int fd) {
  SingleInstance::Incumbent who{0, "unknown path"};
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return who;
  who.pid = peer.pid;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec);
  if (!ec && !exe.empty()) who.path = exe.string();
  return who;
}

/// The hand-over line for `urls`, or why it cannot be sent: the running instance reads at
/// most kMaxMessage bytes.
tl::expected<std::string, SingleInstanceError> handOverLine(const std::vector<std::string>& urls) {
  std::string line = dumpCompact(Json{{"urls", urls}});
  if (line.size() > kMaxMessage) {
    return tl::unexpected(SingleInstanceError{
        Kind::noAnswer, "the URLs are too long to hand over (" + std::to_string(line.size()) +
                            " bytes; the running instance takes at most " +
                            std::to_string(kMaxMessage) + ")"});
  }
  return line + "\n";
}

HandOverResult tryHandOver(const sockaddr_un& addr, const std::string& line,
                           const std::string& what, int& lastErrno, std::string& whyNot,
                           std::optional<SingleInstance::Incumbent>& incumbent) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    lastErrno = errno;
    return HandOverResult::failed;
  }
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    lastErrno = errno;
    return errno == ECONNREFUSED || errno == ENOENT ? HandOverResult::nobodyListening
                                                    : HandOverResult::failed;
  }
  SingleInstance::Incumbent peer = peerOf(s.fd);
  std::string who = "the running instance (pid " + std::to_string(peer.pid) + ")";
  timeval tv{kClientTimeoutMs / 1000, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!sendAll(s.fd, line)) {
    lastErrno = errno;
    whyNot =
        who + " did not read " + what + " within " + std::to_string(kClientTimeoutMs / 1000) + " s";
    return HandOverResult::noAnswer;
  }
  auto answer = readLine(s.fd, kClientTimeoutMs);
  if (answer && *answer == "REFUSED") {
    whyNot = who + " refused " + what;
    return HandOverResult::noAnswer;
  }
  if (!answer || *answer != "OK") {
    whyNot =
        who + " did not take " + what + " within " + std::to_string(kClientTimeoutMs / 1000) + " s";
    return HandOverResult::noAnswer;
  }
  incumbent = peer;
  return HandOverResult::delivered;
}

/// A well-formed hand-over: a list of URLs, or one known command.
struct HandOver {
  std::vector<std::string> urls;
  std::optional<std::string> command;  ///< as sent; checked against the known ones
};

/// The hand-over in `line`, or nullopt when it is neither {"urls":[strings]} nor
/// {"command":string} (one member, nothing else).
std::optional<HandOver> parseHandOver(std::string_view line) {
  auto json = parseJson(line);
  if (!json || !json->is_object() || json->size() != 1) return std::nullopt;
  HandOver h;
  if (const Json* urls = getArray(*json, "urls")) {
    for (const auto& u : *urls) {
      if (!u.is_string()) return std::nullopt;
      h.urls.push_back(u.get<std::string>());
    }
    return h;
  }
  auto command = json->find("command");
  if (command == json->end() || !command->is_string()) return std::nullopt;
  h.command = command->get<std::string>();
  return h;
}

}  // namespace

tl::expected<std::filesystem::path, SingleInstanceError> instanceRuntimeDirectory(
    const std::optional<std::filesystem::path>& xdgRuntimeDir,
    const std::filesystem::path& tempBase) {
  if (xdgRuntimeDir) return *xdgRuntimeDir;
  std::filesystem::path dir = tempBase / ("quibex-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Kind::system, "cannot create " + dir.string(), errno);
  }
  // Someone else may have made it first (the temporary folder is shared): it must be a
  // real directory of ours that nobody else can enter.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(Kind::system, "cannot inspect " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return tl::unexpected(SingleInstanceError{
        Kind::unsafePlace, dir.string() + " is not a private directory of this user"});
  }
  return dir;
}

struct LinuxSingleInstance::Listener {
  Fd lock;
  Fd socket;
  Fd cancel;
  std::filesystem::path socketPath;
  HandOverReceiver receiver;
  CommandReceiver commandReceiver;
  std::thread thread;

  // A connection whose line is still coming. All are read side by side, so clients that
  // connect and say nothing (or a hand-over that arrives slowly) never keep a launch
  // waiting behind them.
  struct Client {
    Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
  };
  static constexpr std::size_t kMaxClients = 32;

  void run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      int timeoutMs = -1;
      for (const auto& c : clients) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
        if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
      fds.clear();
      fds.push_back({cancel.fd, POLLIN, 0});
      // At the limit, new connections wait in the backlog until a slot frees up.
      fds.push_back({socket.fd, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
      for (const auto& c : clients) fds.push_back({c.fd.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) return;
      // Clients first: their indices match `fds` only until one is added or removed.
      std::vector<Client> open;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!fds[i + 2].revents || readFrom(clients[i])) open.push_back(std::move(clients[i]));
      }
      clients = std::move(open);
      if (fds[1].revents & POLLIN) accept();
    }
  }

  void accept() {
    Fd client(::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      return;  // only this user's own launches may hand URLs over
    }
    clients.push_back(
        Client{std::move(client),
               {},
               std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReadTimeoutMs)});
  }

  /// Reads what `client` sent; false once it is finished with (answered, or dropped).
  bool readFrom(Client& client) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(client.fd.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      client.data.append(buffer, static_cast<std::size_t>(n));
      if (auto nl = client.data.find('\n'); nl != std::string::npos) {
        auto handOver = parseHandOver(std::string_view(client.data).substr(0, nl));
        if (!handOver) return false;
        // A launch that hung up stopped waiting (this instance was frozen, say) and told its
        // user the hand-over failed: its URLs must not be acted on behind its back.
        char probe;
        if (::recv(client.fd.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
        if (handOver->command) {
          auto command = instanceCommandFromText(*handOver->command);
          if (!command || !commandReceiver) {
            sendAll(client.fd.fd, "REFUSED\n");
            return false;
          }
          commandReceiver(*command);
        } else if (receiver) {
          receiver(std::move(handOver->urls));
        }
        sendAll(client.fd.fd, "OK\n");
        return false;
      }
      if (client.data.size() > kMaxMessage) return false;
    }
  }

  std::vector<Client> clients;
};

LinuxSingleInstance::LinuxSingleInstance(std::filesystem::path directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

LinuxSingleInstance::~LinuxSingleInstance() {
  if (!listener_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(listener_->cancel.fd, &one, sizeof one);
  if (listener_->thread.joinable()) listener_->thread.join();
  // Still ours: nobody else can bind it while we hold the lock.
  ::unlink(listener_->socketPath.c_str());
}

std::filesystem::path LinuxSingleInstance::socketPath() const {
  return directory_ / (name_ + ".sock");
}

tl::expected<SingleInstance::Outcome, SingleInstanceError> LinuxSingleInstance::claimOrHandOver(
    const std::vector<std::string>& urls, HandOverReceiver receiver) {
  if (listener_) return Outcome::primary;
  auto addr = socketAddress(socketPath());
  if (!addr) return tl::unexpected(addr.error());
  std::filesystem::path lockPath = directory_ / (name_ + ".lock");
  int lastErrno = 0;
  std::string whyNot;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kClaimRetryDelay);
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(Kind::system, "cannot open " + lockPath.string(), errno);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      // The running instance from now on. A socket file still there was left by one that
      // died.
      auto l = std::make_unique<Listener>();
      l->lock = std::move(lock);
      l->socketPath = socketPath();
      ::unlink(l->socketPath.c_str());
      l->socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!l->socket) return fail(Kind::system, "cannot create socket", errno);
      if (::bind(l->socket.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return fail(Kind::system, "cannot bind " + l->socketPath.string(), errno);
      }
      ::chmod(l->socketPath.c_str(), 0600);
      if (::listen(l->socket.fd, 16) != 0) {
        return fail(Kind::system, "cannot listen on " + l->socketPath.string(), errno);
      }
      l->cancel = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!l->cancel) return fail(Kind::system, "cannot create eventfd", errno);
      l->receiver = std::move(receiver);
      l->commandReceiver = commandReceiver_;
      try {
        l->thread = std::thread([raw = l.get()] { raw->run(); });
      } catch (const std::system_error& e) {
        return fail(Kind::system, "cannot start the listener", e.code().value());
      }
      listener_ = std::move(l);
      return Outcome::primary;
    }
    if (errno != EWOULDBLOCK) return fail(Kind::system, "cannot lock " + lockPath.string(), errno);
    lock.reset();
    // From here on another launch holds the guard: whatever goes wrong, this one must not
    // become a second running instance, so every failure is `noAnswer`.
    auto line = handOverLine(urls);
    if (!line) return tl::unexpected(line.error());
    switch (tryHandOver(*addr, *line, "the URLs", lastErrno, whyNot, incumbent_)) {
      case HandOverResult::delivered:
        return Outcome::handedOver;
      case HandOverResult::nobodyListening:
        continue;  // starting up or going away: try again
      case HandOverResult::noAnswer:
        return tl::unexpected(SingleInstanceError{Kind::noAnswer, whyNot});
      case HandOverResult::failed:
        return tl::unexpected(SingleInstanceError{
            Kind::noAnswer,
            "cannot reach the running instance: " + std::system_category().message(lastErrno)});
    }
  }
  return tl::unexpected(SingleInstanceError{
      Kind::noAnswer, "the running instance holds the lock but does not listen"});
}

tl::expected<void, SingleInstanceError> LinuxSingleInstance::handOver(
    const std::vector<std::string>& urls) {
  auto line = handOverLine(urls);
  if (!line) return tl::unexpected(line.error());
  return deliver(*line, "the URLs");
}

tl::expected<void, SingleInstanceError> LinuxSingleInstance::sendCommand(InstanceCommand command) {
  return deliver(dumpCompact(Json{{"command", std::string(toText(command))}}) + "\n",
                 "the command " + std::string(toText(command)));
}

tl::expected<void, SingleInstanceError> LinuxSingleInstance::deliver(const std::string& line,
                                                                     const std::string& what) {
  auto addr = socketAddress(socketPath());
  if (!addr) return tl::unexpected(addr.error());
  std::filesystem::path lockPath = directory_ / (name_ + ".lock");
  int lastErrno = 0;
  std::string whyNot;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kClaimRetryDelay);
    switch (tryHandOver(*addr, line, what, lastErrno, whyNot, incumbent_)) {
      case HandOverResult::delivered:
        return {};
      case HandOverResult::noAnswer:
        return tl::unexpected(SingleInstanceError{Kind::noAnswer, whyNot});
      case HandOverResult::failed:
        return fail(Kind::system, "cannot reach the running instance", lastErrno);
      case HandOverResult::nobodyListening:
        break;
    }
    // Nobody listens: is anybody holding the guard at all?
    Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock || ::flock(lock.fd, LOCK_SH | LOCK_NB) == 0) {
      return tl::unexpected(SingleInstanceError{Kind::noInstance, "no running instance"});
    }
  }
  return tl::unexpected(SingleInstanceError{
      Kind::noAnswer, "the running instance holds the lock but does not listen"});
}

}  // namespace quibex
