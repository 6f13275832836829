// Launch-to-first-output and launch-to-reaped through LinuxProcessLauncher next to a bare
// posix_spawn + read + waitpid of the same program, in one run, so the difference is the
// facility's own cost (threads, pipes, death signal, hand-offs).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "platform/linux/processes/process_linux.h"
#include "platform/node_discovery.h"

extern char** environ;

namespace quibex {
namespace {

std::vector<std::string> programFor(int which) {
  if (which == 0) return {"/bin/echo", "READY"};
  auto node = discoverNode(std::nullopt, std::nullopt, processEnvironment(), realPathExists());
  return {node.path, "-e", "process.stdout.write('READY\\n')"};
}

void BM_Launcher(benchmark::State& state) {
  LinuxProcessLauncher launcher;
  auto program = programFor(static_cast<int>(state.range(0)));
  Environment env = launcher.inheritedEnvironment();
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool gotOutput = false, ended = false;
    LaunchOptions options;
    options.executable = program[0];
    options.arguments.assign(program.begin() + 1, program.end());
    options.environment = env;
    options.onStdout = [&](std::string_view) {
      std::lock_guard lock(mutex);
      gotOutput = true;
      cv.notify_all();
    };
    options.onTermination = [&](Termination) {
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    };
    auto child = launcher.launch(std::move(options));
    if (!child) {
      state.SkipWithError(child.error().description.c_str());
      return;
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return gotOutput && ended; });
  }
}

void BM_BarePosixSpawn(benchmark::State& state) {
  auto program = programFor(static_cast<int>(state.range(0)));
  std::vector<char*> argv;
  for (auto& s : program) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      state.SkipWithError("posix_spawn");
      return;
    }
    char buffer[4096];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
  }
}

// 0: /bin/echo (the facility's overhead is most visible), 1: node.
BENCHMARK(BM_Launcher)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePosixSpawn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quibex
