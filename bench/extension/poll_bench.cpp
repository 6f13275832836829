// Round trips per second for POLL: through quibex-extension-host (frame in on its standard
// input, one HTTP GET to the sidecar, frame out on its standard output) against a bare
// libcurl GET loop on one reused handle. Both talk to the same loopback server in one run;
// the host's figure over the bare one is the cost of the framing, the process hop and the
// handler.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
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

// User plus system time of a process so far, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at the state (field 3); utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  double hostCpuBefore = cpuSeconds(host.pid());
  for (auto _ : state) {
    host.write(poll);
    auto reply = host.readFrame();
    if (!reply || *reply != kPollReply) {
      state.SkipWithError("POLL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The host's own processor time per round trip does not depend on how busy the machine
  // is; compare it with the bare loop's CPU column.
  if (state.iterations() > 0)
    state.counters["host_cpu_us"] =
        (cpuSeconds(host.pid()) - hostCpuBefore) * 1e6 / static_cast<double>(state.iterations());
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
