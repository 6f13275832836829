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

[[noreturn]] void rewriteForever(const fs::path& target, std::int64_t from) {
  for (std::int64_t n = from;; ++n) {
    if (!OtaDurableFile::write(version(n), target)) _exit(3);
  }
}

TEST(OverlayCrashSafety, KilledWriterLeavesOldOrNewCompleteFile) {
  quibex::testing::TempDir dir;
  const fs::path target = SidecarOverlay::statePath(dir.path());
  ASSERT_TRUE(OtaDurableFile::write(version(0), target));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMicros(0, 15000);
  std::int64_t lastSeen = 0;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (kills < 200 && std::chrono::steady_clock::now() < deadline) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) rewriteForever(target, lastSeen + 1);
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
    ASSERT_GE(*seq, lastSeen);
    lastSeen = *seq;
  }
  EXPECT_GE(kills, 20);
  EXPECT_GT(lastSeen, 0) << "the writer never completed a version";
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
