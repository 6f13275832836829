#include "extension/sidecar_http_client.h"

#include <algorithm>
#include <limits>

namespace quibex::extension {

tl::expected<HttpResponse, HttpFailure> SidecarHttpClient::send(const HttpRequest& request) {
  auto idle = std::min(limits_.idle, request.timeout);
  FetchRequest fetch;
  fetch.url = request.url;
  fetch.headers = request.headers;
  fetch.timeout = limits_.resource;
  fetch.connectTimeout = idle;
  fetch.stallTimeout = idle;
  fetch.maxBodyBytes = std::numeric_limits<std::size_t>::max();
  fetch.method = request.method;
  fetch.body = request.body;
  fetch.followRedirects = false;
  fetch.allowFiles = false;
  auto result = curl_.send(fetch);
  if (result) return HttpResponse{result->status, std::move(result->body)};
  HttpFailure::Kind kind = HttpFailure::Kind::kTransport;
  std::string description = std::move(result.error().description);
  switch (result.error().kind) {
    case FetchError::Kind::kInvalidUrl:
      kind = HttpFailure::Kind::kInvalidUrl;
      break;
    case FetchError::Kind::kUnsupportedScheme:
      kind = HttpFailure::Kind::kNotHttp;
      description = "not an HTTP address";
      break;
    default:
      break;
  }
  return tl::unexpected(HttpFailure{kind, std::move(description)});
}

}  // namespace quibex::extension
