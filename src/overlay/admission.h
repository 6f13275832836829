// Admission rules for over-the-air bundles: the value grammar, the description of what
// this host offers (`Host`), `explain` (one entry against a host, first failing check
// wins), the capability disclosure list, canonical JSON and publish high-water marks.
// Pure functions over parsed JSON values; no I/O, no state; safe on any thread.
// The platform token ("linux" here, "macos" on a Mac build) is always a parameter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quibex::OtaAdmission {

inline constexpr std::int64_t generation = 1;
inline constexpr std::int64_t maxInteger = 2147483647;
inline const std::vector<std::string> bundleKinds = {"ui-bundle", "sidecar-bundle"};
inline const std::vector<std::string> desktopPlatforms = {"macos", "windows", "linux"};

// ---- value readers (never fail; a null pointer means "absent") ----

/// The value when it is an object; nullptr for absent, null and anything else.
const Json* object(const Json* value);
/// The string; nullopt for absent, null, numbers, booleans and anything else.
std::optional<std::string> string(const Json* value);
/// A JSON number (not a boolean), finite, integral, from 0 to maxInteger inclusive.
std::optional<std::int64_t> parseStrictInteger(const Json* value);
/// Pieces of a dotted numeric version; each piece 1-9 ASCII digits.
std::optional<std::vector<std::uint32_t>> versionSegments(std::string_view text);
inline bool isStrictVersion(std::string_view text) { return versionSegments(text).has_value(); }
/// An array of non-empty strings of printable, non-blank ASCII (33-126).
std::optional<std::vector<std::string>> idList(const Json* value);

bool isSetName(std::string_view text);
/// Position of the first ":" when everything before it is a platform token.
std::optional<size_t> platformTokenEnd(std::string_view text);
bool isFactKey(std::string_view text);
bool isNativeRequirement(std::string_view id);
bool isSpawnEntry(std::string_view text);
bool isSpawnArg(std::string_view text);
/// The spawn object of a manifest against the manifest's `files` (may be absent).
bool isSpawn(const Json& spawn, const Json* files);
bool containsExactly(const std::vector<std::string>& list, std::string_view value);

/// -1, 0 or +1; nullopt when either side is not a strict version. Missing pieces count as 0.
std::optional<int> compareStrictVersions(std::string_view a, std::string_view b);

std::string operatingSystemVersion(int major, int minor, int patch);

// ---- the host ----

struct Host {
  std::string platform;
  std::map<std::string, std::vector<std::string>> sets;
  std::map<std::string, std::string> versions;
  std::vector<std::string> contractSteps;

  bool operator==(const Host&) const = default;
  /// {"platform", "sets", "versions", "contractSteps"}.
  Json jsonObject() const;
};

/// Nullopt when the build information or (on desktop platforms) the host facts do not
/// describe an admission-generation-1 package.
std::optional<Host> assembleHost(std::string_view platform, const Json* buildInfo,
                                 const Json* hostFacts, const std::vector<std::string>& native,
                                 const std::map<std::string, std::string>& runtimeVersions);

struct Verdict {
  bool admit = true;
  std::string reason;
  std::string key;
  std::optional<std::string> value;

  static Verdict admitted() { return {}; }
  static Verdict refuse(std::string reason, std::string key,
                        std::optional<std::string> value = std::nullopt) {
    return {false, std::move(reason), std::move(key), std::move(value)};
  }
  bool admits() const { return admit; }
  /// "admitted", or reason + " " + key [+ "=" + value].
  std::string summary() const;
  bool operator==(const Verdict&) const = default;
};

/// Structural checks first, then the entry against the host; the first failure decides.
Verdict explain(const Json& entry, const Host& host);

// ---- disclosure ----

/// Sorted (byte order), duplicate-free identifiers platform:category.name.
std::vector<std::string> disclosure(
    std::string_view platform, const std::map<std::string, std::set<std::string>>& channels,
    const std::vector<std::string>& bareChannels, const std::vector<std::string>& events,
    const std::vector<std::string>& commands, const std::vector<std::string>& callbacks,
    const std::vector<std::string>& globals, const std::vector<std::string>& permissions);

/// Keys of the application's information dictionary that end with "UsageDescription" and
/// are printable non-blank ASCII, sorted.
std::vector<std::string> usageDescriptionKeys(const Json* infoDictionary);

bool acceptsAction(std::string_view action, const std::set<std::string>& accepted);

// ---- high-water marks ----

/// The channel's mark, 0 when anything is missing or malformed.
std::int64_t highWaterMark(const Json* value, const std::optional<std::string>& channel);
/// A copy of `value` with the channel raised to max(current mark, sequence).
Json raisingHighWater(const Json* value, const std::string& channel, std::int64_t sequence);

}  // namespace quibex::OtaAdmission
