// The launch decision on a bundle of 10,000 files against its floor: a bare lstat loop over
// the same files (and, for reference, the same lookups made from the relay folder, as the
// decision makes them). Both run in one process on the same folder (warm cache), so the ratio is
// what the decision adds on top of examining the files. QUIBEX_BENCH_DIR picks the folder
// (default: the temporary folder); the decision's one durable state write lands there too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/durable_file.h"
#include "base/logger.h"
#include "overlay/liveness.h"
#include "overlay/sidecar_overlay.h"

namespace fs = std::filesystem;
using namespace quibex;

namespace {

constexpr int kFiles = 10000;

struct Bundle {
  fs::path root, data, relay, uiDist;
  std::vector<std::string> paths;  // manifest paths, "/dNN/fNNNN.js"
  std::string state;

  Bundle() {
    const char* base = std::getenv("QUIBEX_BENCH_DIR");
    std::string pattern =
        ((base ? fs::path(base) : fs::temp_directory_path()) / "quibex-overlay-bench-XXXXXX")
            .string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    data = root / "data";
    relay = data / "sidecar-ota" / "p1" / "relay";
    uiDist = root / "ui-dist";
    Json files = Json::array();
    for (int i = 0; i < kFiles; ++i) {
      std::string path = "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".js";
      fs::create_directories((relay / path.substr(1)).parent_path());
      std::string content(static_cast<size_t>(i % 300), 'x');
      FILE* f = std::fopen((relay / path.substr(1)).c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
      files.push_back({{"path", path}, {"size", content.size()}});
      paths.push_back(path);
    }
    files.push_back({{"path", "/server-bundle.cjs"}, {"size", 2}});
    writeFile(relay / "server-bundle.cjs", "//");
    fs::create_directories(relay / "node_modules");
    Json manifest = {{"kind", "sidecar-bundle"},
                     {"version", "2.1.0"},
                     {"createdAt", "2025-02-01T00:00:00Z"},
                     {"files", files},
                     {"publish", {{"sequence", 1}}},
                     {"compat",
                      {{"protocol", 3},
                       {"requires", {{"native", {"linux:event.READY"}}}},
                       {"provides", {{"migrations", Json::array()}}}}}};
    writeFile(data / "sidecar-ota" / "p1" / "manifest.json", manifest.dump());
    writeFile(uiDist / "build-info.json",
              R"({"admission": 1, "version": "2.0.0", "buildDate": "2025-01-01T00:00:00Z",
                  "protocol": 3, "migrations": [], "contractMigrationIds": []})");
    writeFile(uiDist / "host-facts.json", R"({"externals": ["node"], "node": "20.0.0"})");
    state = R"({"current": {"publishId": "p1"}, "bad": []})";
    writeFile(SidecarOverlay::statePath(data), state);
  }
  ~Bundle() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    if (!writeFileDurably(path, text)) std::abort();
  }
  SidecarOverlay::ResolveInputs inputs() const {
    SidecarOverlay::ResolveInputs in;
    in.dataDir = data;
    in.buildInfoPath = uiDist / "build-info.json";
    in.nativeList = {"linux:event.READY"};
    in.now = *OtaLiveness::parseIso("2025-03-01T00:00:00Z");
    in.platform = "linux";
    return in;
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_LstatFloor(benchmark::State& st) {
  Bundle& b = bundle();
  std::string base = b.relay.string() + "/";
  for (auto _ : st) {
    std::int64_t total = 0;
    for (const auto& p : b.paths) {
      std::string full = base;
      full.append(p, 1, std::string::npos);
      struct stat s {};
      if (::lstat(full.c_str(), &s) == 0) total += s.st_size;
    }
    benchmark::DoNotOptimize(total);
  }
  st.SetItemsProcessed(st.iterations() * kFiles);
}

// The same lookups the way the decision makes them: from the relay folder, opened once.
void BM_FstatatFloor(benchmark::State& st) {
  Bundle& b = bundle();
  int relay = ::open(b.relay.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : st) {
    std::int64_t total = 0;
    for (const auto& p : b.paths) {
      struct stat s {};
      if (::fstatat(relay, p.c_str() + 1, &s, AT_SYMLINK_NOFOLLOW) == 0) total += s.st_size;
    }
    benchmark::DoNotOptimize(total);
  }
  ::close(relay);
  st.SetItemsProcessed(st.iterations() * kFiles);
}

// The real decision, including its one durable state write. The state is put back (outside
// the timing) so every round is a first launch rather than a quarantine.
void BM_Resolve(benchmark::State& st) {
  Bundle& b = bundle();
  RecordingLogger log;
  DurableOverlayWriter writer;
  for (auto _ : st) {
    st.PauseTiming();
    Bundle::writeFile(SidecarOverlay::statePath(b.data), b.state);
    st.ResumeTiming();
    auto d = SidecarOverlay::resolve(b.inputs(), log, writer);
    if (!d.isOverlay()) st.SkipWithError(d.reason.c_str());
  }
  st.SetItemsProcessed(st.iterations() * kFiles);
}

// The same decision without the state write (what `quibex overlay explain` runs).
void BM_ResolveDryRun(benchmark::State& st) {
  Bundle& b = bundle();
  RecordingLogger log;
  for (auto _ : st) {
    DryRunOverlayWriter writer;
    auto d = SidecarOverlay::resolve(b.inputs(), log, writer);
    if (!d.isOverlay()) st.SkipWithError(d.reason.c_str());
  }
  st.SetItemsProcessed(st.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_LstatFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FstatatFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDryRun)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
