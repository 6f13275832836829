#include "extension/curl_http_client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace quibex::extension {

namespace {

std::once_flag gCurlInit;

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CharDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Checks the address the way the transfer will read it, so a bad address is reported as
// such instead of as a transport failure.
tl::expected<void, HttpFailure> checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return tl::unexpected(HttpFailure{HttpFailure::Kind::kInvalidUrl, "invalid URL"});
  char* rawScheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK)
    return tl::unexpected(HttpFailure{HttpFailure::Kind::kInvalidUrl, "invalid URL"});
  std::unique_ptr<char, CharDeleter> scheme(rawScheme);
  std::string_view s(scheme.get());
  if (s != "http" && s != "https")
    return tl::unexpected(HttpFailure{HttpFailure::Kind::kNotHttp, "not an HTTP address"});
  return {};
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlSessionLimits limits) : limits_(limits) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpClient::~CurlHttpClient() {
  for (void* handle : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* CurlHttpClient::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idleHandles_.empty()) {
      void* handle = idleHandles_.back();
      idleHandles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void CurlHttpClient::release(void* handle) {
  std::lock_guard lock(mutex_);
  idleHandles_.push_back(handle);
}

tl::expected<HttpResponse, HttpFailure> CurlHttpClient::send(const HttpRequest& request) {
  if (auto ok = checkUrl(request.url); !ok) return tl::unexpected(ok.error());

  CURL* curl = static_cast<CURL*>(acquire());
  if (!curl) return tl::unexpected(HttpFailure{HttpFailure::Kind::kTransport, "out of memory"});
  // Reset keeps the handle's open connections, so the next request to the same sidecar
  // goes out on the warm one.
  curl_easy_reset(curl);

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(grown);
  }

  auto idle = std::min(limits_.idle, request.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The sidecar lives on this machine; its traffic never goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.resource.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((idle.count() + 999) / 1000)));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    static const std::string kEmpty;
    const std::string& body = request.body ? *request.body : kEmpty;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  release(curl);

  if (code != CURLE_OK) {
    std::string description = errorText[0] ? errorText : curl_easy_strerror(code);
    return tl::unexpected(HttpFailure{HttpFailure::Kind::kTransport, std::move(description)});
  }
  return response;
}

}  // namespace quibex::extension
