// The single-instance guard on Linux. The running instance holds an exclusive flock on
// "<name>.lock" for its whole life (the kernel drops it when the process dies, so a crash
// leaves nothing stale) and listens on the Unix socket "<name>.sock" beside it; a socket
// file left by a crash is replaced. Both live in $XDG_RUNTIME_DIR, or in a private folder
// (mode 0700, owned by the user) under the temporary directory when that is unset. A
// hand-over is one JSON line, {"urls":[...]} or {"command":"panel.toggle"} (one of the
// known commands, nothing else), answered by "OK"; a command the instance does not take is
// answered by "REFUSED". Connections from other users are refused (SO_PEERCRED), and so is
// a line that is neither form. The listener is a background thread owned by this object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/single_instance.h"

namespace quibex {

/// The folder for the guard: `xdgRuntimeDir` when set, else `tempBase`/quibex-UID, created
/// with mode 0700 and refused when it is not a private directory of this user.
tl::expected<std::filesystem::path, SingleInstanceError> instanceRuntimeDirectory(
    const std::optional<std::filesystem::path>& xdgRuntimeDir,
    const std::filesystem::path& tempBase);

class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(std::filesystem::path directory, std::string name = "quibex");
  ~LinuxSingleInstance() override;
  LinuxSingleInstance(const LinuxSingleInstance&) = delete;
  LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

  tl::expected<Outcome, SingleInstanceError> claimOrHandOver(const std::vector<std::string>& urls,
                                                             HandOverReceiver receiver) override;
  tl::expected<void, SingleInstanceError> handOver(const std::vector<std::string>& urls) override;
  void setCommandReceiver(CommandReceiver receiver) override {
    commandReceiver_ = std::move(receiver);
  }
  tl::expected<void, SingleInstanceError> sendCommand(InstanceCommand command) override;
  std::optional<Incumbent> incumbent() const override { return incumbent_; }

  std::filesystem::path socketPath() const;

 private:
  struct Listener;
  std::filesystem::path directory_;
  std::string name_;
  tl::expected<void, SingleInstanceError> deliver(const std::string& line, const std::string& what);
  CommandReceiver commandReceiver_;
  std::unique_ptr<Listener> listener_;
  std::optional<Incumbent> incumbent_;
};

}  // namespace quibex
