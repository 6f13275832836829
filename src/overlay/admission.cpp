#include "overlay/admission.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/canonical_json.h"

namespace quibex::OtaAdmission {

namespace {

const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end()) return nullptr;
  return &*it;
}

bool present(const Json* value) { return value && !value->is_null(); }

bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isPrintableNonBlank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126;
}

bool isNameTail(std::string_view text) {
  for (char c : text) {
    if (!isLowerAlpha(c) && !isDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

const Json* object(const Json* value) { return (value && value->is_object()) ? value : nullptr; }

std::optional<std::string> string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> parseStrictInteger(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(maxInteger)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    if (i < 0 || i > maxInteger) return std::nullopt;
    return i;
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > static_cast<double>(maxInteger))
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> versionSegments(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : piece) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    pieces.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

std::optional<std::vector<std::string>> idList(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    if (!element.is_string()) return std::nullopt;
    const auto& s = element.get_ref<const std::string&>();
    if (s.empty() || !std::all_of(s.begin(), s.end(), isPrintableNonBlank)) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

bool isSetName(std::string_view text) {
  return !text.empty() && isLowerAlpha(text[0]) && isNameTail(text.substr(1));
}

std::optional<size_t> platformTokenEnd(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isLowerAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    if (!isLowerAlpha(text[i]) && !isDigit(text[i])) return std::nullopt;
  }
  return colon;
}

bool isFactKey(std::string_view text) {
  auto end = platformTokenEnd(text);
  if (!end) return false;
  return isSetName(text.substr(*end + 1));
}

bool isNativeRequirement(std::string_view id) { return platformTokenEnd(id).has_value(); }

bool isSpawnEntry(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view piece = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty()) return false;
    auto headOk = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
    };
    if (!headOk(piece[0])) return false;
    for (char c : piece.substr(1)) {
      if (!headOk(c) && c != '.') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isSpawnArg(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 2) != "--") return false;
  if (!isLowerAlpha(text[2]) && !isDigit(text[2])) return false;
  size_t i = 3;
  while (i < text.size() && (isLowerAlpha(text[i]) || isDigit(text[i]) || text[i] == '-')) ++i;
  if (i == text.size()) return true;
  if (text[i] != '=') return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.end(),
                     isPrintableNonBlank);
}

bool isSpawn(const Json& spawn, const Json* files) {
  if (!spawn.is_object()) return false;
  for (auto it = spawn.begin(); it != spawn.end(); ++it) {
    if (it.key() != "entry" && it.key() != "args") return false;
  }
  auto entry = string(member(&spawn, "entry"));
  if (!entry || !isSpawnEntry(*entry)) return false;
  if (!files || !files->is_array()) return false;
  const std::string wanted = "/" + *entry;
  bool listed = false;
  for (const Json& f : *files) {
    auto path = string(member(&f, "path"));
    if (path && *path == wanted) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  const Json* args = member(&spawn, "args");
  if (!args) return true;
  if (!args->is_array()) return false;
  for (const Json& a : *args) {
    if (!a.is_string() || !isSpawnArg(a.get_ref<const std::string&>())) return false;
  }
  return true;
}

bool containsExactly(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<int> compareStrictVersions(std::string_view a, std::string_view b) {
  auto sa = versionSegments(a);
  auto sb = versionSegments(b);
  if (!sa || !sb) return std::nullopt;
  size_t n = std::max(sa->size(), sb->size());
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t x = i < sa->size() ? (*sa)[i] : 0;
    std::uint32_t y = i < sb->size() ? (*sb)[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::string operatingSystemVersion(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Json Host::jsonObject() const {
  Json setsJson = Json::object();
  for (const auto& [name, ids] : sets) setsJson[name] = ids;
  Json versionsJson = Json::object();
  for (const auto& [key, version] : versions) versionsJson[key] = version;
  return Json{{"platform", platform},
              {"sets", setsJson},
              {"versions", versionsJson},
              {"contractSteps", contractSteps}};
}

std::optional<Host> assembleHost(std::string_view platform, const Json* buildInfo,
                                 const Json* hostFacts, const std::vector<std::string>& native,
                                 const std::map<std::string, std::string>& runtimeVersions) {
  if (!object(buildInfo)) return std::nullopt;
  auto admission = parseStrictInteger(member(buildInfo, "admission"));
  if (!admission || *admission != generation) return std::nullopt;
  auto version = string(member(buildInfo, "version"));
  if (!version || !isStrictVersion(*version)) return std::nullopt;
  auto migrations = idList(member(buildInfo, "migrations"));
  if (!migrations) return std::nullopt;
  auto contract = idList(member(buildInfo, "contractMigrationIds"));
  if (!contract) return std::nullopt;

  Host host;
  host.platform = std::string(platform);
  host.sets["native"] = native;
  host.sets["migrations"] = std::move(*migrations);
  const std::string prefix = host.platform + ":";
  for (const auto& [name, value] : runtimeVersions) {
    if (isSetName(name) && isStrictVersion(value)) host.versions[prefix + name] = value;
  }
  if (containsExactly(desktopPlatforms, platform)) {
    if (!object(hostFacts)) return std::nullopt;
    auto externals = idList(member(hostFacts, "externals"));
    if (!externals || externals->empty()) return std::nullopt;
    auto node = string(member(hostFacts, "node"));
    if (!node || !isStrictVersion(*node)) return std::nullopt;
    host.sets["externals"] = std::move(*externals);
    host.versions[prefix + "node"] = *node;
  }
  host.versions[prefix + "app"] = *version;
  host.contractSteps = std::move(*contract);
  return host;
}

std::string Verdict::summary() const {
  if (admit) return "admitted";
  std::string s = reason + " " + key;
  if (value) s += "=" + *value;
  return s;
}

Verdict explain(const Json& entry, const Host& host) {
  if (!entry.is_object()) return Verdict::refuse("malformed", "kind");
  auto kind = string(member(&entry, "kind"));
  if (!kind) return Verdict::refuse("malformed", "kind");
  const Json* compatRaw = member(&entry, "compat");
  if (compatRaw && !compatRaw->is_object()) return Verdict::refuse("malformed", "compat");
  static const Json kEmpty = Json::object();
  const Json* compat = compatRaw ? compatRaw : &kEmpty;

  const Json* requires_ = member(compat, "requires");
  const Json* provides = member(compat, "provides");
  const Json* minimums = member(compat, "minimums");
  const Json* spawn = member(compat, "spawn");
  const bool bundleKind = containsExactly(bundleKinds, *kind);
  if (bundleKind && !present(requires_)) return Verdict::refuse("requires-absent", "requires");
  if (bundleKind && !present(provides)) return Verdict::refuse("provides-absent", "provides");

  // Structural pass over `requires`, remembering each set's ids for the host pass.
  std::vector<std::pair<std::string, std::vector<std::string>>> requiredSets;
  if (present(requires_)) {
    if (!requires_->is_object()) return Verdict::refuse("malformed", "requires");
    for (auto it = requires_->begin(); it != requires_->end(); ++it) {
      auto ids = idList(&it.value());
      if (!isSetName(it.key()) || !ids) return Verdict::refuse("malformed", it.key());
      if (it.key() == "native" && !std::all_of(ids->begin(), ids->end(), isNativeRequirement))
        return Verdict::refuse("malformed", "native");
      requiredSets.emplace_back(it.key(), std::move(*ids));
    }
  }
  std::vector<std::pair<std::string, std::string>> minimumList;
  if (present(minimums)) {
    if (!minimums->is_object()) return Verdict::refuse("malformed", "minimums");
    for (auto it = minimums->begin(); it != minimums->end(); ++it) {
      auto version = string(&it.value());
      if (!isFactKey(it.key()) || !version || !isStrictVersion(*version))
        return Verdict::refuse("malformed", it.key());
      minimumList.emplace_back(it.key(), *version);
    }
  }
  std::optional<std::vector<std::string>> provided;
  if (present(provides)) {
    if (!provides->is_object()) return Verdict::refuse("malformed", "provides");
    provided = idList(member(provides, "migrations"));
    if (!provided) return Verdict::refuse("malformed", "provides");
  }
  if (present(spawn) && (*kind != "sidecar-bundle" || !isSpawn(*spawn, member(&entry, "files"))))
    return Verdict::refuse("malformed", "spawn");

  // Against the host. Object keys iterate in ascending byte order.
  const std::string prefix = host.platform + ":";
  auto startsWithPrefix = [&](const std::string& s) {
    return s.compare(0, prefix.size(), prefix) == 0;
  };
  for (const auto& [name, ids] : requiredSets) {
    std::vector<std::string> toCheck;
    if (name == "native") {
      for (const auto& id : ids)
        if (startsWithPrefix(id)) toCheck.push_back(id);
    } else {
      toCheck = ids;
    }
    if (toCheck.empty()) continue;
    auto set = host.sets.find(name);
    if (set == host.sets.end()) return Verdict::refuse("unknown-set", name);
    for (const auto& id : toCheck) {
      if (!containsExactly(set->second, id)) return Verdict::refuse("missing", name, id);
    }
  }
  for (const auto& [key, minimum] : minimumList) {
    if (!startsWithPrefix(key)) continue;
    auto have = host.versions.find(key);
    if (have == host.versions.end() || !isStrictVersion(have->second))
      return Verdict::refuse("unknown-fact", key, minimum);
    if (compareStrictVersions(have->second, minimum).value_or(-1) < 0)
      return Verdict::refuse("below-minimum", key, minimum);
  }
  if (provided) {
    for (const auto& step : host.contractSteps) {
      if (!containsExactly(*provided, step))
        return Verdict::refuse("not-provided", "migrations", step);
    }
  }
  return Verdict::admitted();
}

std::vector<std::string> disclosure(
    std::string_view platform, const std::map<std::string, std::set<std::string>>& channels,
    const std::vector<std::string>& bareChannels, const std::vector<std::string>& events,
    const std::vector<std::string>& commands, const std::vector<std::string>& callbacks,
    const std::vector<std::string>& globals, const std::vector<std::string>& permissions) {
  const std::string p(platform);
  std::vector<std::string> out;
  for (const auto& [channel, actions] : channels) {
    for (const auto& action : actions) out.push_back(p + ":channel." + channel + "." + action);
  }
  for (const auto& name : bareChannels) out.push_back(p + ":channel." + name);
  auto add = [&](const char* category, const std::vector<std::string>& names) {
    for (const auto& name : names) out.push_back(p + ":" + category + "." + name);
  };
  add("event", events);
  add("command", commands);
  add("callback", callbacks);
  add("global", globals);
  add("permission", permissions);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> usageDescriptionKeys(const Json* infoDictionary) {
  std::vector<std::string> out;
  if (!object(infoDictionary)) return out;
  static constexpr std::string_view kSuffix = "UsageDescription";
  for (auto it = infoDictionary->begin(); it != infoDictionary->end(); ++it) {
    const std::string& key = it.key();
    if (key.size() < kSuffix.size() ||
        key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    if (!std::all_of(key.begin(), key.end(), isPrintableNonBlank)) continue;
    out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool acceptsAction(std::string_view action, const std::set<std::string>& accepted) {
  return accepted.find(std::string(action)) != accepted.end();
}

std::int64_t highWaterMark(const Json* value, const std::optional<std::string>& channel) {
  if (!channel || !object(value)) return 0;
  return parseStrictInteger(member(value, *channel)).value_or(0);
}

Json raisingHighWater(const Json* value, const std::string& channel, std::int64_t sequence) {
  Json out = object(value) ? *value : Json::object();
  std::int64_t mark = std::max(highWaterMark(value, channel), sequence);
  out[channel] = mark;
  return out;
}

}  // namespace quibex::OtaAdmission
