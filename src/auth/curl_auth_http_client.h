// AuthHttpClient over libcurl: one worker thread drives every transfer at once through a
// curl multi handle, so a slow provider never holds up another sign-in, and posts each
// answer to the main loop. Created by the composition root; `send` may be called from any
// thread. Destroying the client abandons unfinished transfers without answering them.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth_http.h"
#include "base/main_loop.h"

namespace quibex {

struct CurlAuthHttpOptions {
  /// Certificates to trust instead of the system's (tests: a throw-away authority).
  std::optional<std::string> caFile;
};

class CurlAuthHttpClient final : public AuthHttpClient {
 public:
  explicit CurlAuthHttpClient(MainLoop& loop, CurlAuthHttpOptions options = {});
  ~CurlAuthHttpClient() override;
  CurlAuthHttpClient(const CurlAuthHttpClient&) = delete;
  CurlAuthHttpClient& operator=(const CurlAuthHttpClient&) = delete;

  void send(AuthHttpRequest request, std::function<void(AuthHttpResult)> done) override;

 private:
  struct Transfer;
  void run();

  MainLoop& loop_;
  CurlAuthHttpOptions options_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> queued_;
  bool stopping_ = false;
  void* multi_ = nullptr;
  /// Read and cleared on the main loop only: answers posted before destruction are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread worker_;  // started on the first send
};

}  // namespace quibex
