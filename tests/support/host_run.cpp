#include "host_run.h"

#include "base/durable_file.h"
#include "wait_for.h"

namespace quibex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

HostRun::HostRun(const std::string& prefix, std::optional<Environment> base) : home_(prefix) {
  for (const char* d : {"home", "data", "config", "state", "cache", "runtime", "logs", "relay"})
    fs::create_directories(root() / d);
  fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  env_ = base ? std::move(*base) : launcher_.inheritedEnvironment();
  env_["HOME"] = (root() / "home").string();
  env_["XDG_DATA_HOME"] = (root() / "data").string();
  env_["XDG_CONFIG_HOME"] = (root() / "config").string();
  env_["XDG_STATE_HOME"] = (root() / "state").string();
  env_["XDG_CACHE_HOME"] = (root() / "cache").string();
  env_["QUIBEX_LOG_DIR"] = (root() / "logs").string();
  env_["QUIBEX_DATA_DIR"] = (root() / "relay").string();
  env_["QUIBEX_RESOURCES_DIR"] = QUIBEX_STAGED_RESOURCES;
  env_["QUIBEX_NODE_PATH"] = NODE_EXECUTABLE;
  env_["QUIBEX_RELAY_PORT"] = "0";
  env_["QUIBEX_RELAY_HTTPS_PORT"] = "0";
  env_["QUIBEX_SIDECAR_POLL_INTERVAL_MS"] = "0";
  // The runtime folder is the home's own, as a session gives each user one. A compositor's
  // socket is reached there under its bare name, the way WebKit's sandbox looks for it.
  if (auto wayland = env_.find("WAYLAND_DISPLAY"); wayland != env_.end()) {
    fs::path socket(wayland->second);
    if (socket.is_relative() && env_.count("XDG_RUNTIME_DIR"))
      socket = fs::path(env_["XDG_RUNTIME_DIR"]) / socket;
    std::error_code ec;
    fs::path target = fs::canonical(socket, ec);
    if (!ec) {
      fs::create_symlink(target, root() / "runtime" / socket.filename(), ec);
      wayland->second = socket.filename().string();
    }
  }
  env_["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
}

void HostRun::useDesktopSanitizerOptions() {
  env_["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0";
  env_["LSAN_OPTIONS"] = "suppressions=" QUIBEX_SOURCE_DIR "/tests/desktop/lsan.supp";
  env_["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:suppressions=" QUIBEX_SOURCE_DIR
                          "/tests/desktop/ubsan.supp";
}

HostRun::~HostRun() {
  if (running()) {
    child_->sendSignal(ProcessSignal::kill);
    waitFor([&] { return termination().has_value(); }, 5s);
  }
  child_.reset();
}

bool HostRun::start(std::vector<std::string> args) {
  {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
    termination_.reset();
  }
  LaunchOptions o;
  o.executable = QUIBEX_BINARY;
  o.arguments = std::move(args);
  o.environment = env_;
  o.onStdout = [this](std::string_view c) {
    std::lock_guard lock(mutex_);
    out_.append(c);
  };
  o.onStderr = [this](std::string_view c) {
    std::lock_guard lock(mutex_);
    err_.append(c);
  };
  o.onTermination = [this](Termination t) {
    std::lock_guard lock(mutex_);
    termination_ = t;
  };
  auto launched = launcher_.launch(std::move(o));
  if (!launched) {
    std::lock_guard lock(mutex_);
    err_ = "cannot start " + std::string(QUIBEX_BINARY) + ": " + launched.error().description;
    return false;
  }
  child_ = *launched;
  return true;
}

HostRun::CommandResult HostRun::command(std::vector<std::string> args,
                                        std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::string output;
    std::optional<Termination> ended;
  };
  auto shared = std::make_shared<Shared>();
  LaunchOptions o;
  o.executable = QUIBEX_BINARY;
  o.arguments = std::move(args);
  o.environment = env_;
  auto append = [shared](std::string_view c) {
    std::lock_guard lock(shared->mutex);
    shared->output.append(c);
  };
  o.onStdout = append;
  o.onStderr = append;
  o.onTermination = [shared](Termination t) {
    std::lock_guard lock(shared->mutex);
    shared->ended = t;
  };
  CommandResult result;
  auto launched = launcher_.launch(std::move(o));
  if (!launched) {
    result.output = launched.error().description;
    return result;
  }
  bool ended = waitFor(
      [&] {
        std::lock_guard lock(shared->mutex);
        return shared->ended.has_value();
      },
      limit);
  if (!ended) (*launched)->sendSignal(ProcessSignal::kill);
  std::lock_guard lock(shared->mutex);
  result.output = shared->output;
  if (ended && shared->ended->reason == TerminationReason::exit)
    result.status = shared->ended->status;
  return result;
}

std::optional<Termination> HostRun::termination() {
  std::lock_guard lock(mutex_);
  return termination_;
}

std::optional<Termination> HostRun::waitForExit(std::chrono::milliseconds limit) {
  waitFor([&] { return termination().has_value(); }, limit);
  return termination();
}

std::optional<Termination> HostRun::stop(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  if (!termination()) child_->sendSignal(ProcessSignal::terminate);
  auto ended = waitForExit(limit);
  if (!ended) child_->sendSignal(ProcessSignal::kill);
  return ended;
}

std::string HostRun::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string HostRun::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string HostRun::appLog() const { return readFile(root() / "logs/app.log").value_or(""); }

std::string HostRun::relayLog() const { return readFile(root() / "logs/relay.log").value_or(""); }

bool HostRun::appLogHas(const std::string& text, std::chrono::milliseconds limit) {
  return waitFor([&] { return appLog().find(text) != std::string::npos; }, limit);
}

std::string HostRun::diagnostics() {
  std::string text = "--- host standard error\n" + tail(err(), 12000);
  text += "\n--- app.log\n" + tail(appLog(), 6000);
  text += "\n--- relay.log\n" + tail(relayLog(), 4000);
  if (auto t = termination())
    text += "\n--- host ended: " +
            std::string(t->reason == TerminationReason::exit ? "exit " : "signal ") +
            std::to_string(t->status);
  return text + "\n";
}

}  // namespace quibex::test
