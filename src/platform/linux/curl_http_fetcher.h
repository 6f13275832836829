// HttpFetcher over libcurl: one worker thread drives every transfer at once (a curl multi
// handle), so a slow answer never holds up the others and nothing runs on the caller's
// thread. Proxies from the environment apply except to loopback addresses. Destroying the
// fetcher ends transfers still running (their callbacks get an error) and joins the worker.
#pragma once

#include <memory>
#include <thread>

#include "platform/http_fetcher.h"

namespace quibex {

class CurlHttpFetcher final : public HttpFetcher {
 public:
  CurlHttpFetcher();
  ~CurlHttpFetcher() override;
  CurlHttpFetcher(const CurlHttpFetcher&) = delete;
  CurlHttpFetcher& operator=(const CurlHttpFetcher&) = delete;

  void fetch(FetchRequest request, std::function<void(FetchResult)> done) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread worker_;
};

}  // namespace quibex
