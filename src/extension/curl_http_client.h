// HttpClient over libcurl: the one shared session of the extension host process. Easy
// handles are pooled so that consecutive requests reuse their loopback connection, and a
// handle is used by one request at a time. Owned by the program's composition root;
// send() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "extension/http_client.h"

namespace quibex::extension {

struct CurlSessionLimits {
  /// A transfer that receives nothing for this long fails (the shorter of this and the
  /// request's own timeout applies).
  std::chrono::milliseconds idle{10000};
  /// No transfer, connection set-up included, takes longer than this.
  std::chrono::milliseconds resource{15000};
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlSessionLimits limits = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override;

 private:
  void* acquire();
  void release(void* handle);

  CurlSessionLimits limits_;
  std::mutex mutex_;
  std::vector<void*> idleHandles_;
};

}  // namespace quibex::extension
