// search-notes over 10,000 notes side by side with `grep -ril` over the same files, in one
// run. Both are whole processes started the same way and given a query that matches no
// note, so each reads every file. Run: build/release/bin/notes_search_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
constexpr const char* kQuery = "zebrafish";  // in no note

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
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void searchNotes(benchmark::State& state) {
  std::string args =
      quibex::dumpCompact(quibex::Json{{"query", kQuery}, {"limit", state.range(0)}});
  for (auto _ : state) {
    if (runQuiet({LEAFQUILL_PATH, "search-notes", args}, true) != 0) state.SkipWithError("failed");
  }
  state.counters["notes"] = kNotes;
}

void grepRil(benchmark::State& state) {
  for (auto _ : state) {
    // grep exits 1 when nothing matches.
    if (runQuiet({"grep", "-ril", kQuery, store().string()}, false) != 1)
      state.SkipWithError("grep failed");
  }
  state.counters["notes"] = kNotes;
}

BENCHMARK(searchNotes)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(grepRil)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  store();  // build the fixture before timing
  runQuiet({"cat", "/dev/null"}, false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(store(), ec);
  return 0;
}
