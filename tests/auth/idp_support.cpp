#include "idp_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quibex::test {

namespace fs = std::filesystem;

TlsFiles::TlsFiles() {
  std::string pattern = (fs::temp_directory_path() / "quibex-tls-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" +
      key() + "' -out '" + certificate() + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  if (status != 0 || !fs::exists(certificate()))
    throw std::runtime_error("openssl could not make a test certificate");
}

TlsFiles::~TlsFiles() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

FakeIdentityProvider::FakeIdentityProvider(const TlsFiles& tls)
    : server_(tls.certificate().c_str(), tls.key().c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("the TLS server could not load its key");
  callbackQuery_ = [](const std::string& state) {
    return "code=" + httplib::detail::encode_query_param(kCode) + "&state=" + state;
  };
  relayToken_ = {200, R"({"access_token":"ya29.token","refresh_token":"1//refresh",)"
                      R"("expires_in":3599,"token_type":"Bearer"})"};
  userInfo_ = {200, R"({"sub":"1234","email":"zoe@example.com","name":"Zoë Q",)"
                    R"("picture":"https://example.com/p.png"})"};
  microsoftToken_ = {200, R"({"id_token":"h.e30.s","access_token":"ms-access"})"};

  server_.Get("/o/oauth2/v2/auth", [this](const auto& in, auto& out) { authorize(in, out); });
  server_.Get("/common/oauth2/v2.0/authorize",
              [this](const auto& in, auto& out) { authorize(in, out); });
  server_.Get("/mcp/authorize", [this](const auto& in, auto& out) { authorize(in, out); });
  server_.Post("/relay/token", [this](const auto& in, auto& out) {
    std::lock_guard lock(mutex_);
    answer(in, out, relayToken_);
  });
  server_.Get("/oauth2/v3/userinfo", [this](const auto& in, auto& out) {
    std::lock_guard lock(mutex_);
    answer(in, out, userInfo_);
  });
  server_.Post("/common/oauth2/v2.0/token", [this](const auto& in, auto& out) {
    std::lock_guard lock(mutex_);
    answer(in, out, microsoftToken_);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeIdentityProvider::~FakeIdentityProvider() {
  server_.stop();
  thread_.join();
}

void FakeIdentityProvider::setCallbackQuery(std::function<std::string(const std::string&)> q) {
  std::lock_guard lock(mutex_);
  callbackQuery_ = std::move(q);
}
void FakeIdentityProvider::setRelayToken(Answer a) {
  std::lock_guard lock(mutex_);
  relayToken_ = std::move(a);
}
void FakeIdentityProvider::setUserInfo(Answer a) {
  std::lock_guard lock(mutex_);
  userInfo_ = std::move(a);
}
void FakeIdentityProvider::setMicrosoftToken(Answer a) {
  std::lock_guard lock(mutex_);
  microsoftToken_ = std::move(a);
}

std::vector<FakeIdentityProvider::Request> FakeIdentityProvider::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeIdentityProvider::Request> FakeIdentityProvider::requestsTo(
    const std::string& path) {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeIdentityProvider::record(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  r.headers = in.headers;
  r.body = in.body;
  requests_.push_back(std::move(r));
}

void FakeIdentityProvider::authorize(const httplib::Request& in, httplib::Response& out) {
  std::lock_guard lock(mutex_);
  record(in);
  std::string redirect = in.get_param_value("redirect_uri");
  if (redirect.empty()) {
    out.status = 400;
    return;
  }
  std::string q = callbackQuery_(in.get_param_value("state"));
  out.status = 302;
  out.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + q);
}

void FakeIdentityProvider::answer(const httplib::Request& in, httplib::Response& out,
                                  const Answer& a) {
  record(in);
  out.status = a.status;
  out.set_content(a.body, "application/json");
}

// ---- the stand-in browser ----

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

FollowingBrowser::FollowingBrowser(MainLoop& loop, std::string caFile,
                                   std::function<void(const std::string&)> onOtherScheme)
    : loop_(loop), caFile_(std::move(caFile)), onOtherScheme_(std::move(onOtherScheme)) {}

FollowingBrowser::~FollowingBrowser() {
  for (auto& t : threads_) t.join();
}

std::vector<std::string> FollowingBrowser::visited() {
  std::lock_guard lock(mutex_);
  return visited_;
}

void FollowingBrowser::open(const std::string& url,
                            std::function<void(tl::expected<void, std::string>)> done) {
  loop_.post([done = std::move(done)] { done({}); });
  threads_.emplace_back([this, url] {
    std::string next = url;
    for (int hop = 0; hop < 10; ++hop) {
      {
        std::lock_guard lock(mutex_);
        visited_.push_back(next);
      }
      if (next.rfind("http://", 0) != 0 && next.rfind("https://", 0) != 0) {
        loop_.post([this, next] { onOtherScheme_(next); });
        return;
      }
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      CURLcode code = curl_easy_perform(curl);
      char* location = nullptr;
      if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      std::string target = location ? location : "";
      curl_easy_cleanup(curl);
      if (target.empty()) return;
      next = target;
    }
  });
}

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool runUntil(GlibMainLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
  auto deadline = loop.now() + limit;
  // A check still queued from an earlier call finds its own run over and does nothing.
  auto finished = std::make_shared<bool>(false);
  auto check = std::make_shared<std::function<void()>>();
  *check = [&loop, done, deadline, finished, weak = std::weak_ptr(check)] {
    if (*finished) return;
    if (done() || loop.now() >= deadline) {
      *finished = true;
      loop.quit();
      return;
    }
    if (auto again = weak.lock())
      (void)loop.postDelayed(std::chrono::milliseconds(5), [again] { (*again)(); });
  };
  loop.post([check] { (*check)(); });
  loop.run();
  return done();
}

}  // namespace quibex::test
