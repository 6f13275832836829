#include "overlay/sidecar_overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/canonical_json.h"
#include "base/durable_file.h"
#include "base/quick_json.h"
#include "overlay/liveness.h"

namespace quibex::SidecarOverlay {

using OtaAdmission::parseStrictInteger;

namespace {

const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end()) return nullptr;
  return &*it;
}

std::optional<Json> readJsonFile(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto parsed = parseJsonQuickly(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> readJsonObject(const fs::path& path) {
  auto value = readJsonFile(path);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool isHex64(const std::optional<std::string>& s) {
  return s && s->size() == 64 && std::all_of(s->begin(), s->end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string packagedPrefix(const std::string& id) { return "sidecar bundle " + id; }

}  // namespace

fs::path overlayDir(const fs::path& dataDir) { return dataDir / dirName; }
fs::path statePath(const fs::path& dataDir) { return overlayDir(dataDir) / "state.json"; }
fs::path uiStatePath(const fs::path& dataDir) { return dataDir / "ui-ota" / "state.json"; }
fs::path quarantineLogPath(const fs::path& dataDir) {
  return dataDir / "ui-ota" / "quarantine.log";
}

Json readState(const fs::path& dataDir) {
  auto state = readJsonObject(statePath(dataDir));
  if (!state) return Json{{"bad", Json::array()}};
  return std::move(*state);
}

std::string serializeState(const Json& state) {
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<std::string> badList(const Json& state) {
  std::vector<std::string> out;
  const Json* bad = member(&state, "bad");
  if (!bad || !bad->is_array()) return out;
  for (const Json& e : *bad) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void markBad(Json& state, const std::string& publishId, const std::string& reason) {
  if (!state.is_object()) state = Json::object();
  auto bad = badList(state);
  if (!OtaAdmission::containsExactly(bad, publishId)) bad.push_back(publishId);
  state["bad"] = bad;
  auto current = getString(state.contains("current") ? state["current"] : Json(), "publishId");
  if (current && *current == publishId) state["current"] = nullptr;
  state["lastBad"] = Json{{"version", publishId}, {"reason", reason}};
}

bool isSafePublishId(std::string_view publishId) {
  return !publishId.empty() && publishId != "." && publishId != ".." &&
         publishId.find('/') == std::string_view::npos &&
         publishId.find('\0') == std::string_view::npos;
}

std::optional<PackagedStamps> readPackagedStamps(const fs::path& buildInfoPath) {
  auto info = readJsonObject(buildInfoPath);
  if (!info) return std::nullopt;
  PackagedStamps s;
  auto version = getString(*info, "version");
  if (!version) return std::nullopt;
  auto buildDate = getString(*info, "buildDate");
  if (!buildDate) return std::nullopt;
  auto protocol = parseStrictInteger(member(&*info, "protocol"));
  if (!protocol) return std::nullopt;
  auto identity = getString(*info, "migrationIdentity");
  if (!isHex64(identity)) return std::nullopt;
  auto lockHash = getString(*info, "runtimeLockHash");
  if (!isHex64(lockHash)) return std::nullopt;
  return PackagedStamps{*version, *buildDate, *protocol, *identity, *lockHash};
}

bool wantsInstalledVersion(const std::vector<std::string>& arguments) {
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(),
                                           useInstalledVersionArgument) != arguments.end();
}

std::vector<std::string> useInstalledVersion(const fs::path& dataDir, SystemTime now, Logger& log,
                                             OverlayWriter& writer) {
  std::vector<std::string> labels;
  const std::string reason(useInstalledReason);

  // Sidecar half.
  Json state = readState(dataDir);
  const Json* current = member(&state, "current");
  auto id = getString(current ? *current : Json(), "publishId");
  if (id && !id->empty()) {
    markBad(state, *id, reason);
    auto written = writer.write(serializeState(state), statePath(dataDir));
    if (written) {
      labels.push_back("sidecar " + *id);
    } else {
      log.app("[SidecarOverlay] could not condemn sidecar " + *id + ": " + written.error());
    }
  }

  // UI half.
  auto uiState = readJsonObject(uiStatePath(dataDir));
  const Json* uiCurrent = uiState ? member(&*uiState, "current") : nullptr;
  auto version = uiCurrent ? getString(*uiCurrent, "version") : std::nullopt;
  if (version && !version->empty()) {
    auto revision = getString(*uiCurrent, "revision");
    if (revision && revision->empty()) revision.reset();
    Json record = {{"version", *version}, {"reason", reason}, {"at", OtaLiveness::iso(now)}};
    if (revision) record["revision"] = *revision;
    auto appended = writer.append(canonicalJSON(record) + "\n", quarantineLogPath(dataDir));
    if (!appended) {
      log.app("[SidecarOverlay] could not condemn the UI half " + *version + ": " +
              appended.error());
      return labels;
    }
    uiState->erase("current");
    auto written = writer.write(serializeState(*uiState), uiStatePath(dataDir));
    if (!written) {
      log.app("[SidecarOverlay] could not condemn the UI half " + *version + ": " +
              written.error());
      return labels;
    }
    labels.push_back("ui " + *version + (revision ? " (" + *revision + ")" : ""));
  }
  return labels;
}

std::optional<std::vector<std::string>> useInstalledVersionAtLaunch(
    const std::vector<std::string>& arguments, const fs::path& dataDir, SystemTime now, Logger& log,
    OverlayWriter& writer) {
  if (!wantsInstalledVersion(arguments)) return std::nullopt;
  return useInstalledVersion(dataDir, now, log, writer);
}

std::map<std::string, std::string> hostEnvironment(
    std::string_view platform, const std::vector<std::string>& capabilities,
    const std::map<std::string, std::string>& runtimeVersions) {
  Json caps = capabilities;
  Json versions = Json::object();
  for (const auto& [k, v] : runtimeVersions) versions[k] = v;
  return {{"QUIBEX_HOST_PLATFORM", std::string(platform)},
          {"QUIBEX_HOST_CAPABILITIES", canonicalJSON(caps)},
          {"QUIBEX_HOST_VERSIONS", canonicalJSON(versions)}};
}

std::map<std::string, std::string> linuxRuntimeVersions(const RuntimeFacts& facts) {
  std::map<std::string, std::string> out;
  const std::string& release = facts.kernelRelease;
  size_t n = 0;
  while (n < release.size() && ((release[n] >= '0' && release[n] <= '9') || release[n] == '.')) ++n;
  std::string os = release.substr(0, n);
  while (!os.empty() && os.back() == '.') os.pop_back();
  if (OtaAdmission::isStrictVersion(os)) out["os"] = os;
  if (facts.webkitVersion && OtaAdmission::isStrictVersion(*facts.webkitVersion))
    out["webview"] = *facts.webkitVersion;
  return out;
}

bool isRestartExit(std::optional<int> exitStatus) {
  return exitStatus && *exitStatus == exitCodeRestartFromOverlay;
}

namespace {

std::optional<std::int64_t> attemptCount(const Json& state, const std::string& publishId) {
  return parseStrictInteger(member(member(&state, "attempts"), publishId));
}

// Condemns, writes, logs a failed write; the decision stands either way.
Decision condemn(Json& state, const fs::path& dataDir, const std::string& id,
                 const std::string& reason, Logger& log, OverlayWriter& writer) {
  markBad(state, id, reason);
  auto written = writer.write(serializeState(state), statePath(dataDir));
  if (!written)
    log.app("[SidecarOverlay] could not persist quarantine of " + id + ": " + written.error());
  return Decision::packaged(packagedPrefix(id) + " " + reason + "; marked bad");
}

std::string renderRawProtocol(const Json* value) {
  if (!value) return "nil";
  if (value->is_number()) {
    return canonicalJSON(value);
  }
  return canonicalJSON(value);
}

}  // namespace

void recordHealthy(const fs::path& dataDir, const std::string& publishId, Logger& log,
                   OverlayWriter& writer) {
  Json state = readState(dataDir);
  auto count = attemptCount(state, publishId);
  if (!count || *count == 0) return;
  state["attempts"][publishId] = 0;
  auto written = writer.write(serializeState(state), statePath(dataDir));
  if (!written)
    log.app("[SidecarOverlay] could not reset boot attempts for " + publishId + ": " +
            written.error());
}

std::optional<std::string> admissionRefusal(const Json& manifest, const OtaAdmission::Host& host,
                                            std::optional<std::int64_t> packagedProtocol,
                                            std::int64_t highWaterMark) {
  auto kindValue = getString(manifest, "kind");
  const std::string kind = kindValue.value_or("(none)");
  if (kind != "sidecar-bundle" || !kindValue) return "kind " + kind + " is not a sidecar-bundle";
  const Json* compat = OtaAdmission::object(member(&manifest, "compat"));
  auto protocol = parseStrictInteger(member(compat, "protocol"));
  if (!protocol) return "protocol missing on executable kind " + kind;
  if (!packagedProtocol)
    return std::string("the packaged protocol is unreadable; no executable entry is admitted");
  if (*protocol < *packagedProtocol)
    return "protocol " + std::to_string(*protocol) + " is below the packaged protocol " +
           std::to_string(*packagedProtocol);
  auto verdict = OtaAdmission::explain(manifest, host);
  if (!verdict.admits()) {
    std::string text = "not admitted: " + verdict.reason + " " + verdict.key;
    if (verdict.value) text += " " + *verdict.value;
    return text;
  }
  auto sequence =
      parseStrictInteger(member(OtaAdmission::object(member(&manifest, "publish")), "sequence"));
  if (!sequence) return std::string("no publish.sequence");
  if (*sequence < highWaterMark)
    return "publish.sequence " + std::to_string(*sequence) + " is below the high-water " +
           std::to_string(highWaterMark);
  return std::nullopt;
}

std::optional<std::string> probe(const Json& manifest, const fs::path& relayDir) {
  const Json* files = member(&manifest, "files");
  if (!files || !files->is_array()) return std::string("manifest lists no files");
  // Each file is looked up from the relay folder, opened once: the probe runs over
  // manifests of many thousands of files before each launch, and a lookup from the folder
  // walks two path components instead of the whole absolute path.
  // (Without the folder every file is missing.)
  int relay = ::open(relayDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct CloseRelay {
    int fd;
    ~CloseRelay() {
      if (fd >= 0) ::close(fd);
    }
  } closeRelay{relay};
  for (const Json& f : *files) {
    if (!f.is_object()) return std::string("manifest lists a file without a path and size");
    auto pathIt = f.find("path");
    auto sizeIt = f.find("size");
    if (pathIt == f.end() || !pathIt->is_string() || sizeIt == f.end())
      return std::string("manifest lists a file without a path and size");
    const auto& path = pathIt->get_ref<const std::string&>();
    auto size = parseStrictInteger(&*sizeIt);
    if (path.empty() || path[0] != '/' || !size)
      return std::string("manifest lists a file without a path and size");
    struct stat st {};
    if (relay < 0 || ::fstatat(relay, path.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      return path + " missing";
    if (st.st_size != *size)
      return path + " is " + std::to_string(st.st_size) + " bytes, manifest says " +
             std::to_string(*size);
  }
  struct stat st {};
  if (::stat((relayDir / "node_modules").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::string("node_modules link missing or dangling");
  return std::nullopt;
}

EntryPoint entryPointOf(const Json& manifest) {
  const Json* spawn =
      OtaAdmission::object(member(OtaAdmission::object(member(&manifest, "compat")), "spawn"));
  auto entry = spawn ? getString(*spawn, "entry") : std::nullopt;
  if (!entry) return {std::string(defaultSpawnEntry), {}};
  EntryPoint out{*entry, {}};
  const Json* args = member(spawn, "args");
  if (args && args->is_array()) {
    for (const Json& a : *args) {
      if (a.is_string() && !a.get_ref<const std::string&>().empty())
        out.args.push_back(a.get<std::string>());
    }
  }
  return out;
}

bool listsFile(const Json& manifest, std::string_view path) {
  const Json* files = member(&manifest, "files");
  if (!files || !files->is_array()) return false;
  for (const Json& f : *files) {
    auto p = f.is_object() ? f.find("path") : f.end();
    if (f.is_object() && p != f.end() && p->is_string() && p->get_ref<const std::string&>() == path)
      return true;
  }
  return false;
}

std::int64_t highWater(const Json& state, const std::optional<std::string>& channel) {
  return OtaAdmission::highWaterMark(member(&state, "highWater"), channel);
}

Decision resolve(const ResolveInputs& in, Logger& log, OverlayWriter& writer) {
  // The bundle the sidecar activated.
  Json state = readState(in.dataDir);
  const Json* current = OtaAdmission::object(member(&state, "current"));
  auto idValue = current ? getString(*current, "publishId") : std::nullopt;
  if (!idValue || idValue->empty()) return Decision::packaged("no sidecar bundle activated");
  const std::string id = *idValue;
  // The id names a folder under the overlay directory; one that could name anything else
  // is never used as a path.
  if (!isSafePublishId(id))
    return Decision::packaged(packagedPrefix(quoteJSON(id)) + " is not a plain folder name");

  // One condemned earlier stays condemned.
  if (OtaAdmission::containsExactly(badList(state), id))
    return Decision::packaged(packagedPrefix(id) + " is marked bad");

  // Too many boots without READY condemn it.
  const std::int64_t count = attemptCount(state, id).value_or(0);
  if (count >= maxBootAttempts)
    return condemn(state, in.dataDir, id, "failed to boot " + std::to_string(count) + " times", log,
                   writer);

  // What this package can run: its admission data, if it carries any.
  std::optional<Json> buildInfo, hostFacts;
  if (in.buildInfoPath) {
    buildInfo = readJsonFile(*in.buildInfoPath);
    hostFacts = readJsonFile(in.buildInfoPath->parent_path() / "host-facts.json");
  }
  auto host = OtaAdmission::assembleHost(in.platform, buildInfo ? &*buildInfo : nullptr,
                                         hostFacts ? &*hostFacts : nullptr, in.nativeList,
                                         in.runtimeVersions);
  const fs::path bundleDir = overlayDir(in.dataDir) / id;
  const fs::path manifestPath = bundleDir / "manifest.json";
  const std::string noManifest = packagedPrefix(id) + " has no manifest";

  std::string packagedVersion;
  std::optional<std::string> packagedBuildDate;
  std::optional<Json> manifest;
  if (!host) {
    // A package without admission data: the stamps must match exactly.
    std::optional<PackagedStamps> stamps;
    if (in.buildInfoPath) stamps = readPackagedStamps(*in.buildInfoPath);
    if (!stamps) return Decision::packaged("this package carries no sidecar OTA stamps");
    manifest = readJsonObject(manifestPath);
    if (!manifest) return Decision::packaged(noManifest);
    const Json* compat = OtaAdmission::object(member(&*manifest, "compat"));
    const Json* rawProtocol = member(compat, "protocol");
    auto protocol = parseStrictInteger(rawProtocol);
    if (!protocol || *protocol != stamps->protocolVersion)
      return Decision::packaged(packagedPrefix(id) + ": protocol " +
                                renderRawProtocol(rawProtocol) + " != host " +
                                std::to_string(stamps->protocolVersion));
    for (const char* key : {"migrationIdentity", "runtimeLockHash"}) {
      auto value = compat ? getString(*compat, key) : std::nullopt;
      const std::string& stamp = std::string_view(key) == "migrationIdentity"
                                     ? stamps->migrationIdentity
                                     : stamps->runtimeLockHash;
      if (!value || *value != stamp)
        return Decision::packaged(packagedPrefix(id) + ": " + key +
                                  " does not equal the package's");
    }
    packagedVersion = stamps->version;
    packagedBuildDate = stamps->buildDate;
  } else {
    // A package with admission data: the admission rules decide.
    manifest = readJsonObject(manifestPath);
    if (!manifest) return Decision::packaged(noManifest);
    auto packagedProtocol = parseStrictInteger(member(&*buildInfo, "protocol"));
    auto channel = getString(*current, "channel");
    auto mark = highWater(state, channel);
    if (auto refusal = admissionRefusal(*manifest, *host, packagedProtocol, mark))
      return Decision::packaged(packagedPrefix(id) + ": " + *refusal);
    auto app = host->versions.find(in.platform + ":app");
    packagedVersion = app == host->versions.end() ? std::string() : app->second;
    packagedBuildDate = getString(*buildInfo, "buildDate");
  }

  // Only a bundle newer than the package (or as new and built later) is worth running.
  const std::string version = getString(*manifest, "version").value_or("");
  const std::string createdAt = getString(*manifest, "createdAt").value_or("");
  auto order = OtaAdmission::compareStrictVersions(version, packagedVersion);
  bool fresh = false;
  if (order && *order > 0) {
    fresh = true;
  } else if (order && *order == 0) {
    auto created = OtaLiveness::parseIso(createdAt);
    auto built = packagedBuildDate ? OtaLiveness::parseIso(*packagedBuildDate) : std::nullopt;
    fresh = created && built && *created >= *built;
  }
  if (!fresh)
    return Decision::packaged(packagedPrefix(id) + " (" + version + ", created " + createdAt +
                              ") is older than the packaged " + packagedVersion + " (built " +
                              packagedBuildDate.value_or("no buildDate") + ")");

  // The files are on disk as published.
  const fs::path relayDir = bundleDir / "relay";
  if (auto problem = probe(*manifest, relayDir))
    return Decision::packaged(packagedPrefix(id) + ": " + *problem);

  // The entry is one of them, and stays inside the relay directory.
  EntryPoint spawn = entryPointOf(*manifest);
  if (!OtaAdmission::isSpawnEntry(spawn.entry))
    return Decision::packaged(packagedPrefix(id) + ": entry " + quoteJSON(spawn.entry) +
                              " is not a plain relative path");
  if (!listsFile(*manifest, "/" + spawn.entry))
    return Decision::packaged(packagedPrefix(id) + ": " + spawn.entry + " is not one of its files");

  // A bundle that never polls for updates is condemned (it could never be replaced).
  const Json* liveness = member(&state, "liveness");
  const Json* pollAttempt = member(&state, "lastPollAttemptAt");
  auto step = OtaLiveness::step(liveness, id, pollAttempt, in.now);
  if (step.condemn)
    return condemn(
        state, in.dataDir, id,
        "never polled for updates in " + std::to_string(livenessBoots) + " boots over 24 h", log,
        writer);

  // Count the launch before it happens; a launch that cannot be counted never happens.
  state["liveness"] = std::move(step.record);
  if (!state.contains("attempts") || !state["attempts"].is_object())
    state["attempts"] = Json::object();
  state["attempts"][id] = count + 1;
  auto written = writer.write(serializeState(state), statePath(in.dataDir));
  if (!written)
    return Decision::packaged(packagedPrefix(id) +
                              ": could not record the boot attempt: " + written.error());

  // The entry's path, one component at a time.
  fs::path entryPath = relayDir;
  size_t start = 0;
  while (start <= spawn.entry.size()) {
    size_t slash = spawn.entry.find('/', start);
    if (slash == std::string::npos) slash = spawn.entry.size();
    if (slash > start) entryPath /= spawn.entry.substr(start, slash - start);
    start = slash + 1;
  }
  return Decision::fromOverlay(Spawn{id, relayDir, entryPath, std::move(spawn.args)});
}

}  // namespace quibex::SidecarOverlay
