// HttpClient over the host's libcurl client (platform/linux/curl_http_client.h): the one
// shared session of the extension host process. Its pooled handles let consecutive
// requests reuse their loopback connection to the sidecar. Redirects are not followed and
// only http(s) addresses are sent. Owned by the program's composition root; send() may be
// called from any number of threads at once.
#pragma once

#include <chrono>

#include "extension/http_client.h"
#include "platform/linux/curl_http_client.h"

namespace quibex::extension {

struct SessionLimits {
  /// A transfer that receives nothing for this long fails (the shorter of this and the
  /// request's own timeout applies).
  std::chrono::milliseconds idle{10000};
  /// No transfer, connection set-up included, takes longer than this.
  std::chrono::milliseconds resource{15000};
};

class SidecarHttpClient final : public HttpClient {
 public:
  explicit SidecarHttpClient(SessionLimits limits = {}) : limits_(limits) {}

  tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override;

 private:
  SessionLimits limits_;
  CurlHttpClient curl_;
};

}  // namespace quibex::extension
