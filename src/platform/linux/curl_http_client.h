// The host's one libcurl client: every HTTP request and file read of every program goes
// through here, so the address check, the redirect rule, the proxy rule (proxies from the
// environment, except for loopback addresses), the timeouts and the body limit are set up in
// one place. Two ways in:
//  - `fetch` (HttpFetcher): one worker thread, started by the first fetch, drives every
//    transfer at once through a curl multi handle, so a slow answer holds up nothing.
//  - `send`: the caller's thread waits for the answer. Easy handles are pooled, so
//    consecutive requests to the same server reuse its warm connection; any number of
//    threads may send at once.
// Destroying the client ends fetches still running (their callbacks get kStopped) and joins
// the worker; no `send` may be running then.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_fetcher.h"

namespace quibex {

class CurlHttpClient final : public HttpFetcher {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void fetch(FetchRequest request, std::function<void(FetchResult)> done) override;
  /// The same transfer as `fetch`, on the calling thread.
  [[nodiscard]] FetchResult send(const FetchRequest& request);

  struct Worker;

 private:
  void* acquire();
  void release(void* handle);

  std::mutex poolMutex_;
  std::vector<void*> idleHandles_;
  std::mutex workerMutex_;
  std::unique_ptr<Worker> worker_;  // made by the first fetch
};

}  // namespace quibex
