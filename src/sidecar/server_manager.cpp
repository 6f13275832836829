#include "sidecar/server_manager.h"

#include <condition_variable>
#include <sstream>

#include "sidecar/host_facts.h"

namespace quibex {

namespace fs = std::filesystem;

// ---- SidecarReadyWatchdog ----

void SidecarReadyWatchdog::arm(Task onTimeout) {
  work_.cancel();
  work_ = loop_.postDelayed(timeout_, std::move(onTimeout));
  armed_ = true;
}

void SidecarReadyWatchdog::disarm() {
  work_.cancel();
  work_ = TimerHandle();
  armed_ = false;
}

// ---- termination hand-off ----

// Lets the manager's destructor wait until a child's last callback has returned.
struct TerminationLatch {
  std::mutex mutex;
  std::condition_variable done;
  bool terminated = false;

  void signal() {
    std::lock_guard lock(mutex);
    terminated = true;
    done.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [&] { return terminated; });
  }
};

namespace {

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---- construction ----

ServerManager::ServerManager(ServerManagerConfig config, ServerManagerServices services)
    : config_(std::move(config)),
      services_(std::move(services)),
      ports_(ConfiguredPorts::fromEnvironment(services_.env)),
      readyWatchdog_(services_.loop, config_.readyTimeout) {
  std::error_code ec;
  fs::create_directories(dataDir(), ec);
}

ServerManager::~ServerManager() {
  readyWatchdog_.disarm();
  // Children still running lose their host: stop their output, kill them and give their
  // readers a moment to finish. The output pipelines are shared with the reader callbacks,
  // so a late chunk never reaches freed memory either way.
  for (auto& [epoch, launch] : launches_) {
    launch.process->detachOutput();
    if (launch.process->isRunning()) launch.process->sendSignal(ProcessSignal::kill);
    launch.latch->waitFor(std::chrono::seconds(5));
  }
}

// ---- derived values ----

fs::path ServerManager::dataDir() const {
  if (config_.overrideDataDir) return *config_.overrideDataDir;
  if (auto v = services_.env("quibex_DATA_DIR"); v && !v->empty()) return *v;
  if (auto v = services_.env("QUIBEX_DATA_DIR"); v && !v->empty()) return *v;
  return config_.applicationSupportDir / "quibex" / "relay-data";
}

std::optional<fs::path> ServerManager::serverBundlePath() const {
  if (config_.overrideServerBundlePath) return fs::path(*config_.overrideServerBundlePath);
  if (!config_.resourcesDir) return std::nullopt;
  fs::path p = *config_.resourcesDir / "relay" / "server-bundle.cjs";
  if (services_.exists(p.string())) return p;
  return std::nullopt;
}

std::optional<fs::path> ServerManager::agentBundlePath() const {
  if (config_.overrideAgentBundlePath) return fs::path(*config_.overrideAgentBundlePath);
  if (!config_.resourcesDir) return std::nullopt;
  fs::path p = *config_.resourcesDir / "relay" / "agent-bundle.cjs";
  if (services_.exists(p.string())) return p;
  return std::nullopt;
}

std::optional<fs::path> ServerManager::uiDistPath() const {
  if (config_.overrideUIDistPath) return fs::path(*config_.overrideUIDistPath);
  if (!config_.resourcesDir) return std::nullopt;
  return *config_.resourcesDir / "ui-dist";
}

std::optional<fs::path> ServerManager::helpersDir() const {
  if (config_.overrideHelpersDir) return fs::path(*config_.overrideHelpersDir);
  if (!config_.resourcesDir) return std::nullopt;
  return *config_.resourcesDir / "helpers";
}

std::optional<fs::path> ServerManager::modelsDir() const {
  if (!config_.resourcesDir) return std::nullopt;
  return *config_.resourcesDir / "models";
}

const std::string& ServerManager::nodePath() {
  if (!nodePath_) {
    NodeDiscovery found = discoverNode(config_.overrideNodePath, config_.resourcesDir,
                                       services_.env, services_.exists);
    if (found.logLine) app(*found.logLine);
    nodePath_ = found.path;
  }
  return *nodePath_;
}

// ---- host facts ----

HostFacts ServerManager::hostFacts() const {
  const Json* info = config_.infoDictionary ? &*config_.infoDictionary : nullptr;
  return hostFactsOf(config_.platform, shellSurface_, info, config_.runtimeFacts);
}

std::vector<std::string> ServerManager::hostCapabilities() const {
  return hostFacts().capabilities;
}

const std::map<std::string, std::string>& ServerManager::hostRuntimeVersions() {
  if (!runtimeVersions_) runtimeVersions_ = hostFacts().runtimeVersions;
  return *runtimeVersions_;
}

std::string ServerManager::capabilitiesScript() {
  return capabilitiesScriptOf(config_.platform, hostCapabilities(), hostRuntimeVersions());
}

// ---- published state ----

void ServerManager::publish(const std::function<void(ServerManagerState&)>& change) {
  change(state_);
  onStateChanged.notify();
}

void ServerManager::beginAppNapPrevention() {
  // Linux does not throttle the host; what remains is keeping the system from idling to
  // sleep while the sidecar serves its clients.
  if (appNapActive_) return;
  appNapActive_ = true;
  if (services_.activity)
    activityToken_ =
        services_.activity->begin("quibex relay sidecar must service localhost WebSocket clients");
}

void ServerManager::endAppNapPrevention() {
  if (!appNapActive_) return;
  appNapActive_ = false;
  if (services_.activity && activityToken_ != 0) services_.activity->end(activityToken_);
  activityToken_ = 0;
}

// ---- environment ----

Environment ServerManager::buildEnvironment(bool overlayLaunch, const fs::path& bundlePath) {
  Environment env = services_.launcher.inheritedEnvironment();
  fs::path bundleDir = bundlePath.parent_path();
  env["quibex_DATA_DIR"] = dataDir().string();
  env["PORT"] = std::to_string(ports_.port);
  env["HTTPS_PORT"] = std::to_string(ports_.httpsPort);
  env["TZ"] = config_.timeZone;
  env["NODE_PATH"] = (bundleDir / "node_modules").string();
  app("[ServerManager] NODE_PATH: " + env["NODE_PATH"]);
  fs::path uvDir = bundleDir.parent_path() / "uv" / "bin";
  if (services_.exists(uvDir.string())) {
    auto inherited = env.find("PATH");
    if (inherited != env.end() && !inherited->second.empty())
      env["PATH"] = uvDir.string() + ":" + inherited->second;
    else
      env["PATH"] = uvDir.string();
    app("[ServerManager] PATH prepended with bundled uv: " + uvDir.string());
  } else {
    app("[ServerManager] No bundled uv at " + uvDir.string() + " \u2014 relying on user PATH");
  }
  if (auto helpers = helpersDir()) env["quibex_HELPERS_DIR"] = helpers->string();
  env["quibex_RESOURCES_DIR"] = bundleDir.parent_path().string();
  app("[ServerManager] quibex_RESOURCES_DIR: " + env["quibex_RESOURCES_DIR"]);
  if (overlayLaunch) {
    env.erase("quibex_AGENT_BUNDLE");
  } else if (auto agent = agentBundlePath()) {
    env["quibex_AGENT_BUNDLE"] = agent->string();
  }
  if (auto ui = uiDistPath()) env["quibex_UI_DIST"] = ui->string();
  if (auto models = modelsDir()) env["quibex_MODELS_DIR"] = models->string();
  env["quibex_HOST_OS"] = config_.platform;
  for (auto& [k, v] :
       SidecarOverlay::hostEnvironment(config_.platform, hostCapabilities(), hostRuntimeVersions()))
    env[k] = v;
  return env;
}

// ---- start ----

tl::expected<void, ServerManagerError> ServerManager::start() {
  app("[ServerManager] start() called");
  if (state_.isRunning) {
    app("[ServerManager] Server already running");
    return {};
  }
  app("[ServerManager] Looking for server bundle...");
  app("[ServerManager] Bundle.main.resourcePath: " +
      (config_.resourcesDir ? config_.resourcesDir->string() : std::string("nil")));
  auto bundle = serverBundlePath();
  if (!bundle) {
    app("[ServerManager] ERROR: Bundle not found!");
    return tl::unexpected(ServerManagerError::bundleNotFound("server-bundle.cjs"));
  }
  const std::string node = nodePath();
  app("[ServerManager] Found bundle at: " + bundle->string());
  app("[ServerManager] Checking node at: " + node);
  if (!services_.exists(node)) {
    app("[ServerManager] ERROR: Node not found at " + node);
    return tl::unexpected(ServerManagerError::nodeNotFound(node));
  }
  app("[ServerManager] Starting server...");
  app("[ServerManager] Bundle: " + bundle->string());
  app("[ServerManager] Node: " + node);
  app("[ServerManager] Data dir: " + dataDir().string());

  SidecarOverlay::ResolveInputs inputs;
  inputs.dataDir = dataDir();
  if (auto ui = uiDistPath()) inputs.buildInfoPath = *ui / "build-info.json";
  inputs.nativeList = hostCapabilities();
  inputs.runtimeVersions = hostRuntimeVersions();
  inputs.now = services_.wallClock();
  inputs.platform = config_.platform;
  SidecarOverlay::Decision decision =
      services_.resolve
          ? services_.resolve(inputs)
          : SidecarOverlay::resolve(inputs, services_.logger, services_.overlayWriter);

  LaunchOptions options;
  options.executable = node;
  if (decision.overlay) {
    const auto& spawn = *decision.overlay;
    app("[ServerManager] Spawning sidecar from OTA overlay " + spawn.publishId + ": node " +
        joined(spawn.nodeArgs, " ") + " " + spawn.entryPath.string());
    spawnedOverlayPublishId_ = spawn.publishId;
    options.arguments = spawn.nodeArgs;
    options.arguments.push_back(spawn.entryPath.string());
    options.workingDirectory = spawn.relayDir.string();
  } else {
    app("[ServerManager] Spawning packaged sidecar (" + decision.reason + ")");
    spawnedOverlayPublishId_.reset();
    options.arguments = {bundle->string()};
    options.workingDirectory = bundle->parent_path().string();
  }
  app("[ServerManager] Working directory: " + options.workingDirectory);
  options.environment = buildEnvironment(decision.isOverlay(), *bundle);

  // A fresh pair of line buffers per launch: a tail left by an earlier process never
  // joins the new one's first line.
  auto output = std::make_shared<SidecarOutput>(
      services_.loop, services_.logger, ports_,
      weakFactory_.bind([](ServerManager& self, ServerEvent event) { self.deliver(event); }));
  options.onStdout = [output](std::string_view chunk) { output->handleServerOutput(chunk); };
  options.onStderr = [output](std::string_view chunk) { output->handleServerError(chunk); };

  const std::int64_t epoch = ++processEpoch_;
  auto latch = std::make_shared<TerminationLatch>();
  options.onTermination = [loop = &services_.loop, ref = weakFactory_.weakRef(), epoch,
                           latch](Termination how) {
    loop->post([ref, epoch, how] {
      if (ServerManager* self = ref.get()) self->handleTermination(epoch, how);
    });
    latch->signal();  // last: the manager's destructor may be waiting for it
  };

  app("[ServerManager] About to call process.run()...");
  auto launched = services_.launcher.launch(std::move(options));
  if (!launched) {
    app("[ServerManager] FAILED to run process: " + launched.error().description);
    return tl::unexpected(ServerManagerError::startFailed(launched.error().description));
  }
  std::shared_ptr<ChildProcess> process = *launched;
  auto writer = StdinWriter::create(process, services_.logger);
  {
    std::lock_guard lock(processMutex_);
    serverProcess_ = process;
    stdinWriter_ = writer;
  }
  launches_[epoch] = Launch{epoch, process, writer, output, latch};
  services_.loop.post(weakFactory_.bind([](ServerManager& self) {
    self.publish([](ServerManagerState& s) { s.isRunning = true; });
  }));
  if (decision.overlay) {
    std::weak_ptr<ChildProcess> weakProcess = process;
    readyWatchdog_.arm(
        [ref = weakFactory_.weakRef(), weakProcess, epoch, spawn = *decision.overlay] {
          if (ServerManager* self = ref.get()) self->onWatchdogTimeout(weakProcess, epoch, spawn);
        });
  } else {
    readyWatchdog_.disarm();
  }
  beginAppNapPrevention();
  app("[ServerManager] Server process started with PID " + std::to_string(process->pid()));
  app(std::string("[ServerManager] Process isRunning: ") +
      (process->isRunning() ? "true" : "false"));
  app("[ServerManager] start() completed");
  return {};
}

void ServerManager::onWatchdogTimeout(std::weak_ptr<ChildProcess> weakProcess, std::int64_t epoch,
                                      SidecarOverlay::Spawn spawn) {
  auto process = weakProcess.lock();
  if (!process || epoch != processEpoch_ || !process->isRunning()) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readyWatchdog_.timeout()).count();
  app("[ServerManager] Sidecar overlay " + spawn.publishId + " sent no READY within " +
      std::to_string(seconds) + " s; killing it (its boot attempt stays counted)");
  process->sendSignal(ProcessSignal::terminate);
  services_.loop.postDelayed(config_.watchdogKillDelay, [weakProcess] {
    if (auto p = weakProcess.lock(); p && p->isRunning()) p->sendSignal(ProcessSignal::kill);
  });
}

void ServerManager::handleTermination(std::int64_t epoch, Termination how) {
  // The launch's readers have delivered their last chunk: its output pipeline can go.
  auto it = launches_.find(epoch);
  if (it != launches_.end()) {
    it->second.process->detachOutput();
    launches_.erase(it);
  }
  if (epoch != processEpoch_) {
    app("[ServerManager] Ignoring stale termination (epoch " + std::to_string(epoch) +
        " != " + std::to_string(processEpoch_) + ")");
    return;
  }
  readyWatchdog_.disarm();
  publish([](ServerManagerState& s) { s.isRunning = false; });
  endAppNapPrevention();
  app("[ServerManager] Server process terminated with code " + std::to_string(how.status) +
      ", reason: " + std::to_string(static_cast<int>(how.reason)));
  if (onEvent) onEvent(ServerEvent{StoppedEvent{how.status}});
}

// ---- stop ----

void ServerManager::stop() {
  app("[ServerManager] stop() called");
  readyWatchdog_.disarm();
  endAppNapPrevention();
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard lock(processMutex_);
    process = serverProcess_;
  }
  if (process && process->isRunning()) {
    app("[ServerManager] Stopping server...");
    stopAllMcpServers();
    sendCommand(IpcCommand::stop());
    services_.loop.post(weakFactory_.bind([](ServerManager& self) {
      self.publish([](ServerManagerState& s) { s.isRunning = false; });
    }));
    std::weak_ptr<ChildProcess> weakProcess = process;
    services_.loop.postDelayed(config_.forceStopDelay, [ref = weakFactory_.weakRef(), weakProcess] {
      auto p = weakProcess.lock();
      if (p) {
        p->detachOutput();
        if (p->isRunning()) {
          if (ServerManager* self = ref.get())
            self->app("[ServerManager] Force terminating server...");
          p->sendSignal(ProcessSignal::terminate);
        }
      }
      ServerManager* self = ref.get();
      if (!self) return;
      if (p && self->serverProcess_ == p) {
        std::lock_guard lock(self->processMutex_);
        self->serverProcess_.reset();
        self->stdinWriter_.reset();
      }
      self->app("[ServerManager] Cleanup complete");
    });
    return;
  }
  app("[ServerManager] Server not running, clearing state");
  services_.loop.post(weakFactory_.bind([](ServerManager& self) {
    self.publish([](ServerManagerState& s) { s.isRunning = false; });
  }));
  if (process) process->detachOutput();
  std::lock_guard lock(processMutex_);
  serverProcess_.reset();
  stdinWriter_.reset();
}

// ---- commands ----

void ServerManager::requestStatus() { sendCommand(IpcCommand::getStatus()); }
void ServerManager::requestSyncStatus() { sendCommand(IpcCommand::getSyncStatus()); }
void ServerManager::notifySystemWake() { sendCommand(IpcCommand::systemWake()); }
void ServerManager::notifySafariProcessState(bool running) {
  sendCommand(IpcCommand::safariHostState(running));
}
void ServerManager::listMcpServers() { sendCommand(IpcCommand::listMcpServers()); }
void ServerManager::stopAllMcpServers() { sendCommand(IpcCommand::stopAllMcpServers()); }
void ServerManager::sendIpcCommand(const IpcCommand& command) { sendCommand(command); }

void ServerManager::sendCommand(const IpcCommand& command) {
  std::shared_ptr<ChildProcess> process;
  std::shared_ptr<StdinWriter> writer;
  {
    std::lock_guard lock(processMutex_);
    process = serverProcess_;
    writer = stdinWriter_;
  }
  if (!process || !writer || !process->isRunning()) {
    app("[ServerManager] Cannot send command - process not running or stdin unavailable");
    return;
  }
  // Queued and written as the pipe takes it: a sidecar that stops reading never holds up
  // the caller (the main loop, mostly).
  writer->send(command);
}

// ---- events ----

void ServerManager::deliver(const ServerEvent& event) {
  handleEvent(event);
  if (onEvent) onEvent(event);
}

void ServerManager::handleEvent(const ServerEvent& event) {
  if (auto* ready = std::get_if<ReadyEvent>(&event)) {
    readyWatchdog_.disarm();
    publish([&](ServerManagerState& s) { s.relaySessionSecret = ready->relaySessionSecret; });
    services_.print("[ServerManager] Server ready on port " + std::to_string(ready->port) +
                    " (HTTPS: " + std::to_string(ready->httpsPort) +
                    "), secret: " + (ready->relaySessionSecret ? "present" : "missing"));
    if (spawnedOverlayPublishId_)
      SidecarOverlay::recordHealthy(dataDir(), *spawnedOverlayPublishId_, services_.logger,
                                    services_.overlayWriter);
  } else if (auto* status = std::get_if<StatusEvent>(&event)) {
    publish([&](ServerManagerState& s) { s.status = status->status; });
  } else if (auto* sync = std::get_if<SyncStatusEvent>(&event)) {
    publish([&](ServerManagerState& s) { s.syncStatus = sync->syncStatus; });
  } else if (std::holds_alternative<StoppedEvent>(event)) {
    publish([](ServerManagerState& s) { s.isRunning = false; });
  } else if (auto* notify = std::get_if<NotifyUserEvent>(&event)) {
    presentNotification(*notify);
  } else if (auto* error = std::get_if<ErrorEvent>(&event)) {
    publish([&](ServerManagerState& s) { s.lastError = error->message; });
    services_.print("[ServerManager] Server error: " + error->message);
  }
}

void ServerManager::presentNotification(const NotifyUserEvent& event) {
  UserNotification n;
  n.identifier = newUuidString();
  n.title = event.title;
  n.body = event.body;
  n.threadId = event.threadId;
  // The outcome arrives on the notifier's thread; `print` is safe there.
  services_.notifier.present(std::move(n), [print = services_.print](NotificationResult result) {
    if (result) return;
    switch (result.error().kind) {
      case NotificationError::Kind::authorizationError:
        print("[ServerManager] Notification authorization error: " + result.error().description);
        break;
      case NotificationError::Kind::authorizationDenied:
        print("[ServerManager] Notification not presented \u2014 authorization denied");
        break;
      case NotificationError::Kind::submitFailed:
        print("[ServerManager] Failed to present notification: " + result.error().description);
        break;
    }
  });
}

}  // namespace quibex
