// The sidecar update overlay: where over-the-air bundles live in the data directory, the
// overlay state file, boot-attempt and liveness bookkeeping, the escape hatch back to the
// installed version, the host's description of itself to the sidecar, and `resolve`, the
// launch decision taken before every sidecar start.
// Stateless: every call re-reads the files it needs and writes through an OverlayWriter.
// Runs on the caller's thread (the server manager's start path, the READY handler, the
// shell at launch and from the menu); takes no locks. The state file is shared with the
// sidecar, which writes it too; each write replaces the file whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso8601.h"
#include "base/json.h"
#include "base/logger.h"
#include "overlay/admission.h"
#include "overlay/durable.h"

namespace quibex::SidecarOverlay {

namespace fs = std::filesystem;

inline constexpr std::string_view dirName = "sidecar-ota";
inline constexpr std::string_view hostPlatform = "linux";
inline constexpr std::string_view defaultSpawnEntry = "server-bundle.cjs";
inline constexpr std::int32_t exitCodeRestartFromOverlay = 75;
inline constexpr std::int64_t maxBootAttempts = 3;
inline constexpr std::chrono::seconds readyTimeout{120};
inline constexpr std::int64_t livenessBoots = 5;
inline constexpr std::chrono::seconds livenessWindow{86400};
inline constexpr std::string_view useInstalledReason = "user chose the installed version";
inline constexpr std::string_view useInstalledVersionArgument = "--use-installed-version";

// ---- layout and state ----

fs::path overlayDir(const fs::path& dataDir);
fs::path statePath(const fs::path& dataDir);
fs::path uiStatePath(const fs::path& dataDir);
fs::path quarantineLogPath(const fs::path& dataDir);

/// The state object; {"bad": []} when the file is missing, unreadable, not JSON or not an
/// object. Unknown keys are kept.
Json readState(const fs::path& dataDir);
/// Pretty-printed with sorted keys, followed by a line feed.
std::string serializeState(const Json& state);
/// The string entries of `bad`, in order.
std::vector<std::string> badList(const Json& state);
/// Condemns in memory: adds to `bad` once, clears a matching `current`, sets `lastBad`.
void markBad(Json& state, const std::string& publishId, const std::string& reason);

/// A publish id that can name a folder inside the overlay directory: not "." or "..",
/// no "/" and no NUL byte.
bool isSafePublishId(std::string_view publishId);

// ---- packaged files ----

struct PackagedStamps {
  std::string version;
  std::string buildDate;
  std::int64_t protocolVersion = 0;
  std::string migrationIdentity;
  std::string runtimeLockHash;
  bool operator==(const PackagedStamps&) const = default;
};
std::optional<PackagedStamps> readPackagedStamps(const fs::path& buildInfoPath);

// ---- escape hatch ----

bool wantsInstalledVersion(const std::vector<std::string>& arguments);
/// Labels of what was condemned ("sidecar ID", "ui VERSION (REVISION)"), possibly none.
std::vector<std::string> useInstalledVersion(const fs::path& dataDir, SystemTime now, Logger& log,
                                             OverlayWriter& writer);
/// Nullopt (and nothing done) when the switch is not among the arguments.
std::optional<std::vector<std::string>> useInstalledVersionAtLaunch(
    const std::vector<std::string>& arguments, const fs::path& dataDir, SystemTime now, Logger& log,
    OverlayWriter& writer);

// ---- host description ----

/// QUIBEX_HOST_PLATFORM, QUIBEX_HOST_CAPABILITIES, QUIBEX_HOST_VERSIONS.
std::map<std::string, std::string> hostEnvironment(
    std::string_view platform, const std::vector<std::string>& capabilities,
    const std::map<std::string, std::string>& runtimeVersions);

/// What the platform layer can tell about the running system.
struct RuntimeFacts {
  std::string kernelRelease;                 // uname -r, e.g. "6.1.0-18-amd64"
  std::optional<std::string> webkitVersion;  // WebKitGTK runtime version, when known
};
/// `os` = the leading dotted-numeric part of the kernel release (left out when there is
/// none); `webview` = the WebKitGTK version when it is a strict version.
std::map<std::string, std::string> linuxRuntimeVersions(const RuntimeFacts& facts);

bool isRestartExit(std::optional<int> exitStatus);

// ---- boot bookkeeping ----

/// A sidecar launched from the overlay reported READY: its attempt count returns to 0.
void recordHealthy(const fs::path& dataDir, const std::string& publishId, Logger& log,
                   OverlayWriter& writer);

// ---- resolution ----

struct Spawn {
  std::string publishId;
  fs::path relayDir;
  fs::path entryPath;
  std::vector<std::string> nodeArgs;
  bool operator==(const Spawn&) const = default;
};

struct Decision {
  std::optional<Spawn> overlay;  // set: run this bundle; unset: run the packaged one
  std::string reason;            // why the packaged bundle (empty for overlay)

  static Decision packaged(std::string reason) { return {std::nullopt, std::move(reason)}; }
  static Decision fromOverlay(Spawn spawn) { return {std::move(spawn), {}}; }
  bool isOverlay() const { return overlay.has_value(); }
  bool operator==(const Decision&) const = default;
};

struct ResolveInputs {
  fs::path dataDir;
  std::optional<fs::path> buildInfoPath;  // ui-dist/build-info.json; host-facts.json beside it
  std::vector<std::string> nativeList;
  std::map<std::string, std::string> runtimeVersions;
  SystemTime now;
  std::string platform{hostPlatform};
};

/// Never fails: every doubt becomes a packaged decision with a one-line reason. Writes the
/// state at most once (a condemnation or the launch record) through `writer`.
Decision resolve(const ResolveInputs& inputs, Logger& log, OverlayWriter& writer);

/// Absent when admitted.
std::optional<std::string> admissionRefusal(const Json& manifest, const OtaAdmission::Host& host,
                                            std::optional<std::int64_t> packagedProtocol,
                                            std::int64_t highWaterMark);
/// Absent when every listed file is on disk with its declared size and node_modules is a
/// directory (links followed).
std::optional<std::string> probe(const Json& manifest, const fs::path& relayDir);

/// What a manifest says to run: the entry file (relative to the relay folder) and the
/// extra Node.js arguments.
struct EntryPoint {
  std::string entry;
  std::vector<std::string> args;
  bool operator==(const EntryPoint&) const = default;
};
EntryPoint entryPointOf(const Json& manifest);
bool listsFile(const Json& manifest, std::string_view path);
std::int64_t highWater(const Json& state, const std::optional<std::string>& channel);

}  // namespace quibex::SidecarOverlay
