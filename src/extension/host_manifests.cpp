#include "extension/host_manifests.h"

#include "base/durable_file.h"
#include "base/utf8.h"

namespace quibex::extension {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::string_view kDescription = "Quibex Extension";
}  // namespace

tl::expected<std::string, std::string> chromiumOrigin(std::string_view idOrOrigin) {
  std::string_view id = idOrOrigin;
  if (id.substr(0, kOriginPrefix.size()) == kOriginPrefix) {
    id.remove_prefix(kOriginPrefix.size());
    if (!id.empty() && id.back() == '/') id.remove_suffix(1);
  }
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && c >= 'a' && c <= 'p';
  if (!ok)
    return tl::unexpected("not a Chromium extension id (32 letters a-p) or origin: \"" +
                          std::string(idOrOrigin) + "\"");
  return std::string(kOriginPrefix) + std::string(id) + "/";
}

tl::expected<std::string, std::string> firefoxId(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 255;
  for (char c : id) ok = ok && c > ' ' && c < 0x7f && c != '"' && c != '\\';
  bool shaped = id.find('@') != std::string_view::npos ||
                (id.size() == 38 && id.front() == '{' && id.back() == '}');
  if (!ok || !shaped)
    return tl::unexpected("not a Firefox add-on id (name@domain or {uuid}): \"" + std::string(id) +
                          "\"");
  return std::string(id);
}

Json firefoxManifest(const fs::path& hostPath, const std::vector<std::string>& ids) {
  return Json{{"name", kNativeHostName},
              {"description", kDescription},
              {"path", hostPath.string()},
              {"type", "stdio"},
              {"allowed_extensions", ids}};
}

Json chromiumManifest(const fs::path& hostPath, const std::vector<std::string>& origins) {
  return Json{{"name", kNativeHostName},
              {"description", kDescription},
              {"path", hostPath.string()},
              {"type", "stdio"},
              {"allowed_origins", origins}};
}

tl::expected<std::vector<WrittenManifest>, std::string> installManifests(
    const XdgPaths& paths, const ManifestOptions& options) {
  if (options.firefoxIds.empty() && options.chromiumIds.empty())
    return tl::unexpected(std::string("give at least one Firefox or Chromium extension id"));
  if (!options.hostPath.is_absolute())
    return tl::unexpected("the host path must be absolute: " + options.hostPath.string());
  // The manifests are JSON, which holds only Unicode text.
  if (!isValidUtf8(options.hostPath.native()))
    return tl::unexpected("the host path must be valid UTF-8 to stand in a manifest: " +
                          repairUtf8(options.hostPath.native()));

  std::vector<std::string> firefox, origins;
  for (const auto& id : options.firefoxIds) {
    auto checked = firefoxId(id);
    if (!checked) return tl::unexpected(checked.error());
    firefox.push_back(*checked);
  }
  for (const auto& id : options.chromiumIds) {
    auto origin = chromiumOrigin(id);
    if (!origin) return tl::unexpected(origin.error());
    origins.push_back(*origin);
  }

  std::string fileName = std::string(kNativeHostName) + ".json";
  std::vector<std::pair<WrittenManifest, Json>> plan;
  if (!firefox.empty())
    plan.push_back({{"Firefox", paths.home / ".mozilla" / "native-messaging-hosts" / fileName},
                    firefoxManifest(options.hostPath, firefox)});
  if (!origins.empty()) {
    Json manifest = chromiumManifest(options.hostPath, origins);
    plan.push_back({{"Chromium", paths.configHome / "chromium" / "NativeMessagingHosts" / fileName},
                    manifest});
    plan.push_back(
        {{"Chrome", paths.configHome / "google-chrome" / "NativeMessagingHosts" / fileName},
         manifest});
  }

  std::vector<WrittenManifest> written;
  for (auto& [where, manifest] : plan) {
    auto ok = writeFileDurably(where.path, manifest.dump(2) + "\n");
    if (!ok)
      return tl::unexpected("cannot write the " + where.browser + " manifest " +
                            where.path.string() + ": " + ok.error());
    written.push_back(where);
  }
  return written;
}

}  // namespace quibex::extension
