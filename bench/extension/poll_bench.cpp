// Round trips per second for POLL: through quibex-extension-host (frame in on its standard
// input, one HTTP GET to the sidecar, frame out on its standard output) against a bare
// libcurl GET loop on one reused handle. Both talk to the same loopback server in one run;
// the host's figure over the bare one is the cost of the framing, the process hop and the
// handler.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace {

using quibex::extension::test::FakeSidecar;
using quibex::extension::test::frame;
using quibex::extension::test::HostProcess;
using quibex::extension::test::TempDir;

constexpr const char* kPollReply = R"({"commands":[]})";

FakeSidecar& sidecar() {
  static FakeSidecar server;
  static bool configured = [] {
    server.respondAlways(200, kPollReply);
    return true;
  }();
  (void)configured;
  return server;
}

size_t keepBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGet(benchmark::State& state) {
  std::string url = sidecar().baseUrl() + "/api/browser/bench/poll?timeout=1000";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl.get()) != CURLE_OK || body != kPollReply) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PollThroughHost(benchmark::State& state) {
  TempDir home;
  HostProcess host({},
                   {{"HOME", home.path().string()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                    {"QUIBEX_EXTENSION_BASE_URL", sidecar().baseUrl()}},
                   /*captureErrors=*/false);
  const std::string poll = frame(R"({"type":"POLL","browserId":"bench"})");
  for (auto _ : state) {
    host.write(poll);
    auto reply = host.readFrame();
    if (!reply || *reply != kPollReply) {
      state.SkipWithError("POLL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  host.finish(nullptr, nullptr);
}

// Repetitions smooth out a busy machine; run with --benchmark_enable_random_interleaving=true
// so that both loops see the same background load, and compare the medians.
BENCHMARK(BM_BareCurlGet)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PollThroughHost)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
