// A child process rewrites the overlay state file with the durable writer as fast as it
// can and is killed with SIGKILL at random moments, while another process reads the file
// all the time; every read and the file after every kill must be one complete version,
// never a torn, truncated or missing one.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable_file.h"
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

// Shared between this test and its children (an anonymous shared mapping made before the
// first fork).
struct Shared {
  std::atomic<std::int64_t> writing{0};  // the version a writer is inside write() for, or 0
  std::atomic<bool> stopReading{false};
  std::atomic<std::int64_t> reads{0};
  std::atomic<std::int64_t> badReads{0};
};

// Writes versions from..., telling the parent through `ready` once the first one is
// down, so every kill lands inside the loop.
[[noreturn]] void rewriteForever(const fs::path& target, std::int64_t from, int ready,
                                 Shared& shared) {
  for (std::int64_t n = from;; ++n) {
    std::string bytes = version(n);
    shared.writing = n;
    if (!OtaDurableFile::write(bytes, target)) _exit(3);
    shared.writing = 0;
    if (n == from) {
      char c = 'r';
      if (::write(ready, &c, 1) != 1) _exit(4);
      ::close(ready);
    }
  }
}

// Reads the target over and over while writers come and go; every read must be one
// complete version.
[[noreturn]] void readForever(const fs::path& target, Shared& shared) {
  while (!shared.stopReading) {
    auto text = readFile(target);
    std::optional<Json> parsed = text ? parseJson(*text).value_or(Json()) : std::optional<Json>();
    auto seq = parsed ? getInt(*parsed, "seq") : std::nullopt;
    if (!seq || *text != version(*seq)) ++shared.badReads;
    ++shared.reads;
  }
  _exit(0);
}

TEST(OverlayCrashSafety, KilledWritersLeaveOneWholeVersionForEveryReader) {
  quibex::testing::TempDir dir;
  const fs::path target = SidecarOverlay::statePath(dir.path());
  ASSERT_TRUE(OtaDurableFile::write(version(0), target));
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared;
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) readForever(target, *shared);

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
  int kills = 0, killedInsideWrite = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kills < 150 && std::chrono::steady_clock::now() < deadline) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      rewriteForever(target, lastSeen + 1, pipeFds[1], *shared);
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
    if (shared->writing.exchange(0) != 0) ++killedInsideWrite;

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
  shared->stopReading = true;
  int readerStatus = 0;
  ASSERT_EQ(::waitpid(reader, &readerStatus, 0), reader);
  EXPECT_EQ(readerStatus, 0);

  EXPECT_GE(kills, 5);              // a loaded disk flushes slowly; typically far more
  EXPECT_GT(killedInsideWrite, 0);  // the kills did land inside writes
  EXPECT_GT(shared->reads.load(), 0);
  EXPECT_EQ(shared->badReads.load(), 0);  // no reader ever saw a torn or missing file
  // What a kill may leave beside the target: its own temporary file, named for it.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    if (e.path() == target) continue;
    ++leftovers;
    EXPECT_EQ(durableWriteTarget(e.path().filename().string()), target.filename().string())
        << e.path();
  }
  EXPECT_LE(leftovers, killedInsideWrite);
  RecordProperty("kills", kills);
  RecordProperty("killsInsideWrites", killedInsideWrite);
  RecordProperty("reads", std::to_string(shared->reads.load()));
  RecordProperty("leftoverTemporaryFiles", leftovers);
  ::munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace quibex
