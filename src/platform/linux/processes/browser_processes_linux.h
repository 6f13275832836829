// BrowserProcesses from /proc: a process matches when its short command name (comm) or the
// base name of its first argument is one of the names, it belongs to this user and is not
// a zombie. The watch learns of every exec, rename and exit from the kernel's process
// events (netlink connector) where the system permits listening to them, and otherwise
// rescans /proc at a low rate. Its thread reports on the main loop; main loop only
// otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/main_loop.h"
#include "platform/browser_processes.h"

namespace quibex {

struct BrowserProcessWatchOptions {
  std::filesystem::path proc = "/proc";
  /// Rescan interval without process events.
  std::chrono::milliseconds scanInterval{2000};
  /// False: never try the netlink connector (tests of the rescan).
  bool allowProcessEvents = true;
};

/// The matching processes under `proc` owned by `uid`, ascending. Pure over the files.
std::vector<int> scanProcesses(const std::filesystem::path& proc,
                               const std::vector<std::string>& names, unsigned uid);

class LinuxBrowserProcesses final : public BrowserProcesses {
 public:
  explicit LinuxBrowserProcesses(MainLoop& loop, BrowserProcessWatchOptions options = {});
  ~LinuxBrowserProcesses() override;
  LinuxBrowserProcesses(const LinuxBrowserProcesses&) = delete;
  LinuxBrowserProcesses& operator=(const LinuxBrowserProcesses&) = delete;

  std::vector<int> find(const std::vector<std::string>& names) override;
  void watch(const std::vector<std::string>& names, std::function<void(bool)> onChange) override;

  /// "events" or "scan" once watching (empty before); for logs and tests.
  std::string watchMode() const;

  struct Shared;

 private:
  MainLoop& loop_;
  BrowserProcessWatchOptions options_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace quibex
