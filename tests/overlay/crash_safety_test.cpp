// A child process rewrites the overlay state file with the durable writer as fast as it
// can and is killed with SIGKILL at random moments; after every kill the file must be one
// complete version, never a torn or truncated one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/durable.h"
#include "overlay/overlay_fixture.h"
#include "overlay/sidecar_overlay.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

// Version n of the state: large enough that a kill often lands inside write or fsync.
std::string version(std::int64_t n) {
  Json state = {{"seq", n},
                {"current", {{"publishId", "p" + std::to_string(n)}}},
                {"payload", std::string(64 * 1024 + static_cast<size_t>(n % 977),
                                        static_cast<char>('a' + n % 26))}};
  return SidecarOverlay::serializeState(state);
}

// Writes versions from..., telling the parent through `ready` once the first one is
// down, so every kill lands inside the loop.
[[noreturn]] void rewriteForever(const fs::path& target, std::int64_t from, int ready) {
  for (std::int64_t n = from;; ++n) {
    if (!OtaDurableFile::write(version(n), target)) _exit(3);
    if (n == from) {
      char c = 'r';
      if (::write(ready, &c, 1) != 1) _exit(4);
      ::close(ready);
    }
  }
}

TEST(OverlayCrashSafety, KilledWriterLeavesOldOrNewCompleteFile) {
  quibex::testing::TempDir dir;
  const fs::path target = SidecarOverlay::statePath(dir.path());
  ASSERT_TRUE(OtaDurableFile::write(version(0), target));

  // Kill moments are spread over a few write durations of this machine's disk, so they
  // fall inside the write, the flush and the rename alike.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(OtaDurableFile::write(version(0), target));
  const auto oneWrite =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) /
      3;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::int64_t> delayMicros(0, 3 * oneWrite.count() + 100);

  std::int64_t lastSeen = 0;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kills < 150 && std::chrono::steady_clock::now() < deadline) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      rewriteForever(target, lastSeen + 1, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    char c = 0;
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1) << "the writer died before its first version";
    ::close(pipeFds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    ++kills;

    auto text = readFile(target);
    ASSERT_TRUE(text) << "state file missing after kill " << kills;
    auto parsed = parseJson(*text);
    ASSERT_TRUE(parsed) << "state file torn after kill " << kills;
    auto seq = getInt(*parsed, "seq");
    ASSERT_TRUE(seq);
    ASSERT_EQ(*text, version(*seq)) << "state file is not a complete version after kill " << kills;
    ASSERT_GT(*seq, lastSeen);  // the child's first version was complete before the kill
    lastSeen = *seq;
  }
  EXPECT_GE(kills, 5);  // a loaded disk flushes slowly; typically far more
  // Leftover temporary files are allowed; they never replace the target.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (e.path() != target) ++leftovers;
  // Stray temporary files show that kills did land inside writes.
  EXPECT_GT(leftovers, 0);
  RecordProperty("kills", kills);
  RecordProperty("leftoverTemporaryFiles", leftovers);
}

}  // namespace
}  // namespace quibex
