#include "auth/curl_auth_http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <vector>

namespace quibex {

namespace {

std::once_flag gCurlInit;

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

}  // namespace

struct CurlAuthHttpClient::Transfer {
  AuthHttpRequest request;
  std::function<void(AuthHttpResult)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

CurlAuthHttpClient::CurlAuthHttpClient(MainLoop& loop, CurlAuthHttpOptions options)
    : loop_(loop), options_(std::move(options)) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
}

CurlAuthHttpClient::~CurlAuthHttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  *alive_ = false;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (worker_.joinable()) worker_.join();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void CurlAuthHttpClient::send(AuthHttpRequest request, std::function<void(AuthHttpResult)> done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  if (!multi_) {
    auto alive = alive_;
    loop_.post([alive, done = std::move(transfer->done)] {
      if (*alive) done(tl::unexpected(std::string("The HTTP client could not be started")));
    });
    return;
  }
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(transfer));
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlAuthHttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  while (true) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      fresh.swap(queued_);
    }
    for (auto& t : fresh) {
      t->easy = curl_easy_init();
      if (!t->easy) {
        auto alive = alive_;
        loop_.post([alive, done = std::move(t->done)] {
          if (*alive) done(tl::unexpected(std::string("Out of memory")));
        });
        continue;
      }
      CURL* e = t->easy;
      for (const auto& [name, value] : t->request.headers) {
        std::string line = name + ": " + value;
        if (curl_slist* grown = curl_slist_append(t->headers, line.c_str())) t->headers = grown;
      }
      // No "Expect: 100-continue" round trip before the body.
      if (curl_slist* grown = curl_slist_append(t->headers, "Expect:")) t->headers = grown;
      curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->request.timeout.count()));
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->body);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      if (options_.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile->c_str());
      if (t->request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else {
        if (t->request.method != "POST")
          curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t->request.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, t->request.body.c_str());
      }
      curl_multi_add_handle(multi, e);
      active[e] = std::move(t);
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active.find(message->easy_handle);
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      AuthHttpResult result;
      if (message->data.result == CURLE_OK) {
        AuthHttpResponse response;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(t->body);
        result = std::move(response);
      } else {
        result = tl::unexpected(
            std::string(t->error[0] ? t->error : curl_easy_strerror(message->data.result)));
      }
      auto alive = alive_;
      loop_.post([alive, done = std::move(t->done), result = std::move(result)]() mutable {
        if (*alive) done(std::move(result));
      });
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
}

}  // namespace quibex
