// The Linux child-process facility: clone(CLONE_VM|CLONE_VFORK) + execve from a waiter
// thread per child, O_CLOEXEC pipes, one reader thread per output pipe and one watching
// standard input for room. Writing to a child that closed its standard input fails with
// EPIPE whatever the program does with SIGPIPE (the signal is held back for the write).
// Each child gets PR_SET_PDEATHSIG(SIGKILL) before exec and checks that its parent is
// still the host, so a host that is killed leaves no orphan. Created once by the composition root;
// its destructor kills children that still run and joins every thread. Never destroy it from one of
// its own callbacks.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace quibex {

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  LinuxProcessLauncher();
  ~LinuxProcessLauncher() override;
  LinuxProcessLauncher(const LinuxProcessLauncher&) = delete;
  LinuxProcessLauncher& operator=(const LinuxProcessLauncher&) = delete;

  tl::expected<std::shared_ptr<ChildProcess>, LaunchError> launch(LaunchOptions options) override;
  Environment inheritedEnvironment() const override;

  struct Record;

 private:
  void joinFinished();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Record>> records_;
};

}  // namespace quibex
