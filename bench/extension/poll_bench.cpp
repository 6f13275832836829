// Round trips per second for POLL: through quibex-extension-host (frame in on its standard
// input, one HTTP GET to the sidecar, frame out on its standard output) against a bare
// libcurl GET loop on one reused handle. Both talk to the same loopback server in one run;
// the host's figure over the bare one is the cost of the framing, the process hop and the
// handler. Floor and host alternate round by round and the ratio of the medians is printed.
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

double ownCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Usage: extension_poll_bench [ROUNDS] [CALLS]. Each round makes CALLS bare GETs, then CALLS
// POLLs through the host, so that both see the same background load; the medians of the
// rounds' mean round trips are compared.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const std::string url = sidecar().baseUrl() + "/api/browser/bench/poll?timeout=1000";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);

  TempDir home;
  HostProcess host({},
                   {{"HOME", home.path().string()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                    {"QUIBEX_EXTENSION_BASE_URL", sidecar().baseUrl()}},
                   /*captureErrors=*/false);
  const std::string poll = frame(R"({"type":"POLL","browserId":"bench"})");
  auto bare = [&] {
    body.clear();
    return curl_easy_perform(curl.get()) == CURLE_OK && body == kPollReply;
  };
  auto throughHost = [&] {
    host.write(poll);
    auto reply = host.readFrame();
    return reply && *reply == kPollReply;
  };
  for (int i = 0; i < 50; ++i) {  // connections up, caches warm
    if (!bare() || !throughHost()) {
      std::fprintf(stderr, "POLL failed\n");
      return 1;
    }
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> bareUs, hostUs, bareCpuUs, hostCpuUs;
  for (int r = 0; r < rounds; ++r) {
    double cpu0 = ownCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!bare()) return 1;
    bareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    bareCpuUs.push_back((ownCpuSeconds() - cpu0) * 1e6 / calls);
    double hostCpu0 = cpuSeconds(host.pid());
    t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!throughHost()) return 1;
    hostUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    // The host's own processor time per round trip, against the bare loop's.
    hostCpuUs.push_back((cpuSeconds(host.pid()) - hostCpu0) * 1e6 / calls);
  }
  host.finish(nullptr, nullptr);
  const double b = median(bareUs), h = median(hostUs);
  std::printf("%d rounds of %d calls each, alternating; medians of the rounds' means\n", rounds,
              calls);
  std::printf("bare libcurl GET           %8.1f us   (processor %.1f us, server included)\n", b,
              median(bareCpuUs));
  std::printf("POLL through the host      %8.1f us   (host processor %.1f us)\n", h,
              median(hostCpuUs));
  std::printf("ratio %.2fx\n", h / b);
  return 0;
}
