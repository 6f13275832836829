#include "platform/linux/processes/process_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace quibex {

namespace {

std::string errnoText(int code) { return std::system_category().message(code); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

/// Threads of this facility never run signal handlers: process-directed signals belong to
/// the host's main loop.
void blockAllSignalsOnThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

/// A write that fails with EPIPE instead of raising SIGPIPE when the child closed its end,
/// whatever the program does with the signal: SIGPIPE is held back on this thread for the
/// call, and one it raised is taken off again.
ssize_t writeWithoutBrokenPipeSignal(int fd, std::string_view bytes) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int error = errno;
  if (n < 0 && error == EPIPE && !alreadyPending) {
    timespec none{};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

/// What the cloned child needs, prepared before the clone: after it the child may only make
/// system calls (it shares the host's memory until it execs).
struct SpawnArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: keep the host's
  int stdinFd = -1;           // child ends of the three pipes
  int stdoutFd = -1;
  int stderrFd = -1;
  pid_t hostPid = 0;
  // Written by the child when a step fails; read by the host after the vfork-style clone
  // returned (the child has then exec'd or exited).
  int failedErrno = 0;
  bool failedInChdir = false;
};

[[noreturn]] void childFail(SpawnArgs* a, bool inChdir) {
  a->failedErrno = errno == 0 ? EINVAL : errno;
  a->failedInChdir = inChdir;
  ::_exit(127);
}

// Runs in the child on its own stack, sharing the host's memory: system calls only.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* raw) {
  auto* a = static_cast<SpawnArgs*>(raw);
  // A killed host takes the child with it. The check closes the window in which the host
  // died before the death signal was armed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(a, false);
  if (::getppid() != a->hostPid) ::_exit(127);
  // Own process group: a Ctrl-C in the host's terminal reaches the host, which stops the
  // child in order, instead of killing the child directly.
  ::setpgid(0, 0);

  // Move the pipe ends above 2 first so no dup2 below overwrites another one.
  int in = ::fcntl(a->stdinFd, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(a->stdoutFd, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(a->stderrFd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) childFail(a, false);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(a, false);
  if (a->cwd && ::chdir(a->cwd) != 0) childFail(a, true);
  // Nothing else of the host's leaks into the child (best effort on old kernels).
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

  // Handlers point into the host's memory: reset them before signals are unblocked. The
  // host ignores SIGPIPE; the child starts with the default again.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool ignoredOnPurpose = old.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ;
    if (old.sa_handler != SIG_DFL && !ignoredOnPurpose) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(a->path, a->argv, a->envp);
  childFail(a, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------

class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(int stdinFd, int cancelFd, int stdinClosedFd, int watchWakeFd)
      : stdinFd_(stdinFd),
        cancelFd_(cancelFd),
        stdinClosedFd_(stdinClosedFd),
        watchWakeFd_(watchWakeFd) {}
  ~LinuxChildProcess() override {
    closeFd(stdinFd_);
    closeFd(cancelFd_);
    closeFd(stdinClosedFd_);
    closeFd(watchWakeFd_);
  }

  int pid() const override { return pid_; }
  bool isRunning() const override { return !exited_.load(); }

  tl::expected<void, std::string> writeStdin(std::string_view bytes) override {
    // One blocking write at a time, so two callers' bytes never mix.
    std::lock_guard whole(blockingWriteMutex_);
    while (!bytes.empty()) {
      auto n = writeStdinNow(bytes);
      if (!n) return tl::unexpected(n.error());
      bytes.remove_prefix(*n);
      if (*n > 0) continue;
      // The child is not reading: wait for room, for its end or for closeStdin.
      int fd;
      {
        std::lock_guard lock(stdinMutex_);
        fd = stdinFd_;
      }
      pollfd fds[3] = {{fd, POLLOUT, 0}, {cancelFd_, POLLIN, 0}, {stdinClosedFd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return tl::unexpected(errnoText(errno));
      if (fds[1].revents & POLLIN) return tl::unexpected(std::string("the process has ended"));
    }
    return {};
  }

  tl::expected<std::size_t, std::string> writeStdinNow(std::string_view bytes) override {
    std::lock_guard lock(stdinMutex_);
    if (stdinFd_ < 0) return tl::unexpected(std::string("standard input is closed"));
    if (exited_.load()) return tl::unexpected(std::string("the process has ended"));
    if (bytes.empty()) return 0;
    for (;;) {
      ssize_t n = writeWithoutBrokenPipeSignal(stdinFd_, bytes);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return tl::unexpected(errnoText(errno));
    }
  }

  void whenStdinWritable(std::function<void()> ready) override {
    {
      std::lock_guard lock(readyMutex_);
      if (!watcherDone_) {
        stdinReady_ = std::move(ready);
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(watchWakeFd_, &one, sizeof one);
        return;
      }
    }
    ready();  // the child has ended: nothing will ever change
  }

  void closeStdin() override {
    // Wake a blocked writer and the watcher first, so neither waits on a closed descriptor.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stdinClosedFd_, &one, sizeof one);
    [[maybe_unused]] auto m = ::write(watchWakeFd_, &one, sizeof one);
    std::lock_guard lock(stdinMutex_);
    closeFd(stdinFd_);
  }

  bool sendSignal(ProcessSignal signal) override {
    // Until the child is reaped its pid cannot be reused, so the signal cannot reach a
    // stranger.
    std::lock_guard lock(reapMutex_);
    if (reaped_ || pid_ <= 0) return false;
    return ::kill(pid_, static_cast<int>(signal)) == 0;
  }

  void detachOutput() override { detached_.store(true); }

  // --- used by the launcher's threads --------------------------------------------------
  void deliver(const std::function<void(std::string_view)>& to, std::string_view chunk) {
    if (to && !detached_.load()) to(chunk);
  }

  void readPipe(int fd, const std::function<void(std::string_view)>& to) {
    blockAllSignalsOnThisThread();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{cancelFd_, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) break;  // cut off: a grandchild holds the pipe
      if (fds[1].revents == 0) continue;
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        deliver(to, std::string_view(buffer.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    ::close(fd);
    {
      std::lock_guard lock(readersMutex_);
      ++readersDone_;
    }
    readersCv_.notify_all();
  }

  /// Blocks until the child exits, reaps it and returns how it ended.
  Termination waitForExit() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    Termination t{-1, TerminationReason::exit};
    std::lock_guard lock(reapMutex_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      if (WIFSIGNALED(status)) {
        t = {WTERMSIG(status), TerminationReason::uncaughtSignal};
      } else if (WIFEXITED(status)) {
        t = {WEXITSTATUS(status), TerminationReason::exit};
      }
    }
    reaped_ = true;
    exited_.store(true);
    return t;
  }

  void waitForReaders(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(readersMutex_);
    readersCv_.wait_for(lock, limit, [&] { return readersDone_ >= count; });
  }

  void cancelWaits() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cancelFd_, &one, sizeof one);
  }

  /// Runs on its own thread until the child's end: answers whenStdinWritable.
  void watchStdin() {
    blockAllSignalsOnThisThread();
    for (;;) {
      int fd;
      {
        std::lock_guard lock(stdinMutex_);
        fd = stdinFd_;
      }
      bool wanted;
      {
        std::lock_guard lock(readyMutex_);
        wanted = static_cast<bool>(stdinReady_);
      }
      pollfd fds[3] = {{cancelFd_, POLLIN, 0},
                       {watchWakeFd_, POLLIN, 0},
                       {wanted && fd >= 0 ? fd : -1, POLLOUT, 0}};
      bool answerNow = wanted && fd < 0;  // closed: it never takes bytes again
      if (!answerNow && ::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        answerNow = true;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(watchWakeFd_, &count, sizeof count);
      }
      bool ended = (fds[0].revents & POLLIN) != 0;
      if (answerNow || ended || (fds[2].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
        std::function<void()> ready;
        {
          std::lock_guard lock(readyMutex_);
          ready.swap(stdinReady_);
          if (ended) watcherDone_ = true;
        }
        if (ready) ready();
      }
      if (ended) return;
    }
  }

  /// For a child whose watcher never started.
  void markWatcherDone() {
    std::lock_guard lock(readyMutex_);
    watcherDone_ = true;
  }

  void closeAfterExit() {
    // A blocked writer was woken by cancelWaits and has let go of the write lock.
    std::lock_guard whole(blockingWriteMutex_);
    std::lock_guard lock(stdinMutex_);
    closeFd(stdinFd_);
    closeFd(cancelFd_);
    closeFd(stdinClosedFd_);
    closeFd(watchWakeFd_);
  }

  pid_t pid_ = -1;

 private:
  std::mutex blockingWriteMutex_;
  std::mutex stdinMutex_;  // guards stdinFd_ (closeStdin may run on any thread)
  int stdinFd_;
  int cancelFd_;
  int stdinClosedFd_;  // readable once closeStdin ran
  int watchWakeFd_;    // wakes the watcher for a new request or a close
  std::mutex readyMutex_;
  std::function<void()> stdinReady_;
  bool watcherDone_ = false;
  std::mutex reapMutex_;
  bool reaped_ = false;
  std::atomic<bool> exited_{false};
  std::atomic<bool> detached_{false};
  std::mutex readersMutex_;
  std::condition_variable readersCv_;
  int readersDone_ = 0;
};

struct LinuxProcessLauncher::Record {
  std::thread waiter;
  std::shared_ptr<LinuxChildProcess> child;
  std::atomic<bool> finished{false};
};

namespace {

struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int cancel = -1;
  int stdinClosed = -1;
  int watchWake = -1;
  void closeAll() {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(cancel);
    closeFd(stdinClosed);
    closeFd(watchWake);
  }
};

/// Clones and execs the child on the calling thread (the death signal is tied to it).
tl::expected<pid_t, LaunchError> spawnChild(const LaunchOptions& options, const Pipes& pipes) {
  std::vector<std::string> argStrings;
  argStrings.push_back(options.executable);
  argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  SpawnArgs args;
  args.path = options.executable.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.cwd = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  args.stdinFd = pipes.in[0];
  args.stdoutFd = pipes.out[1];
  args.stderrFd = pipes.err[1];
  args.hostPid = ::getpid();

  constexpr size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int e = errno;
    return tl::unexpected(
        LaunchError{e, "cannot start " + options.executable + ": " + errnoText(e)});
  }
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStackSize,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int cloneErrno = errno;
  ::munmap(stack, kStackSize);
  if (pid < 0) {
    return tl::unexpected(LaunchError{
        cloneErrno, "cannot start " + options.executable + ": " + errnoText(cloneErrno)});
  }
  if (args.failedErrno != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int e = args.failedErrno;
    std::string what = args.failedInChdir
                           ? "cannot change to working directory " + options.workingDirectory
                           : "cannot start " + options.executable;
    return tl::unexpected(LaunchError{e, what + ": " + errnoText(e)});
  }
  return pid;
}

}  // namespace

LinuxProcessLauncher::LinuxProcessLauncher() = default;

LinuxProcessLauncher::~LinuxProcessLauncher() {
  std::vector<std::unique_ptr<Record>> records;
  {
    std::lock_guard lock(mutex_);
    records.swap(records_);
  }
  for (auto& r : records) {
    if (r->child) r->child->sendSignal(ProcessSignal::kill);
    if (r->waiter.joinable()) r->waiter.join();
  }
}

void LinuxProcessLauncher::joinFinished() {
  std::vector<std::unique_ptr<Record>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = records_.begin(); it != records_.end();) {
      if ((*it)->finished.load() && (*it)->waiter.get_id() != std::this_thread::get_id()) {
        done.push_back(std::move(*it));
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : done) r->waiter.join();
}

tl::expected<std::shared_ptr<ChildProcess>, LaunchError> LinuxProcessLauncher::launch(
    LaunchOptions options) {
  joinFinished();
  if (options.executable.empty()) {
    return tl::unexpected(LaunchError{EINVAL, "cannot start a process without an executable"});
  }

  Pipes pipes;
  if (::pipe2(pipes.in, O_CLOEXEC) != 0 || ::pipe2(pipes.out, O_CLOEXEC) != 0 ||
      ::pipe2(pipes.err, O_CLOEXEC) != 0 ||
      (pipes.cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
      (pipes.stdinClosed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
      (pipes.watchWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    int e = errno;
    pipes.closeAll();
    return tl::unexpected(LaunchError{e, "cannot create pipes: " + errnoText(e)});
  }
  ::fcntl(pipes.in[1], F_SETFL, ::fcntl(pipes.in[1], F_GETFL) | O_NONBLOCK);

  auto child = std::make_shared<LinuxChildProcess>(pipes.in[1], pipes.cancel, pipes.stdinClosed,
                                                   pipes.watchWake);
  // Owned by the child object now.
  pipes.in[1] = pipes.cancel = pipes.stdinClosed = pipes.watchWake = -1;

  auto record = std::make_unique<Record>();
  Record* rec = record.get();
  rec->child = child;
  std::promise<tl::expected<pid_t, LaunchError>> spawned;
  auto spawnedResult = spawned.get_future();

  auto waiterMain = [rec, child, pipes, options = std::move(options),
                     spawned = std::move(spawned)]() mutable {
    blockAllSignalsOnThisThread();
    auto pid = spawnChild(options, pipes);
    // Child ends belong to the child now (or to nobody on failure).
    for (int fd : {pipes.in[0], pipes.out[1], pipes.err[1]}) ::close(fd);
    if (!pid) {
      ::close(pipes.out[0]);
      ::close(pipes.err[0]);
      child->markWatcherDone();
      child->closeAfterExit();
      spawned.set_value(tl::unexpected(pid.error()));
      rec->finished.store(true);
      return;
    }
    child->pid_ = *pid;
    std::thread outReader, errReader, stdinWatcher;
    int readers = 0;
    try {
      outReader = std::thread(
          [child, fd = pipes.out[0], to = options.onStdout] { child->readPipe(fd, to); });
      ++readers;
      errReader = std::thread(
          [child, fd = pipes.err[0], to = options.onStderr] { child->readPipe(fd, to); });
      ++readers;
      stdinWatcher = std::thread([child] { child->watchStdin(); });
    } catch (const std::system_error&) {
      // Without its readers the child could block on a full pipe; end it.
      if (readers == 0) ::close(pipes.out[0]);
      if (readers < 2) ::close(pipes.err[0]);
      if (readers < 2) child->sendSignal(ProcessSignal::kill);
    }
    if (!stdinWatcher.joinable()) child->markWatcherDone();
    spawned.set_value(*pid);

    Termination how = child->waitForExit();
    child->waitForReaders(readers, options.outputDrainLimit);
    child->cancelWaits();
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
    if (stdinWatcher.joinable()) stdinWatcher.join();
    child->closeAfterExit();
    if (options.onTermination) options.onTermination(how);
    rec->finished.store(true);
  };

  try {
    rec->waiter = std::thread(std::move(waiterMain));
  } catch (const std::system_error& e) {
    pipes.closeAll();
    return tl::unexpected(LaunchError{e.code().value(), std::string("cannot start: ") + e.what()});
  }
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  auto result = spawnedResult.get();
  if (!result) return tl::unexpected(result.error());
  return std::shared_ptr<ChildProcess>(child);
}

Environment LinuxProcessLauncher::inheritedEnvironment() const {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace quibex
