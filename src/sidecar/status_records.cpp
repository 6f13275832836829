#include "sidecar/status_records.h"

namespace quibex {

namespace {

const Json* lookupMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
// Reads members of one object, remembering the first failure.
class Fields {
 public:
  explicit Fields(const Json& object) : object_(object) {
    if (!object.is_object()) error_ = "not a JSON object";
  }

  void required(std::string_view key, bool& out) { take(key, out, true); }
  void required(std::string_view key, std::int64_t& out) { take(key, out, true); }
  void required(std::string_view key, std::string& out) { take(key, out, true); }
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    T value{};
    if (take(key, value, false)) out = std::move(value);
  }

  template <typename R>
  tl::expected<R, std::string> result(R record) const {
    if (!error_.empty()) return tl::unexpected(error_);
    return record;
  }

 private:
  static bool read(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
  static bool read(const Json& v, std::int64_t& out) {
    auto i = asInt(v);
    if (!i) return false;
    out = *i;
    return true;
  }
  static bool read(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }

  // True when a value was read. A missing or null optional is not an error.
  template <typename T>
  bool take(std::string_view key, T& out, bool isRequired) {
    if (!error_.empty()) return false;
    const Json* it = lookupMember(object_, key);
    if (!it || (!isRequired && it->is_null())) {
      if (isRequired) error_ = "missing member \"" + std::string(key) + "\"";
      return false;
    }
    if (!read(*it, out)) {
      error_ = "member \"" + std::string(key) + "\" has the wrong type";
      return false;
    }
    return true;
  }

  const Json& object_;
  std::string error_;
};

template <typename T>
void put(OrderedJson& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

tl::expected<ServerStatus, std::string> decodeServerStatus(const Json& object) {
  ServerStatus s;
  Fields f(object);
  f.required("isRunning", s.isRunning);
  f.required("extensionConnected", s.extensionConnected);
  f.required("clientCount", s.clientCount);
  f.required("httpsEnabled", s.httpsEnabled);
  f.optional("httpsPort", s.httpsPort);
  f.optional("certFingerprint", s.certFingerprint);
  return f.result(std::move(s));
}

}  // namespace

tl::expected<ServerStatus, std::string> ServerStatus::decode(const Json& object) {
  return decodeServerStatus(object);
}

OrderedJson ServerStatus::encode() const {
  OrderedJson j = OrderedJson::object();
  j["isRunning"] = isRunning;
  j["extensionConnected"] = extensionConnected;
  j["clientCount"] = clientCount;
  j["httpsEnabled"] = httpsEnabled;
  put(j, "httpsPort", httpsPort);
  put(j, "certFingerprint", certFingerprint);
  return j;
}

namespace {
tl::expected<SyncStatus, std::string> decodeSyncStatus(const Json& object) {
  SyncStatus s;
  Fields f(object);
  f.optional("extensionBuild", s.extensionBuild);
  f.required("lastSyncTimestamp", s.lastSyncTimestamp);
  f.required("threadsCount", s.threadsCount);
  f.required("skillsCount", s.skillsCount);
  f.required("attachmentsCount", s.attachmentsCount);
  f.required("hasSettings", s.hasSettings);
  f.required("hasUIAssets", s.hasUIAssets);
  f.required("hasAgentBundle", s.hasAgentBundle);
  f.optional("uiAssetsVersion", s.uiAssetsVersion);
  f.optional("agentBundleVersion", s.agentBundleVersion);
  return f.result(std::move(s));
}

}  // namespace

tl::expected<SyncStatus, std::string> SyncStatus::decode(const Json& object) {
  return decodeSyncStatus(object);
}

OrderedJson SyncStatus::encode() const {
  OrderedJson j = OrderedJson::object();
  put(j, "extensionBuild", extensionBuild);
  j["lastSyncTimestamp"] = lastSyncTimestamp;
  j["threadsCount"] = threadsCount;
  j["skillsCount"] = skillsCount;
  j["attachmentsCount"] = attachmentsCount;
  j["hasSettings"] = hasSettings;
  j["hasUIAssets"] = hasUIAssets;
  j["hasAgentBundle"] = hasAgentBundle;
  put(j, "uiAssetsVersion", uiAssetsVersion);
  put(j, "agentBundleVersion", agentBundleVersion);
  return j;
}

tl::expected<MCPServerInfo, std::string> MCPServerInfo::decode(const Json& object) {
  MCPServerInfo s;
  Fields f(object);
  f.required("id", s.id);
  f.required("running", s.running);
  f.optional("pid", s.pid);
  f.optional("startedAt", s.startedAt);
  return f.result(std::move(s));
}

OrderedJson MCPServerInfo::encode() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["running"] = running;
  put(j, "pid", pid);
  put(j, "startedAt", startedAt);
  return j;
}

std::string ServerManagerError::localizedDescription() const {
  switch (kind) {
    case Kind::bundleNotFound:
      return "Server bundle not found: " + payload + ". The app may need to be reinstalled.";
    case Kind::nodeNotFound:
      return "Node.js not found at: " + payload + ". Please install Node.js to use this feature.";
    case Kind::startFailed:
      return "Failed to start server: " + payload;
  }
  return "Failed to start server: " + payload;
}

}  // namespace quibex
