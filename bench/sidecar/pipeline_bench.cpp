// Throughput of the sidecar standard-output pipeline as the host runs it: split, UTF-8
// repair, trimming, classification, event decoding, posting to the loop, and the relay log
// written to a file by the real LogManager (stamping, queueing, writing, cutting and
// archiving), all of it timed until the last line is on disk. Two floors, timed in the same
// rounds, alternating with the pipeline: a bare memchr line split of the same bytes in the
// same chunks, and writing the same bytes to a file in the same chunks (what `cat` does).
// Usage: sidecar_pipeline_bench [megabytes=32] [repetitions=9]
// QUIBEX_BENCH_DIR picks the folder the logs are written in (default: the temporary folder).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <filesystem>

#include "base/logger.h"
#include "base/virtual_main_loop.h"
#include "logs/log_manager.h"
#include "logs/log_manager_logger.h"
#include "sidecar/sidecar_output.h"

using namespace quibex;
using Clock = std::chrono::steady_clock;

namespace {

// The product's logger over a LogManager, counting the relay lines it hands on.
class CountingLogger : public Logger {
 public:
  explicit CountingLogger(LogManager& logs) : product_(logs) {}
  void system(std::string_view line) override { product_.system(line); }
  void app(std::string_view line) override { product_.app(line); }
  void relay(std::string_view line) override {
    ++lines;
    product_.relay(line);
  }
  void relayBatch(std::span<const std::string_view> lines) override {
    this->lines += lines.size();
    product_.relayBatch(lines);
  }
  std::size_t lines = 0;

 private:
  LogManagerLogger product_;
};

std::filesystem::path scratchFolder() {
  const char* base = std::getenv("QUIBEX_BENCH_DIR");
  std::string pattern =
      ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
       "quibex-pipeline-bench-XXXXXX")
          .string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

std::string randomText(std::mt19937& rng, std::size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789:/.,-_=[]()";
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

struct Stream {
  std::string bytes;
  std::size_t logLines = 0, events = 0, bigActions = 0;
};

Stream makeStream(std::size_t targetBytes, bool withEvents) {
  std::mt19937 rng(42);
  Stream s;
  std::size_t nextBig = targetBytes / 8;
  while (s.bytes.size() < targetBytes) {
    if (withEvents && s.bytes.size() >= nextBig) {
      nextBig += targetBytes / 8;
      s.bytes += R"({"type":"COMPUTER_USE_ACTION","requestId":"req-)" + std::to_string(s.events) +
                 R"(","action":{"action":"type","text":")" + randomText(rng, 100 * 1024) + "\"}}\n";
      ++s.events;
      ++s.bigActions;
      continue;
    }
    unsigned roll = rng() % 100;
    if (withEvents && roll < 8) {
      switch (roll % 4) {
        case 0:
          s.bytes +=
              R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"clientCount":2,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AB:CD:EF:01:23:45:67:89"})";
          break;
        case 1:
          s.bytes +=
              R"({"type":"NOTIFY_USER","title":"Reminder","body":")" + randomText(rng, 80) + "\"}";
          break;
        case 2:
          s.bytes +=
              R"({"type":"SYNC_STATUS","lastSyncTimestamp":1700000000000,"threadsCount":12,"skillsCount":3,"attachmentsCount":40,"hasSettings":true,"hasUIAssets":true,"hasAgentBundle":false,"uiAssetsVersion":"2.1.0"})";
          break;
        default:
          s.bytes += R"({"type":"ERROR","error":")" + randomText(rng, 60) + "\"}";
      }
      s.bytes += '\n';
      ++s.events;
    } else {
      std::size_t n = 100 + rng() % 101;
      std::string line = "[agent] " + randomText(rng, n - 8);
      if (roll == 99) line += " caf\xC3\xA9";  // a little non-ASCII
      if (roll == 98) line += "\r";
      s.bytes += line + "\n";
      ++s.logLines;
    }
  }
  return s;
}

std::vector<std::size_t> randomChunks(std::size_t total, std::mt19937& rng) {
  std::vector<std::size_t> sizes;
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min<std::size_t>(1 + rng() % 65536, total - done);
    sizes.push_back(n);
    done += n;
  }
  return sizes;
}

// Processor time of the whole process (every thread, user and system), in seconds: on a
// busy machine it shows the work done where wall time mostly shows the waiting.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool runScenario(const char* name, std::size_t megabytes, int repetitions, bool withEvents) {
  Stream stream = makeStream(megabytes * 1000 * 1000, withEvents);
  std::mt19937 rng(7);
  std::vector<std::size_t> chunks = randomChunks(stream.bytes.size(), rng);
  const double mb = stream.bytes.size() / 1e6;

  std::vector<double> floorTimes, writeTimes, pipelineTimes, deliveryTimes, writeCpu, pipelineCpu;
  std::size_t floorLines = 0, pipelineEvents = 0, relayLines = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    // Floor: find every line feed with memchr, carrying nothing but a count.
    auto t0 = Clock::now();
    std::size_t lines = 0, offset = 0;
    for (std::size_t n : chunks) {
      const char* p = stream.bytes.data() + offset;
      const char* end = p + n;
      while (const void* lf = std::memchr(p, '\n', end - p)) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
      offset += n;
    }
    floorTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    floorLines = lines;

    std::filesystem::path folder = scratchFolder();
    {
      // Floor: the same bytes written to a file in the same chunks, then closed.
      auto tw = Clock::now();
      const double cw = cpuSeconds();
      int fd =
          ::open((folder / "copy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      offset = 0;
      for (std::size_t n : chunks) {
        if (::write(fd, stream.bytes.data() + offset, n) != static_cast<ssize_t>(n)) std::abort();
        offset += n;
      }
      ::close(fd);
      writeTimes.push_back(std::chrono::duration<double>(Clock::now() - tw).count());
      writeCpu.push_back(cpuSeconds() - cw);
      std::filesystem::remove(folder / "copy.log");
    }
    {
      LogSettings settings;  // the product's sizes: 10 MB files, 5 MB kept, 50 MB archives
      settings.logDirectory = folder;
      LogManager logs(settings);
      VirtualMainLoop loop;
      CountingLogger logger(logs);
      std::size_t events = 0;
      SidecarOutput output(loop, logger, ConfiguredPorts{}, [&](ServerEvent) { ++events; });
      auto t1 = Clock::now();
      const double c1 = cpuSeconds();
      offset = 0;
      for (std::size_t n : chunks) {
        output.handleServerOutput(std::string_view(stream.bytes).substr(offset, n));
        offset += n;
      }
      auto t2 = Clock::now();
      loop.runUntilIdle();
      deliveryTimes.push_back(std::chrono::duration<double>(Clock::now() - t2).count());
      logs.flush();  // every relay line is written
      pipelineTimes.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
      pipelineCpu.push_back(cpuSeconds() - c1);
      pipelineEvents = events;
      relayLines = logger.lines;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  double floorT = median(floorTimes), pipeT = median(pipelineTimes);
  std::printf(
      "== %s: %.1f MB, %zu chunks (1..65536 bytes), %zu log lines, %zu events "
      "(%zu of 100 KB COMPUTER_USE_ACTION); median of %d runs, floor and pipeline "
      "alternating\n",
      name, mb, chunks.size(), stream.logLines, stream.events, stream.bigActions, repetitions);
  std::printf("floor (memchr split):  %8.1f MB/s  %10.0f lines/s   (%zu lines)\n", mb / floorT,
              floorLines / floorT, floorLines);
  std::printf(
      "full pipeline, relay log written to a file:\n"
      "                       %8.1f MB/s  %10.0f lines/s  %9.0f events/s  (%zu events, "
      "%zu relay lines)\n",
      mb / pipeT, (pipelineEvents + relayLines) / pipeT, pipelineEvents / pipeT, pipelineEvents,
      relayLines);
  std::printf("  of which event delivery on the loop (runUntilIdle): %.1f%%\n",
              100.0 * median(deliveryTimes) / pipeT);
  const double writeT = median(writeTimes);
  std::printf("floor (write to a file): %6.1f MB/s\n", mb / writeT);
  std::printf("pipeline time / split floor: %.2fx; / file-write floor: %.2fx\n", pipeT / floorT,
              pipeT / writeT);
  std::printf("processor time, pipeline / file-write floor: %.1f ms / %.1f ms = %.2fx\n",
              1e3 * median(pipelineCpu), 1e3 * median(writeCpu),
              median(pipelineCpu) / median(writeCpu));
  bool consistent = pipelineEvents == stream.events && relayLines == stream.logLines &&
                    floorLines == stream.events + stream.logLines;
  if (!consistent) std::printf("MISMATCH: counts differ from the generated stream\n");
  return consistent;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
  bool ok = runScenario("mixed stream", megabytes, repetitions, true);
  ok = runScenario("log lines only", megabytes, repetitions, false) && ok;
  return ok ? 0 : 1;
}
