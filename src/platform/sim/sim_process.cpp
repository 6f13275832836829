#include "platform/sim/sim_process.h"

#include <algorithm>

namespace quibex {

SimChildProcess::SimChildProcess(LaunchOptions options, int pid)
    : options_(std::move(options)), pid_(pid) {}

bool SimChildProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

tl::expected<void, std::string> SimChildProcess::writeStdin(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (stdinClosed_) return tl::unexpected(std::string("standard input is closed"));
  if (!running_) return tl::unexpected(std::string("Broken pipe"));
  stdin_.append(bytes);
  return {};
}

tl::expected<std::size_t, std::string> SimChildProcess::writeStdinNow(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (stdinClosed_) return tl::unexpected(std::string("standard input is closed"));
  if (!running_) return tl::unexpected(std::string("Broken pipe"));
  std::size_t n = stdinRoom_ ? std::min(*stdinRoom_, bytes.size()) : bytes.size();
  stdin_.append(bytes.substr(0, n));
  if (stdinRoom_) *stdinRoom_ -= n;
  return n;
}

void SimChildProcess::whenStdinWritable(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (running_ && !stdinClosed_) {
      stdinReady_ = std::move(ready);
      return;
    }
  }
  ready();
}

void SimChildProcess::setStdinRoom(std::optional<std::size_t> bytes) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    stdinRoom_ = bytes;
    if (!bytes || *bytes > 0) ready.swap(stdinReady_);
  }
  if (ready) ready();
}

bool SimChildProcess::waitsForStdinRoom() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(stdinReady_);
}

void SimChildProcess::closeStdin() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    stdinClosed_ = true;
    ready.swap(stdinReady_);
  }
  if (ready) ready();
}

bool SimChildProcess::sendSignal(ProcessSignal signal) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  signals_.push_back(signal);
  return true;
}

void SimChildProcess::detachOutput() {
  std::lock_guard lock(mutex_);
  detached_ = true;
}

bool SimChildProcess::feedStdout(std::string_view chunk) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || detached_ || chunk.empty()) return false;
  }
  if (options_.onStdout) options_.onStdout(chunk);
  return true;
}

bool SimChildProcess::feedStderr(std::string_view chunk) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || detached_ || chunk.empty()) return false;
  }
  if (options_.onStderr) options_.onStderr(chunk);
  return true;
}

void SimChildProcess::terminate(Termination how) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    stdinClosed_ = true;
  }
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(stdinReady_);
  }
  if (ready) ready();
  if (options_.onTermination) options_.onTermination(how);
}

std::string SimChildProcess::stdinWritten() const {
  std::lock_guard lock(mutex_);
  return stdin_;
}

bool SimChildProcess::stdinClosed() const {
  std::lock_guard lock(mutex_);
  return stdinClosed_;
}

std::vector<ProcessSignal> SimChildProcess::signalsSent() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

bool SimChildProcess::outputDetached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

tl::expected<std::shared_ptr<ChildProcess>, LaunchError> SimProcessLauncher::launch(
    LaunchOptions options) {
  attempts.push_back(options);
  if (failNextLaunch) {
    LaunchError e = *failNextLaunch;
    failNextLaunch.reset();
    launches.push_back(nullptr);
    return tl::unexpected(std::move(e));
  }
  auto child = std::make_shared<SimChildProcess>(std::move(options), nextPid_++);
  launches.push_back(child);
  return std::shared_ptr<ChildProcess>(child);
}

std::shared_ptr<SimChildProcess> SimProcessLauncher::last() const {
  for (auto it = launches.rbegin(); it != launches.rend(); ++it) {
    if (*it) return *it;
  }
  return nullptr;
}

}  // namespace quibex
