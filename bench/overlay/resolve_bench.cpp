// The launch decision on a bundle of 10,000 files against its floor: a bare lstat loop over
// the same files (and, for reference, the same lookups made from the relay folder, as the
// decision makes them). All run in one process on the same folder (warm cache), alternating
// round by round, so the ratio is what the decision adds on top of examining the files.
// QUIBEX_BENCH_DIR picks the folder (default: the temporary folder); the decision's one durable
// state write lands there too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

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

// Floor: a bare lstat of each file by its full path.
std::int64_t lstatFloor(const Bundle& b) {
  std::string base = b.relay.string() + "/";
  std::int64_t total = 0;
  for (const auto& p : b.paths) {
    std::string full = base;
    full.append(p, 1, std::string::npos);
    struct stat s {};
    if (::lstat(full.c_str(), &s) == 0) total += s.st_size;
  }
  return total;
}

// For reference: the same lookups made from the relay folder, opened once.
std::int64_t fstatatFloor(const Bundle& b) {
  int relay = ::open(b.relay.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::int64_t total = 0;
  for (const auto& p : b.paths) {
    struct stat s {};
    if (::fstatat(relay, p.c_str() + 1, &s, AT_SYMLINK_NOFOLLOW) == 0) total += s.st_size;
  }
  ::close(relay);
  return total;
}

struct Sample {
  double wallMs, cpuMs;
};

double cpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename F>
Sample timed(F&& f) {
  const double c0 = cpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {wall, cpuMs() - c0};
}

Sample median(std::vector<Sample> v) {
  Sample m{};
  std::sort(v.begin(), v.end(), [](Sample a, Sample b) { return a.wallMs < b.wallMs; });
  m.wallMs = v[v.size() / 2].wallMs;
  std::sort(v.begin(), v.end(), [](Sample a, Sample b) { return a.cpuMs < b.cpuMs; });
  m.cpuMs = v[v.size() / 2].cpuMs;
  return m;
}

}  // namespace

// Usage: overlay_bench [ROUNDS]. Each round times the floor, the reference lookups, the
// decision with its state write (the state put back outside the timing, so every round is a
// first launch rather than a quarantine) and the decision without it (what `quibex overlay
// explain` runs), one after the other.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  Bundle& b = bundle();
  RecordingLogger log;
  DurableOverlayWriter writer;
  std::int64_t sink = lstatFloor(b) + fstatatFloor(b);  // warm the caches
  bool ok = true;
  std::vector<Sample> floor, fromRelay, resolve, dryRun;
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(timed([&] { sink += lstatFloor(b); }));
    fromRelay.push_back(timed([&] { sink += fstatatFloor(b); }));
    Bundle::writeFile(SidecarOverlay::statePath(b.data), b.state);
    resolve.push_back(
        timed([&] { ok &= SidecarOverlay::resolve(b.inputs(), log, writer).isOverlay(); }));
    dryRun.push_back(timed([&] {
      DryRunOverlayWriter dry;
      ok &= SidecarOverlay::resolve(b.inputs(), log, dry).isOverlay();
    }));
  }
  if (!ok) {
    std::fprintf(stderr, "the decision did not pick the overlay\n");
    return 1;
  }
  const Sample f = median(floor), rel = median(fromRelay), res = median(resolve),
               dry = median(dryRun);
  std::printf("%d files, warm cache; medians of %d alternating rounds (wall / processor ms)\n",
              kFiles, rounds);
  std::printf("floor: lstat of each file          %7.2f / %7.2f\n", f.wallMs, f.cpuMs);
  std::printf("fstatat from the relay folder      %7.2f / %7.2f\n", rel.wallMs, rel.cpuMs);
  std::printf("resolve (with its state write)     %7.2f / %7.2f   ratio %.2fx / %.2fx\n",
              res.wallMs, res.cpuMs, res.wallMs / f.wallMs, res.cpuMs / f.cpuMs);
  std::printf("resolve, dry run                   %7.2f / %7.2f   ratio %.2fx / %.2fx\n",
              dry.wallMs, dry.cpuMs, dry.wallMs / f.wallMs, dry.cpuMs / f.cpuMs);
  return sink == 42 ? 2 : 0;  // keeps the floors' work
}
