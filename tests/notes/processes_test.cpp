// Real leafquill processes against one store: a run killed in the middle of a write
// leaves the old note or the new one, never a broken one; runs at the same time do not
// lose each other's changes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"

extern char** environ;

namespace quibex::notes {
namespace {

using namespace testing_support;

pid_t spawnLeafquill(const std::filesystem::path& root, const std::vector<std::string>& args) {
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, LEAFQUILL_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::vector<std::filesystem::path> visibleFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] != '.' && !durableWriteTarget(e.path().filename().string()))
      files.push_back(e.path());
  return files;
}

TEST(Processes, KillDuringAWriteLeavesTheOldOrTheNewNote) {
  Harness h({{"iCloud", "Notes", "N1", "Big", "start", 1, 1}});
  std::string current(100'000, 's');
  int sawOld = 0, sawNew = 0, killedMidWrite = 0;
  // One run to completion tells how long a run takes on this machine; the kills are then
  // spread from before start-up to after the rename.
  auto started = std::chrono::steady_clock::now();
  pid_t first = spawnLeafquill(
      h.dir.path(), {"update-note", dumpCompact(Json{{"id", "leafquill://note/N1"},
                                                     {"body", std::string(100'000, 's')}})});
  ASSERT_GT(first, 0);
  waitFor(first);
  auto runTime = std::chrono::steady_clock::now() - started;
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // About 100 KB: large enough that a write takes a while, small enough for one argument.
    std::string body =
        std::to_string(i) + ":" + std::string(100'000, static_cast<char>('a' + i % 26));
    pid_t pid = spawnLeafquill(
        h.dir.path(),
        {"update-note", dumpCompact(Json{{"id", "leafquill://note/N1"}, {"body", body}})});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(runTime * 2 * i / kRounds);
    ::kill(pid, SIGKILL);
    waitFor(pid);

    for (auto& e : std::filesystem::directory_iterator(h.dir.path() / "iCloud" / "Notes"))
      killedMidWrite += durableWriteTarget(e.path().filename().string()).has_value();
    auto files = visibleFiles(h.dir.path() / "iCloud" / "Notes");
    ASSERT_EQ(files.size(), 1u);
    auto note = h.readNote("iCloud/Notes/N1.html");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->id, "leafquill://note/N1");
    EXPECT_EQ(note->name, "Big");
    ASSERT_TRUE(note->body == current || note->body == body)
        << "body of " << note->body.size() << " bytes is neither the old nor the new one";
    (note->body == body ? sawNew : sawOld)++;
    current = note->body;
  }
  // The store still works: the leftover temporary files are not notes.
  RunResult listed = h.run("list-notes", "{}");
  EXPECT_EQ(parseJson(listed.output)->size(), 1u);
  RecordProperty("killed_mid_write", killedMidWrite);
  // The next completed write clears what killed runs left behind.
  ASSERT_EQ(h.run("update-note", R"({"name":"Big","body":"done"})").exitStatus, 0);
  for (auto& e : std::filesystem::directory_iterator(h.dir.path() / "iCloud" / "Notes"))
    EXPECT_FALSE(durableWriteTarget(e.path().filename().string())) << e.path();
  RecordProperty("kept_old", sawOld);
  RecordProperty("took_new", sawNew);
}

TEST(Processes, ConcurrentAppendsAndCreatesAreAllKept) {
  Harness h({{"iCloud", "Notes", "N1", "Log", "", 1, 1}});
  constexpr int kRuns = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    pids.push_back(spawnLeafquill(
        h.dir.path(),
        {"append-note",
         dumpCompact(Json{{"name", "Log"}, {"content", "entry " + std::to_string(i)}})}));
    pids.push_back(spawnLeafquill(
        h.dir.path(), {"create-note", dumpCompact(Json{{"title", "T" + std::to_string(i)}})}));
  }
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    int status = waitFor(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto note = h.readNote("iCloud/Notes/N1.html");
  ASSERT_TRUE(note);
  for (int i = 0; i < kRuns; ++i)
    EXPECT_NE(note->body.find("<div>entry " + std::to_string(i) + "</div>"), std::string::npos)
        << i;
  EXPECT_EQ(visibleFiles(h.dir.path() / "iCloud" / "Notes").size(), 1u + kRuns);
}

TEST(Processes, ProgramPrintsOneLineAndExitStatus) {
  Harness h;
  struct Row {
    std::vector<std::string> args;
    int exit;
  } rows[] = {{{}, 1}, {{"list-accounts"}, 0}, {{"get-note", "{\"id\":\"x\"}"}, 1}};
  for (const Row& row : rows) {
    std::string cmd = "LEAFQUILL_NOTES_DIR='" + h.dir.path().string() + "' " LEAFQUILL_PATH;
    for (auto& a : row.args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    SCOPED_TRACE(cmd);
    EXPECT_EQ(WEXITSTATUS(status), row.exit);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_TRUE(parseJson(out.substr(0, out.size() - 1)));
  }
}

}  // namespace
}  // namespace quibex::notes
