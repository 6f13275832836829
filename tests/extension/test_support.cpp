#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/file_io.h"
#include "extension/frame_io.h"

extern char** environ;

namespace quibex::extension::test {

namespace fs = std::filesystem;

FakeSidecar::FakeSidecar() {
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { handle(in, out); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.set_keep_alive_max_count(1000000);
  // Answers leave at once instead of waiting on the client's delayed acknowledgement
  // (accepted sockets inherit the listening socket's options).
  server_.set_socket_options([](int sock) {
    httplib::default_socket_options(sock);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The socket already listens; connections made before the loop starts wait in the backlog.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the loop runs, so the destructor needs it running.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeSidecar::~FakeSidecar() {
  server_.stop();
  thread_.join();
}

void FakeSidecar::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeSidecar::respondAlways(int status, std::string body, std::string contentType) {
  respond([=](const Request&) { return Answer{status, body, contentType}; });
}

std::vector<FakeSidecar::Request> FakeSidecar::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeSidecar::waitForRequest(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] {
    for (const auto& r : requests_)
      if (r.target.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

void FakeSidecar::handle(const httplib::Request& in, httplib::Response& out) {
  Request request{in.method, in.target, in.body, in.get_header_value("Content-Type")};
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    responder = responder_;
  }
  arrived_.notify_all();
  Answer answer = responder ? responder(request) : Answer{};
  out.status = answer.status;
  out.set_content(answer.body, answer.contentType.c_str());
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound but never listening: every connection attempt is refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot reserve a loopback port");
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

HostProcess::HostProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                         bool captureErrors) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (captureErrors) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> argStrings = {QUIBEX_EXTENSION_HOST_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child sees this process's environment with the given variables replaced.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  errReader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(err_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::lock_guard lock(errMutex_);
      errText_.append(buffer, static_cast<size_t>(got));
    }
  });
}

HostProcess::~HostProcess() {
  closeInput();
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (errReader_.joinable()) errReader_.join();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void HostProcess::write(const std::string& bytes) {
  if (!writeAll(in_, bytes)) throw std::runtime_error("write to host failed");
}

void HostProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool HostProcess::readMore() {
  pollfd p{out_, POLLIN, 0};
  // A bound for a hung host, not a timing assertion.
  int ready = ::poll(&p, 1, 10000);
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t got = ::read(out_, buffer, sizeof buffer);
  if (got <= 0) return false;
  outBuffer_.append(buffer, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> HostProcess::readFrame() {
  for (;;) {
    if (outBuffer_.size() >= 4) {
      uint32_t length;
      std::memcpy(&length, outBuffer_.data(), 4);
      if (outBuffer_.size() >= 4 + size_t{length}) {
        std::string payload = outBuffer_.substr(4, length);
        outBuffer_.erase(0, 4 + size_t{length});
        return payload;
      }
    }
    if (!readMore()) return std::nullopt;
  }
}

std::vector<std::string> HostProcess::finish(int* exitStatus, std::string* trailing) {
  closeInput();
  std::vector<std::string> frames;
  while (auto f = readFrame()) frames.push_back(*f);
  if (trailing) *trailing = outBuffer_;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (errReader_.joinable()) errReader_.join();
  return frames;
}

std::string HostProcess::errorOutput() {
  std::lock_guard lock(errMutex_);
  return errText_;
}

std::string frame(const std::string& payload) { return frameBytes(payload); }

}  // namespace quibex::extension::test
