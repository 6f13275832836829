#include "shell/updates.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "base/url.h"
#include "overlay/sidecar_overlay.h"

namespace quibex {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The numeric parts before any "-" and whether a pre-release suffix follows.
std::pair<std::vector<long long>, bool> versionParts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  bool pre = false;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = true;
    v = v.substr(0, dash);
  }
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<long long> parts;
  size_t start = 0;
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    long long n = 0;
    for (char c : piece) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      n = n * 10 + (c - '0');
      if (n > 1'000'000'000LL) break;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {parts, pre};
}

bool isVersionText(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  size_t i = (v.front() == 'v' || v.front() == 'V') ? 1 : 0;
  return i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto [pa, preA] = versionParts(a);
  auto [pb, preB] = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < pa.size() ? pa[i] : 0;
    long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (preA != preB) return preA ? -1 : 1;
  return 0;
}

tl::expected<ReleaseInfo, std::string> parseReleaseFeed(std::string_view feed) {
  auto parsed = parseJson(feed);
  if (!parsed) return tl::unexpected(std::string("the release feed is not JSON"));
  const Json* releases = getArray(*parsed, "releases");
  if (!releases) return tl::unexpected(std::string("the release feed has no \"releases\" list"));
  std::optional<ReleaseInfo> newest;
  for (const Json& r : *releases) {
    auto version = getString(r, "version");
    auto page = getString(r, "releasePage");
    if (!version || !isVersionText(*version) || !page || !isWebAddress(*page))
      return tl::unexpected(
          std::string("the release feed lists a release without a version or page"));
    ReleaseInfo info{*version, *page, getString(r, "notes")};
    if (!newest || compareVersions(info.version, newest->version) > 0) newest = std::move(info);
  }
  if (!newest) return tl::unexpected(std::string("the release feed lists no release"));
  return *newest;
}

std::optional<std::string> decodeBinaryText(std::string_view text, std::size_t size) {
  text = trimmed(text);
  if (text.size() == size * 2 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
  }
  auto decoded = base64Decode(text);
  if (!decoded || decoded->size() != size) return std::nullopt;
  return decoded;
}

bool verifyEd25519(std::string_view message, std::string_view signature,
                   std::string_view publicKey) {
  if (signature.size() != 64 || publicKey.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> releaseFeedAddress(std::string_view setting) {
  setting = trimmed(setting);
  if (setting.substr(0, 8) == "https://" || setting.substr(0, 7) == "file://")
    return std::string(setting);
  if (!setting.empty() && setting.front() == '/') return "file://" + std::string(setting);
  return std::nullopt;
}

// ---- the manager ----

UpdateManager::UpdateManager(UpdateServices services, UpdateSettings settings)
    : services_(std::move(services)), settings_(std::move(settings)) {}

void UpdateManager::setup() {
  if (!settings_.feed || trimmed(*settings_.feed).empty()) return;  // no updater: honestly off
  feedAddress_ = releaseFeedAddress(*settings_.feed);
  if (!feedAddress_) {
    services_.logger.system(
        "[Updater] Not checking for updates: the release feed must be an "
        "https:// or file:// address or an absolute path");
    return;
  }
  auto key = settings_.publicKey ? decodeBinaryText(*settings_.publicKey, 32) : std::nullopt;
  if (!key) {
    services_.logger.system(
        "[Updater] Not checking for updates: QUIBEX_UPDATE_PUBLIC_KEY must "
        "hold the feed's Ed25519 public key (32 bytes, Base64 or hex)");
    return;
  }
  publicKey_ = *key;
  configured_ = true;
  if (onCanCheckChanged) onCanCheckChanged();
  scheduleAutomaticCheck(settings_.firstAutomaticCheck);
}

void UpdateManager::scheduleAutomaticCheck(std::chrono::milliseconds delay) {
  automaticCheck_.cancel();
  automaticCheck_ = services_.loop.postDelayed(delay, weakFactory_.bind([](UpdateManager& self) {
    if (!self.checking_) self.startCheck(false);
    self.scheduleAutomaticCheck(self.settings_.automaticInterval);
  }));
}

void UpdateManager::setChecking(bool checking) {
  if (checking_ == checking) return;
  checking_ = checking;
  if (onCanCheckChanged) onCanCheckChanged();
}

void UpdateManager::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  startCheck(true);
}

void UpdateManager::startCheck(bool userInitiated) {
  setChecking(true);
  auto hop = [loop = &services_.loop, weak = weakFactory_.weakRef()](auto step) {
    return [loop, weak, step](FetchResult result) mutable {
      loop->post([weak, step, result = std::move(result)]() mutable {
        if (UpdateManager* self = weak.get()) step(*self, std::move(result));
      });
    };
  };
  auto fail = [userInitiated](UpdateManager& self, const std::string& why) {
    self.finishCheck(userInitiated, tl::unexpected(why));
  };
  auto accepted = [](const FetchResult& r) -> std::optional<std::string> {
    if (!r) return r.error().description;
    if (r->status != 0 && r->status != 200) return "HTTP status " + std::to_string(r->status);
    return std::nullopt;
  };
  FetchRequest feedRequest{*feedAddress_, {}, std::chrono::seconds(30), 1u << 20};
  services_.http.fetch(
      feedRequest, hop([=, hop = hop](UpdateManager& self, FetchResult feed) {
        if (auto why = accepted(feed))
          return fail(self, "the release feed is unreachable: " + *why);
        FetchRequest sigRequest{*self.feedAddress_ + ".sig", {}, std::chrono::seconds(30), 4096};
        self.services_.http.fetch(
            sigRequest, hop([=, body = feed->body](UpdateManager& self, FetchResult sig) {
              if (auto why = accepted(sig))
                return fail(self, "the release feed's signature is unreachable: " + *why);
              auto signature = decodeBinaryText(sig->body, 64);
              if (!signature || !verifyEd25519(body, *signature, self.publicKey_))
                return fail(self, "the release feed's signature does not verify; feed refused");
              self.finishCheck(userInitiated, parseReleaseFeed(body));
            }));
      }));
}

void UpdateManager::finishCheck(bool userInitiated, tl::expected<ReleaseInfo, std::string> result) {
  setChecking(false);
  if (!result) {
    services_.logger.system("[Updater] Update check failed: " + result.error());
    if (userInitiated)
      services_.alerts.showAlert(
          "Update Error!",
          "An error occurred in retrieving update information. Please try again later.");
    return;
  }
  const std::string& current = settings_.currentVersion;
  if (compareVersions(result->version, current) <= 0) {
    services_.logger.system("[Updater] Up to date: newest release " + result->version +
                            ", running " + current);
    if (userInitiated)
      services_.alerts.showAlert(
          "You\u2019re up to date!",
          "Quibex " + current + " is currently the newest version available.");
    return;
  }
  services_.logger.system("[Updater] A newer release is available: " + result->version);
  std::string text = "Quibex " + result->version + " is now available\u2014you have " + current +
                     ". Would you like to see its release page?";
  if (result->notes && !result->notes->empty()) text += "\n\n" + *result->notes;
  services_.alerts.runAlert(
      AlertRequest{"A new version of Quibex is available!",
                   text,
                   {"View Release Page", "Remind Me Later"},
                   AlertRequest::Style::informational},
      [&workspace = services_.workspace, &logger = services_.logger,
       page = result->releasePage](int button) {
        if (button != 0) return;
        workspace.openUrl(page, [&logger](WorkspaceOutcome outcome) {
          if (!outcome)
            logger.system("[Updater] Could not open the release page: " + outcome.error());
        });
      });
}

void UpdateManager::useInstalledVersion() {
  services_.alerts.runAlert(
      AlertRequest{"Use the installed version?",
                   "Quibex will stop using the update it downloaded and restart with the "
                   "version you installed. A newer update still installs when one is "
                   "published.",
                   {"Use Installed Version", "Cancel"},
                   AlertRequest::Style::warning},
      weakFactory_.bind([](UpdateManager& self, int button) {
        if (button != 0) return;
        self.services_.logger.app("[AppDelegate] useInstalledVersion: stopping the sidecar");
        self.services_.shell.beginUserStop();
        self.services_.loop.postDelayed(
            self.settings_.restartDelay, self.weakFactory_.bind([](UpdateManager& self) {
              auto condemned = SidecarOverlay::useInstalledVersion(
                  self.services_.server.resolvedDataDir(), self.services_.wallClock(),
                  self.services_.logger, self.services_.overlayWriter);
              std::string list;
              for (size_t i = 0; i < condemned.size(); ++i) list += (i ? ", " : "") + condemned[i];
              if (condemned.empty()) list = "nothing (no update was running)";
              self.services_.logger.app("[AppDelegate] useInstalledVersion: condemned " + list);
              self.services_.shell.resumeAfterUserStop(/*reloadSidepanel=*/true);
            }));
      }));
}

}  // namespace quibex
