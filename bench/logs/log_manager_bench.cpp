// LogManager under load with rotation on: latency of each `log` call (median, p99,
// p99.9, max) while the writer is cutting and archiving, and sustained lines per second
// to disk (from the first call until `flush` returns).
// Usage: log_manager_bench [lines=1000000] [directory=$TMPDIR or /tmp]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "logs/log_manager.h"

using namespace quibex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void runOnce(const char* name, const fs::path& dir, LogSettings settings, std::size_t lines) {
  fs::remove_all(dir);
  settings.logDirectory = dir;
  std::vector<std::string> messages;
  for (int i = 0; i < 64; ++i) {
    std::string m = "[ServerManager] sidecar said something moderately long, message number " +
                    std::to_string(i) + " ";
    m.resize(100 + (i * 37) % 80, 'x');
    messages.push_back(m);
  }
  std::vector<double> latencies;
  latencies.reserve(lines);
  std::size_t bytes = 0;
  double total;
  {
    LogManager logs(settings);
    auto start = Clock::now();
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string& m = messages[i % messages.size()];
      auto t0 = Clock::now();
      logs.log(m, (i % 4 == 0) ? LogFile::app : LogFile::relay);
      auto t1 = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bytes += m.size() + 28;
    }
    logs.flush();
    total = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * latencies.size()))];
  };
  int archives = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() != ".log") ++archives;
  std::printf("%s: %zu lines, %.1f MB, max %llu keep %llu cap %llu\n", name, lines, bytes / 1e6,
              static_cast<unsigned long long>(settings.maxFileSize),
              static_cast<unsigned long long>(settings.keepSize),
              static_cast<unsigned long long>(settings.archiveCap));
  std::printf(
      "  log() latency: median %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f us "
      "(target p99 < 20 us)\n",
      pct(0.5), pct(0.99), pct(0.999), latencies.back());
  std::printf(
      "  sustained to disk: %.0f lines/s, %.1f MB/s (target >= 300000 lines/s); "
      "archive files: %d\n",
      lines / total, bytes / 1e6 / total, archives);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
  fs::path dir = base / ("quibex-log-bench-" + std::to_string(::getpid()));
  // Small files: the writer cuts every few hundred thousand lines and the archive ring
  // shifts several times during the run.
  runOnce("frequent rotation", dir, LogSettings{{}, 4000000, 2000000, 8000000, 4}, lines);
  runOnce("default sizes", dir, LogSettings{{}, 10000000, 5000000, 50000000, 4}, lines);
  fs::remove_all(dir);
  return 0;
}
