// search-notes over 10,000 notes side by side with `grep -ril` over the same files, in one
// run: both are whole processes started the same way, timed alternately round by round,
// once for a query that matches no note (each reads every file) and once for one that
// matches about one note in nineteen. Prints the medians and their ratio.
// Run: build/release/bench/notes_search_bench [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/iso8601.h"
#include "base/json.h"
#include "notes/note_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kNotes = 10'000;
constexpr const char* kAbsent = "zebrafish";  // in no note
constexpr const char* kPresent = "kiwi";      // in every nineteenth note, as "Kiwi"

const fs::path& store() {
  static fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "leafquill-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    std::mt19937 rng(7);
    const char* words[] = {"milk",   "meeting", "project", "garden", "invoice",
                           "recipe", "travel",  "book",    "call",   "idea",
                           "list",   "draft",   "plan",    "note",   "review"};
    std::uniform_int_distribution<int> pick(0, 14);
    const char* accounts[] = {"iCloud", "Local"};
    const char* folders[] = {"Notes", "Work", "Home", "Archive", "Ideas"};
    auto t = *quibex::parseIso8601("2025-01-01T00:00:00Z");
    for (int i = 0; i < kNotes; ++i) {
      std::string body = "<div><h1>Note " + std::to_string(i) + "</h1></div>";
      for (int p = 0; p < 8; ++p) {  // about 1 KB of text per note
        body += "<div>";
        for (int w = 0; w < 16; ++w) body += std::string(words[pick(rng)]) + " ";
        body += "</div>";
      }
      if (i % 19 == 0) body += "<div>Kiwi</div>";
      fs::path folder = dir / accounts[i % 2] / folders[i % 5];
      fs::create_directories(folder);
      std::ofstream(folder / ("B" + std::to_string(i) + ".html")) << quibex::notes::renderNoteFile(
          "leafquill://note/B" + std::to_string(i), "Note " + std::to_string(i), t,
          t + std::chrono::seconds(i), body);
    }
    return dir;
  }();
  return root;
}

// Processor time (user and system) of the last process runQuiet waited for, in ms: on a
// busy machine it shows the work done where wall time mostly shows the waiting.
double lastChildCpuMs = 0;

int runQuiet(const std::vector<std::string>& args, bool withStoreVariable) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (withStoreVariable) env.push_back("LEAFQUILL_NOTES_DIR=" + store().string());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  lastChildCpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One query: grep and search-notes alternately, `rounds` times each.
void compare(const char* query, int rounds) {
  const std::string args = quibex::dumpCompact(quibex::Json{{"query", query}, {"limit", kNotes}});
  std::vector<double> grep, leafquill, grepCpu, leafquillCpu;
  for (int r = 0; r < rounds; ++r) {
    grep.push_back(timed([&] {
      // grep exits 1 when nothing matches.
      int status = runQuiet({"grep", "-ril", query, store().string()}, false);
      if (status != 0 && status != 1) std::fprintf(stderr, "grep failed\n");
    }));
    grepCpu.push_back(lastChildCpuMs);
    leafquill.push_back(timed([&] {
      if (runQuiet({LEAFQUILL_PATH, "search-notes", args}, true) != 0)
        std::fprintf(stderr, "search-notes failed\n");
    }));
    leafquillCpu.push_back(lastChildCpuMs);
  }
  double g = median(grep), l = median(leafquill);
  double gc = median(grepCpu), lc = median(leafquillCpu);
  std::printf(
      "query %-10s grep -ril %7.1f ms   search-notes %7.1f ms   ratio %.2fx"
      "   (processor time %.1f / %.1f ms, %.2fx)\n",
      query, g, l, l / g, lc, gc, lc / gc);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  store();  // build the fixture before timing
  runQuiet({"cat", "/dev/null"}, false);
  runQuiet({"grep", "-ril", kAbsent, store().string()}, false);  // warm the page cache
  std::printf("%d notes; medians of %d alternating rounds\n", kNotes, rounds);
  compare(kAbsent, rounds);
  compare(kPresent, rounds);
  std::error_code ec;
  fs::remove_all(store(), ec);
  return 0;
}
