// ServerManager: the single owner of the Node.js sidecar process. It finds Node.js and the
// bundles, asks the update overlay what to run, launches the sidecar with its environment,
// turns its output into events (SidecarOutput), writes commands to its standard input,
// reacts to events, publishes its state and stops it. It never restarts the sidecar: the
// shell's restart policy learns of every exit through a `stopped` event.
// Created once by the composition root and used on the main loop only, except
// `sendCommand` and its senders, which any thread may call and which never wait for the
// sidecar (each launch has a StdinWriter). Everything that outlives a call holds the
// manager weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/environment.h"
#include "base/iso8601.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/observers.h"
#include "base/uuid.h"
#include "base/weak_guard.h"
#include "overlay/durable.h"
#include "overlay/sidecar_overlay.h"
#include "platform/activity.h"
#include "platform/node_discovery.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "sidecar/host_facts.h"
#include "sidecar/ipc_command.h"
#include "sidecar/server_event.h"
#include "sidecar/sidecar_output.h"
#include "sidecar/status_records.h"
#include "sidecar/stdin_writer.h"

namespace quibex {

struct TerminationLatch;

/// Where things are and what may be overridden; every field comes from the composition
/// root (environment variables and command-line options) so tests point it anywhere.
struct ServerManagerConfig {
  std::string platform{SidecarOverlay::hostPlatform};
  /// The packaged resources folder (share/quibex); absent when unknown.
  std::optional<std::filesystem::path> resourcesDir;
  /// The user's application-support folder ($XDG_DATA_HOME); the default data directory
  /// is this + "quibex/relay-data".
  std::filesystem::path applicationSupportDir;
  std::optional<std::string> overrideNodePath;
  std::optional<std::string> overrideServerBundlePath;
  std::optional<std::string> overrideAgentBundlePath;
  std::optional<std::string> overrideHelpersDir;
  std::optional<std::string> overrideUIDistPath;
  std::optional<std::string> overrideDataDir;
  /// Identifier of the current time zone ("Europe/Berlin"), passed as TZ.
  std::string timeZone = "UTC";
  /// What the platform says about the running system (kernel release, web view version).
  SidecarOverlay::RuntimeFacts runtimeFacts;
  /// The application's information dictionary, for the usage-description keys; none here.
  std::optional<Json> infoDictionary;
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds watchdogKillDelay{std::chrono::seconds(5)};
  std::chrono::milliseconds forceStopDelay{std::chrono::seconds(8)};
};

/// Platform hooks the manager needs besides processes.
struct ServerManagerServices {
  MainLoop& loop;
  Logger& logger;
  ProcessLauncher& launcher;
  UserNotifier& notifier;
  OverlayWriter& overlayWriter;
  EnvLookup env;
  PathExists exists;
  std::function<SystemTime()> wallClock;
  /// Where "print" lines go (standard output in the product).
  std::function<void(const std::string&)> print;
  /// The launch decision; empty means the overlay's own `resolve` (tests replace it).
  std::function<SidecarOverlay::Decision(const SidecarOverlay::ResolveInputs&)> resolve = {};
  /// Held while the sidecar runs so the system does not idle to sleep under its clients;
  /// none means bookkeeping only.
  ActivityAssertions* activity = nullptr;
};

/// Sidecar-initiated shutdown and the published state the shell observes.
struct ServerManagerState {
  bool isRunning = false;
  std::optional<ServerStatus> status;
  std::optional<SyncStatus> syncStatus;
  std::optional<std::string> lastError;
  std::optional<std::string> relaySessionSecret;
};

/// Kills an overlay sidecar that never reports READY. Runs its time-out on the main loop.
class SidecarReadyWatchdog {
 public:
  SidecarReadyWatchdog(MainLoop& loop, std::chrono::milliseconds timeout)
      : loop_(loop), timeout_(timeout) {}
  /// Cancels any pending time-out, then schedules `onTimeout` after the time-out.
  void arm(Task onTimeout);
  void disarm();
  /// True from `arm` until the next `disarm` or `arm`, also after the time-out fired.
  bool isArmed() const { return armed_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  MainLoop& loop_;
  std::chrono::milliseconds timeout_;
  TimerHandle work_;
  bool armed_ = false;
};

class ServerManager {
 public:
  ServerManager(ServerManagerConfig config, ServerManagerServices services);
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // ---- derived values ----
  std::filesystem::path dataDir() const;
  std::filesystem::path resolvedDataDir() const { return dataDir(); }
  std::optional<std::filesystem::path> serverBundlePath() const;
  std::optional<std::filesystem::path> agentBundlePath() const;
  std::optional<std::filesystem::path> uiDistPath() const;
  std::optional<std::filesystem::path> helpersDir() const;
  std::optional<std::filesystem::path> modelsDir() const;
  /// Resolved on first use and kept.
  const std::string& nodePath();
  std::int64_t port() const { return ports_.port; }
  std::int64_t httpsPort() const { return ports_.httpsPort; }
  bool isPreventingAppNap() const { return appNapActive_; }
  const std::string& platform() const { return config_.platform; }

  // ---- host facts ----
  void setShellSurface(ShellSurface surface) { shellSurface_ = std::move(surface); }
  const ShellSurface& shellSurface() const { return shellSurface_; }
  /// The host facts for the current bridge surface (hostFactsOf).
  HostFacts hostFacts() const;
  /// The disclosure list, recomputed on every call.
  std::vector<std::string> hostCapabilities() const;
  /// Computed on first use and kept for the life of the manager.
  const std::map<std::string, std::string>& hostRuntimeVersions();
  std::string capabilitiesScript();

  // ---- lifecycle ----
  /// Launches the sidecar (does nothing when it already runs).
  [[nodiscard]] tl::expected<void, ServerManagerError> start();
  /// Asks the sidecar to stop; SIGTERM follows if it still runs after the force delay.
  /// Returns at once.
  void stop();

  // ---- commands (any thread) ----
  void requestStatus();
  void requestSyncStatus();
  void notifySystemWake();
  void notifySafariProcessState(bool running);
  void listMcpServers();
  void stopAllMcpServers();
  void sendIpcCommand(const IpcCommand& command);

  // ---- events ----
  /// The consumer of every event, after the manager's own handling; main loop.
  std::function<void(const ServerEvent&)> onEvent;
  /// After every assignment of a published field; main loop.
  Observers<> onStateChanged;

  const ServerManagerState& state() const { return state_; }
  std::shared_ptr<ChildProcess> serverProcess() const { return serverProcess_; }
  /// True while a launched process's termination has not been handled on the main loop.
  bool hasUnfinishedLaunches() const { return !launches_.empty(); }
  const SidecarReadyWatchdog& readyWatchdog() const { return readyWatchdog_; }

  /// The manager's own reaction to one event (exposed for the output pipeline and tests).
  void handleEvent(const ServerEvent& event);

 private:
  struct Launch {
    std::int64_t epoch = 0;
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<StdinWriter> stdinWriter;
    std::shared_ptr<SidecarOutput> output;
    std::shared_ptr<TerminationLatch> latch;
  };

  void sendCommand(const IpcCommand& command);
  void deliver(const ServerEvent& event);
  void beginAppNapPrevention();
  void endAppNapPrevention();
  void publish(const std::function<void(ServerManagerState&)>& change);
  void handleTermination(std::int64_t epoch, Termination how);
  void onWatchdogTimeout(std::weak_ptr<ChildProcess> process, std::int64_t epoch,
                         SidecarOverlay::Spawn spawn);
  Environment buildEnvironment(bool overlayLaunch, const std::filesystem::path& bundlePath);
  void presentNotification(const NotifyUserEvent& event);
  void app(const std::string& line) { services_.logger.app(line); }

  const ServerManagerConfig config_;
  ServerManagerServices services_;
  const ConfiguredPorts ports_;
  ServerManagerState state_;
  std::mutex processMutex_;  // guards serverProcess_ and stdinWriter_ for other threads
  std::shared_ptr<ChildProcess> serverProcess_;
  std::shared_ptr<StdinWriter> stdinWriter_;
  // Launches whose termination has not reached the main loop yet, by epoch. Their output
  // pipelines live here, so they are only ever destroyed on the main loop.
  std::map<std::int64_t, Launch> launches_;
  std::int64_t processEpoch_ = 0;
  bool appNapActive_ = false;
  ActivityAssertions::Token activityToken_ = 0;
  ShellSurface shellSurface_;
  std::optional<std::map<std::string, std::string>> runtimeVersions_;
  SidecarReadyWatchdog readyWatchdog_;
  std::optional<std::string> spawnedOverlayPublishId_;
  std::optional<std::string> nodePath_;
  WeakFactory<ServerManager> weakFactory_{this};  // last member
};

}  // namespace quibex
