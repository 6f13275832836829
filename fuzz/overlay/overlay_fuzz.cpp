// Arbitrary bytes as the overlay's outside inputs: the input is cut at bytes 0x01 into a
// bundle manifest, the overlay state, the packaged build information and the host facts.
// Each goes through the JSON reader, canonical JSON, the admission rules and, written into
// a scratch data directory, the whole launch decision.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/canonical_json.h"
#include "base/durable_file.h"
#include "base/json.h"
#include "base/logger.h"
#include "overlay/admission.h"
#include "overlay/durable.h"
#include "overlay/liveness.h"
#include "overlay/sidecar_overlay.h"

namespace fs = std::filesystem;
using namespace quibex;

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "quibex-overlay-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    fs::path relay = root / "data" / "sidecar-ota" / "p1" / "relay";
    fs::create_directories(relay / "node_modules");
    fs::create_directories(root / "ui-dist");
    if (!writeFileDurably(relay / "server-bundle.cjs", "//")) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Plain writes for the inputs: they need no durability, and the scratch folder is fresh.
bool put(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

const Json* parsed(const std::optional<Json>& v) { return v ? &*v : nullptr; }

std::optional<Json> parse(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    size_t cut = input.find('\x01');
    if (cut == std::string_view::npos) break;
    parts.push_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  parts.push_back(input);
  parts.resize(4);
  const std::string_view manifestText = parts[0], stateText = parts[1], buildText = parts[2],
                         factsText = parts[3];

  auto manifest = parse(manifestText);
  auto state = parse(stateText);
  auto buildInfo = parse(buildText);
  auto facts = parse(factsText);
  for (const auto* v : {parsed(manifest), parsed(state), parsed(buildInfo), parsed(facts)}) {
    std::string text = canonicalJSON(v);
    // Canonical text is JSON and is its own canonical form.
    auto again = parseJson(text);
    if (!again || canonicalJSON(*again) != text) std::abort();
  }

  const std::vector<std::string> native = {"linux:event.READY", "linux:channel.voice.start"};
  const std::map<std::string, std::string> runtime = {{"os", "6.1.0"}, {"webview", "2.42.4"}};
  auto host =
      OtaAdmission::assembleHost("linux", parsed(buildInfo), parsed(facts), native, runtime);
  if (!host) {
    host = OtaAdmission::Host{"linux", {{"native", native}, {"migrations", {"m1"}}}, {}, {"m1"}};
  }
  if (manifest) {
    auto verdict = OtaAdmission::explain(*manifest, *host);
    (void)verdict.summary();
    (void)SidecarOverlay::admissionRefusal(
        *manifest, *host, OtaAdmission::parseStrictInteger(buildInfo ? &*buildInfo : nullptr), 0);
    (void)SidecarOverlay::entryPointOf(*manifest);
  }
  if (state) {
    (void)SidecarOverlay::highWater(*state, std::string("stable"));
    (void)SidecarOverlay::badList(*state);
  }

  // The whole decision on disk.
  Scratch& s = scratch();
  const fs::path dataDir = s.root / "data";
  if (!put(SidecarOverlay::statePath(dataDir), stateText) ||
      !put(dataDir / "sidecar-ota" / "p1" / "manifest.json", manifestText) ||
      !put(s.root / "ui-dist" / "build-info.json", buildText) ||
      !put(s.root / "ui-dist" / "host-facts.json", factsText))
    std::abort();
  SidecarOverlay::ResolveInputs in;
  in.dataDir = dataDir;
  in.buildInfoPath = s.root / "ui-dist" / "build-info.json";
  in.nativeList = native;
  in.runtimeVersions = runtime;
  in.now = *OtaLiveness::parseIso("2025-03-01T00:00:00Z");
  in.platform = "linux";
  RecordingLogger log;
  DurableOverlayWriter writer;
  auto decision = SidecarOverlay::resolve(in, log, writer);
  if (decision.overlay) {
    // A spawn never leaves the bundle's relay directory.
    const std::string relay =
        (dataDir / "sidecar-ota" / decision.overlay->publishId / "relay").string();
    const std::string entry = decision.overlay->entryPath.lexically_normal().string();
    if (decision.overlay->publishId.find('/') != std::string::npos ||
        decision.overlay->publishId == ".." || entry.rfind(relay + "/", 0) != 0)
      std::abort();
  }
  SidecarOverlay::recordHealthy(dataDir, "p1", log, writer);
  return 0;
}
