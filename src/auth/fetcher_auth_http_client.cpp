#include "auth/fetcher_auth_http_client.h"

#include <limits>

namespace quibex {

FetcherAuthHttpClient::FetcherAuthHttpClient(MainLoop& loop, std::unique_ptr<HttpFetcher> fetcher,
                                             AuthHttpOptions options)
    : loop_(loop), fetcher_(std::move(fetcher)), options_(std::move(options)) {}

FetcherAuthHttpClient::~FetcherAuthHttpClient() {
  *alive_ = false;
  // The fetcher answers what is still running while it is destroyed; those answers find
  // `alive_` cleared.
  fetcher_.reset();
}

void FetcherAuthHttpClient::send(AuthHttpRequest request,
                                 std::function<void(AuthHttpResult)> done) {
  FetchRequest fetch;
  fetch.url = std::move(request.url);
  fetch.headers = std::move(request.headers);
  fetch.timeout = request.timeout;
  fetch.connectTimeout = request.timeout;
  fetch.maxBodyBytes = std::numeric_limits<std::size_t>::max();
  fetch.method = std::move(request.method);
  if (fetch.method != "GET") fetch.body = std::move(request.body);
  fetch.followRedirects = false;
  fetch.allowFiles = false;
  fetch.caFile = options_.caFile;
  fetcher_->fetch(std::move(fetch), [&loop = loop_, alive = alive_,
                                     done = std::move(done)](FetchResult result) mutable {
    AuthHttpResult answer =
        result ? AuthHttpResult(AuthHttpResponse{result->status, std::move(result->body)})
               : tl::unexpected(std::move(result.error().description));
    loop.post(
        [alive = std::move(alive), done = std::move(done), answer = std::move(answer)]() mutable {
          if (*alive) done(std::move(answer));
        });
  });
}

}  // namespace quibex
