#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <map>

namespace quibex {

namespace {

std::once_flag gCurlInit;

constexpr const char* kLoopbackHosts = "127.0.0.1,localhost,::1";

FetchError failure(FetchError::Kind kind, std::string description) {
  return FetchError{std::move(description), kind};
}

// One request's transfer state. The request is the caller's for `send` and the transfer's
// own copy for `fetch`.
struct Transfer {
  const FetchRequest* request = nullptr;
  std::string body;
  bool tooLarge = false;
  bool stopped = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {0};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers); }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Checks the address the way the transfer will read it, so a bad address is reported as
// such instead of as a transport failure.
tl::expected<void, FetchError> checkUrl(const FetchRequest& request) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  char* rawScheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK)
    return tl::unexpected(failure(FetchError::Kind::kInvalidUrl, "invalid URL"));
  std::unique_ptr<char, CurlTextDeleter> scheme(rawScheme);
  std::string_view s(scheme.get());
  if (s != "http" && s != "https" && !(s == "file" && request.allowFiles))
    return tl::unexpected(failure(FetchError::Kind::kUnsupportedScheme,
                                  "unsupported address scheme \"" + std::string(s) + "\""));
  return {};
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || (status >= 200 && status < 300)) {
      if (t->request->sink(std::string_view(data, n))) return n;
      t->stopped = true;
      return 0;  // ends the transfer
    }
  }
  if (t->body.size() + n > t->request->maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)))
    return 0;
  t->stopped = true;
  return 1;  // ends the transfer
}

// Sets up `easy` (fresh or reset) for the transfer's request: the one place every request's
// policy is decided.
void configure(CURL* easy, Transfer& t) {
  const FetchRequest& r = *t.request;
  t.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, r.allowFiles ? "http,https,file" : "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  if (r.followRedirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, kLoopbackHosts);
  if (r.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
  if (r.stallTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((r.stallTimeout.count() + 999) / 1000)));
  }
  if (r.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, r.caFile->c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (r.progress) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }
  for (const auto& [name, value] : r.headers) {
    std::string line = name + ": " + value;
    if (curl_slist* grown = curl_slist_append(t.headers, line.c_str())) t.headers = grown;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* grown = curl_slist_append(t.headers, "Expect:")) t.headers = grown;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (r.method == "POST")
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.body || r.method == "POST") {
      static const std::string kEmpty;
      const std::string& body = r.body ? *r.body : kEmpty;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
  }
}

FetchResult finish(Transfer& t, CURLcode code) {
  if (t.tooLarge)
    return tl::unexpected(
        failure(FetchError::Kind::kTooLarge,
                "the answer is larger than " + std::to_string(t.request->maxBodyBytes) + " bytes"));
  if (t.stopped) return tl::unexpected(failure(FetchError::Kind::kStopped, "stopped"));
  if (code != CURLE_OK)
    return tl::unexpected(
        failure(FetchError::Kind::kTransport, t.error[0] ? t.error : curl_easy_strerror(code)));
  FetchResponse response;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(t.body);
  return response;
}

FetchError quitting() {
  return failure(FetchError::Kind::kStopped, "cancelled: the host is quitting");
}

struct Fetch {
  FetchRequest request;
  std::function<void(FetchResult)> done;
  Transfer transfer;
};

}  // namespace

struct CurlHttpClient::Worker {
  std::mutex mutex;
  std::deque<std::unique_ptr<Fetch>> incoming;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread thread;

  void run();
};

void CurlHttpClient::Worker::run() {
  // Signals belong to the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::map<CURL*, std::unique_ptr<Fetch>> running;
  for (;;) {
    std::deque<std::unique_ptr<Fetch>> fresh;
    bool stop;
    {
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
      stop = stopping;
    }
    if (stop) {
      for (auto& f : fresh) f->done(tl::unexpected(quitting()));
      break;
    }
    for (auto& f : fresh) {
      f->transfer.request = &f->request;
      if (auto ok = checkUrl(f->request); !ok) {
        f->done(tl::unexpected(ok.error()));
        continue;
      }
      CURL* easy = curl_easy_init();
      if (!easy) {
        f->done(tl::unexpected(failure(FetchError::Kind::kTransport, "out of memory")));
        continue;
      }
      configure(easy, f->transfer);
      curl_multi_add_handle(multi, easy);
      running[easy] = std::move(f);
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      auto it = running.find(easy);
      if (it == running.end()) continue;
      std::unique_ptr<Fetch> f = std::move(it->second);
      running.erase(it);
      FetchResult result = finish(f->transfer, msg->data.result);
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      f->done(std::move(result));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, f] : running) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    f->done(tl::unexpected(quitting()));
  }
}

CurlHttpClient::CurlHttpClient() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpClient::~CurlHttpClient() {
  if (worker_) {
    {
      std::lock_guard lock(worker_->mutex);
      worker_->stopping = true;
    }
    curl_multi_wakeup(worker_->multi);
    worker_->thread.join();
    curl_multi_cleanup(worker_->multi);
  }
  for (void* handle : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void CurlHttpClient::fetch(FetchRequest request, std::function<void(FetchResult)> done) {
  auto f = std::make_unique<Fetch>();
  f->request = std::move(request);
  f->done = std::move(done);
  Worker* worker;
  {
    std::lock_guard lock(workerMutex_);
    if (!worker_) {
      auto fresh = std::make_unique<Worker>();
      fresh->multi = curl_multi_init();
      if (!fresh->multi) {
        f->done(tl::unexpected(failure(FetchError::Kind::kTransport, "out of memory")));
        return;
      }
      fresh->thread = std::thread([w = fresh.get()] { w->run(); });
      worker_ = std::move(fresh);
    }
    worker = worker_.get();
  }
  {
    std::lock_guard lock(worker->mutex);
    worker->incoming.push_back(std::move(f));
  }
  curl_multi_wakeup(worker->multi);
}

void* CurlHttpClient::acquire() {
  {
    std::lock_guard lock(poolMutex_);
    if (!idleHandles_.empty()) {
      void* handle = idleHandles_.back();
      idleHandles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void CurlHttpClient::release(void* handle) {
  std::lock_guard lock(poolMutex_);
  idleHandles_.push_back(handle);
}

FetchResult CurlHttpClient::send(const FetchRequest& request) {
  if (auto ok = checkUrl(request); !ok) return tl::unexpected(ok.error());
  CURL* easy = static_cast<CURL*>(acquire());
  if (!easy) return tl::unexpected(failure(FetchError::Kind::kTransport, "out of memory"));
  // Reset keeps the handle's open connections, so the next request to the same server goes
  // out on the warm one.
  curl_easy_reset(easy);
  Transfer t;
  t.request = &request;
  configure(easy, t);
  CURLcode code = curl_easy_perform(easy);
  FetchResult result = finish(t, code);
  // The idle handle must not keep pointers into this frame.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  release(easy);
  return result;
}

}  // namespace quibex
