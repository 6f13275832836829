// Real leafquill processes against one store: a run killed in the middle of a write
// leaves the old note or the new one, never a broken one, and readers running meanwhile
// only ever see whole notes; runs at the same time do not lose each other's changes.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fixture.h"

extern char** environ;

namespace quibex::notes {
namespace {

using namespace testing_support;

// Where a writer is stopped dead: the kernel kills it (with SIGSYS) at its first system
// call of one kind, so the kill lands at a known point inside the write, every run.
enum class KillPoint {
  kCreated,  ///< the temporary file exists and is still empty
  kFlush,    ///< the temporary file holds every byte, not yet flushed to disk
  kRename,   ///< the temporary file is complete and flushed, not yet in place
};

const char* killPointName(KillPoint p) {
  switch (p) {
    case KillPoint::kCreated:
      return "created";
    case KillPoint::kFlush:
      return "flush";
    case KillPoint::kRename:
      return "rename";
  }
  return "?";
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

std::vector<sock_filter> killFilter(KillPoint point) {
  std::vector<std::uint32_t> calls;
  switch (point) {
    case KillPoint::kCreated:
      // The writer sets the new file's permissions before its first byte. (Writes are no
      // mark: the sanitizers' runtime writes to pipes of its own.)
      calls = {__NR_fchmod};
      break;
    case KillPoint::kFlush:
      calls = {__NR_fsync, __NR_fdatasync};
      break;
    case KillPoint::kRename:
      calls = {__NR_renameat, __NR_renameat2};
#ifdef __NR_rename
      calls.push_back(__NR_rename);
#endif
      break;
  }
  const std::uint32_t kill = SECCOMP_RET_KILL_PROCESS, allow = SECCOMP_RET_ALLOW;
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const auto n = static_cast<std::uint8_t>(calls.size());
  for (std::uint8_t i = 0; i < n; ++i)  // a match jumps past the other tests and the allow
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], static_cast<std::uint8_t>(n - i), 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, kill));
  return f;
}

struct Finished {
  int status = -1;
  std::string output;
};

// Runs leafquill over `root`, killed at `kill` when given, and waits for it.
Finished runLeafquill(const std::filesystem::path& root, const std::vector<std::string>& args,
                      std::optional<KillPoint> kill = std::nullopt) {
  // Everything the child needs is made before fork: after it only system calls are made.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("LEAFQUILL_", 0) != 0) env.emplace_back(*e);
  env.push_back("LEAFQUILL_NOTES_DIR=" + root.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings{LEAFQUILL_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<sock_filter> filter = kill ? killFilter(*kill) : std::vector<sock_filter>{};
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  Finished done;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return done;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (kill && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                 ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0))
      ::_exit(126);
    ::execve(LEAFQUILL_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (pid > 0)
    while (::waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
    }
  return done;
}

bool killedAtItsPoint(const Finished& f) {
  return WIFSIGNALED(f.status) && WTERMSIG(f.status) == SIGSYS;
}

std::vector<std::filesystem::path> visibleFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] != '.' && !durableWriteTarget(e.path().filename().string()))
      files.push_back(e.path());
  return files;
}

int leftovers(const std::filesystem::path& dir) {
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    count += durableWriteTarget(e.path().filename().string()).has_value();
  return count;
}

const KillPoint kKillPoints[] = {KillPoint::kCreated, KillPoint::kFlush, KillPoint::kRename};

TEST(Processes, AWriteKilledInsideLeavesTheWholeOldNote) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
  } rows[] = {
      {"update", {"update-note", R"({"id":"leafquill://note/N1","body":"new body"})"}},
      {"append", {"append-note", R"({"name":"Groceries","content":"more"})"}},
      {"rename", {"update-note", R"({"id":"leafquill://note/N1","newName":"Shopping"})"}},
      {"create", {"create-note", R"({"title":"Fresh","body":"b"})"}},
      {"move_hand_written",
       {"move-note", R"({"id":"leafquill://note/iCloud/Notes/hand",)"
                     R"("targetFolder":"Work"})"}},
  };
  for (const Row& row : rows) {
    for (KillPoint point : kKillPoints) {
      SCOPED_TRACE(std::string(row.label) + " killed at " + killPointName(point));
      Harness h;
      writeHandWritten(h.dir.path(), "iCloud/Notes/hand.html", "<div>By hand</div>", 2);
      const auto notes = h.dir.path() / "iCloud" / "Notes";
      auto before = snapshot(h.dir.path());
      const std::string listingBefore = runLeafquill(h.dir.path(), {"list-notes", "{}"}).output;

      Finished killed = runLeafquill(h.dir.path(), row.args, point);
      ASSERT_TRUE(killedAtItsPoint(killed)) << "status " << killed.status << ": " << killed.output;
      // It died inside the write: its temporary file is there, and nothing else changed.
      EXPECT_EQ(leftovers(notes), 1);
      auto after = snapshot(h.dir.path());
      for (auto it = after.begin(); it != after.end();)
        it = durableWriteTarget(it->first) ? after.erase(it) : std::next(it);
      EXPECT_EQ(after, before);
      // A reader sees the store as it was; the temporary file is not a note.
      EXPECT_EQ(runLeafquill(h.dir.path(), {"list-notes", "{}"}).output, listingBefore);

      // The next run completes the change and clears what the killed one left.
      Finished redone = runLeafquill(h.dir.path(), row.args);
      EXPECT_TRUE(WIFEXITED(redone.status) && WEXITSTATUS(redone.status) == 0) << redone.output;
      EXPECT_EQ(leftovers(notes), 0);
      EXPECT_NE(runLeafquill(h.dir.path(), {"list-notes", "{}"}).output, listingBefore);
    }
  }
}

TEST(Processes, ReadersSeeOneWholeVersionWhileWritersAreKilled) {
  Harness h({{"iCloud", "Notes", "N1", "Big", "v0", 1, 1}});
  // About 100 KB each: large enough that a write takes a while, small enough for one
  // argument.
  constexpr int kVersions = 24;
  std::vector<std::string> versions{"v0"};
  for (int i = 1; i < kVersions; ++i)
    versions.push_back("v" + std::to_string(i) + ":" +
                       std::string(100'000, static_cast<char>('a' + i % 26)));
  const std::set<std::string> whole(versions.begin(), versions.end());

  std::atomic<bool> stop{false};
  std::atomic<int> inProcessReads{0}, processReads{0}, broken{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    ++broken;
    std::lock_guard lock(failuresMutex);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };
  // One reader reads the file the way a run does, as fast as it can; the other runs whole
  // leafquill processes.
  std::thread fileReader([&] {
    NoteStore store(h.dir.path(), "iCloud", [] { return SystemTime{}; });
    while (!stop) {
      auto note = store.readNote(h.dir.path() / "iCloud/Notes/N1.html", "iCloud", "Notes");
      if (!note || note->name != "Big" || note->id != "leafquill://note/N1" ||
          !whole.count(note->body))
        fail(note ? "a body of " + std::to_string(note->body.size()) + " bytes" : "no note");
      ++inProcessReads;
    }
  });
  std::thread processReader([&] {
    while (!stop) {
      Finished got = runLeafquill(h.dir.path(),
                                  {"get-note", R"({"id":"leafquill://note/N1","format":"html"})"});
      auto reply = parseJson(got.output);
      auto body = reply ? getString(*reply, "body") : std::nullopt;
      if (!body || !whole.count(*body)) fail("reply " + got.output.substr(0, 80));
      ++processReads;
    }
  });

  // Writers one after another; three in four are killed, each at its own point.
  std::string current = versions[0];
  for (int i = 1; i < kVersions; ++i) {
    SCOPED_TRACE(i);
    std::optional<KillPoint> kill;
    if (i % 4 != 0) kill = kKillPoints[i % 4 - 1];
    Finished writer = runLeafquill(
        h.dir.path(),
        {"update-note", dumpCompact(Json{{"id", "leafquill://note/N1"}, {"body", versions[i]}})},
        kill);
    if (kill) {
      EXPECT_TRUE(killedAtItsPoint(writer)) << killPointName(*kill) << ": " << writer.status;
    } else {
      EXPECT_TRUE(WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == 0) << writer.output;
      current = versions[i];
    }
    auto note = h.readNote("iCloud/Notes/N1.html");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body.size(), current.size());
    EXPECT_TRUE(note->body == current) << "the note is not the last completed version";
  }
  // Every reader had its turn while the writers ran.
  while (processReads < 3 || inProcessReads < 3) std::this_thread::yield();
  stop = true;
  fileReader.join();
  processReader.join();
  EXPECT_EQ(broken, 0) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(visibleFiles(h.dir.path() / "iCloud" / "Notes").size(), 1u);
}

TEST(Processes, ConcurrentAppendsAndCreatesAreAllKept) {
  Harness h({{"iCloud", "Notes", "N1", "Log", "", 1, 1}});
  constexpr int kRuns = 8;
  std::vector<std::thread> runs;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      Finished f = runLeafquill(
          h.dir.path(),
          {"append-note",
           dumpCompact(Json{{"name", "Log"}, {"content", "entry " + std::to_string(i)}})});
      succeeded += WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
    });
    runs.emplace_back([&, i] {
      Finished f = runLeafquill(
          h.dir.path(), {"create-note", dumpCompact(Json{{"title", "T" + std::to_string(i)}})});
      succeeded += WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_EQ(succeeded, 2 * kRuns);
  auto note = h.readNote("iCloud/Notes/N1.html");
  ASSERT_TRUE(note);
  for (int i = 0; i < kRuns; ++i)
    EXPECT_NE(note->body.find("<div>entry " + std::to_string(i) + "</div>"), std::string::npos)
        << i;
  EXPECT_EQ(visibleFiles(h.dir.path() / "iCloud" / "Notes").size(), 1u + kRuns);
}

TEST(Processes, ProgramPrintsOneLineAndExitStatus) {
  Harness h;
  // A store whose default account folder is a symbolic link to itself: writing into it
  // fails in the file system, which must come out as an error line, not a crash.
  Harness broken;
  std::filesystem::remove_all(broken.dir.path() / "iCloud");
  std::filesystem::create_symlink("iCloud", broken.dir.path() / "iCloud");
  struct Row {
    std::vector<std::string> args;
    int exit;
    const Harness& store;
  } rows[] = {
      {{}, 1, h},
      {{"list-accounts"}, 0, h},
      {{"get-note", "{\"id\":\"x\"}"}, 1, h},
      {{"create-note", "{\"title\":\"T\"}"}, 1, broken},
      {{"list-notes"}, 1, broken},
  };
  for (const Row& row : rows) {
    std::string cmd = "LEAFQUILL_NOTES_DIR='" + row.store.dir.path().string() + "' " LEAFQUILL_PATH;
    for (auto& a : row.args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), row.exit);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_TRUE(parseJson(out.substr(0, out.size() - 1)));
  }
}

}  // namespace
}  // namespace quibex::notes
