// AuthHttpClient over an HttpFetcher (the host's libcurl client): the fetcher runs the
// transfers off the main loop and this adapter posts each answer to the main loop. Redirects
// are never followed: a sign-in reads a provider's answer as it is. Created by the
// composition root; `send` may be called from any thread. Destroying the adapter destroys
// its fetcher, which ends unfinished transfers; their answers are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/auth_http.h"
#include "base/main_loop.h"
#include "platform/http_fetcher.h"

namespace quibex {

struct AuthHttpOptions {
  /// Certificates to trust instead of the system's (tests: a throw-away authority).
  std::optional<std::string> caFile;
};

class FetcherAuthHttpClient final : public AuthHttpClient {
 public:
  FetcherAuthHttpClient(MainLoop& loop, std::unique_ptr<HttpFetcher> fetcher,
                        AuthHttpOptions options = {});
  ~FetcherAuthHttpClient() override;
  FetcherAuthHttpClient(const FetcherAuthHttpClient&) = delete;
  FetcherAuthHttpClient& operator=(const FetcherAuthHttpClient&) = delete;

  void send(AuthHttpRequest request, std::function<void(AuthHttpResult)> done) override;

 private:
  MainLoop& loop_;
  std::unique_ptr<HttpFetcher> fetcher_;
  AuthHttpOptions options_;
  /// Read and cleared on the main loop only: answers posted before destruction are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quibex
