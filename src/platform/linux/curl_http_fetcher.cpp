#include "platform/linux/curl_http_fetcher.h"

#include <curl/curl.h>
#include <signal.h>

#include <deque>
#include <map>
#include <mutex>

namespace quibex {

namespace {

std::once_flag gCurlInit;

struct Transfer {
  FetchRequest request;
  std::function<void(FetchResult)> done;
  std::string body;
  bool tooLarge = false;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {0};
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->request.maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

struct CurlHttpFetcher::State {
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  CURLM* multi = nullptr;

  void run();
  CURL* start(Transfer& t);
};

CURL* CurlHttpFetcher::State::start(Transfer& t) {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  for (const auto& [name, value] : t.request.headers)
    t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
  if (t.headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  return easy;
}

void CurlHttpFetcher::State::run() {
  // Signals belong to the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stop;
    {
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
      stop = stopping;
    }
    if (stop) {
      for (auto& t : fresh) t->done(tl::unexpected(FetchError{"cancelled: the host is quitting"}));
      break;
    }
    for (auto& t : fresh) {
      CURL* easy = start(*t);
      if (!easy) {
        t->done(tl::unexpected(FetchError{"out of memory"}));
        continue;
      }
      curl_multi_add_handle(multi, easy);
      running[easy] = std::move(t);
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      auto it = running.find(easy);
      std::unique_ptr<Transfer> t = std::move(it->second);
      running.erase(it);
      CURLcode code = msg->data.result;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(t->headers);
      if (t->tooLarge) {
        t->done(tl::unexpected(FetchError{"the answer is larger than " +
                                          std::to_string(t->request.maxBodyBytes) + " bytes"}));
      } else if (code != CURLE_OK) {
        std::string what = t->error[0] ? t->error : curl_easy_strerror(code);
        t->done(tl::unexpected(FetchError{what}));
      } else {
        t->done(FetchResponse{status, std::move(t->body)});
      }
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : running) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(t->headers);
    t->done(tl::unexpected(FetchError{"cancelled: the host is quitting"}));
  }
}

CurlHttpFetcher::CurlHttpFetcher() : state_(std::make_unique<State>()) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  state_->multi = curl_multi_init();
  worker_ = std::thread([state = state_.get()] { state->run(); });
}

CurlHttpFetcher::~CurlHttpFetcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  curl_multi_wakeup(state_->multi);
  worker_.join();
  curl_multi_cleanup(state_->multi);
}

void CurlHttpFetcher::fetch(FetchRequest request, std::function<void(FetchResult)> done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->incoming.push_back(std::move(t));
      t = nullptr;
    }
  }
  if (t) {
    t->done(tl::unexpected(FetchError{"cancelled: the host is quitting"}));
    return;
  }
  curl_multi_wakeup(state_->multi);
}

}  // namespace quibex
