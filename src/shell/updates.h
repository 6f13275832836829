// Application updates and the way back to the installed sidecar. Linux has no signed-bundle
// updater, so the application is not updated in place: with no release feed configured,
// checking stays disabled. With a feed (an https or file address and an Ed25519 public key
// in the settings) "Check for Updates…" fetches the small release feed and its detached
// signature, refuses a feed whose signature does not verify, and offers the release page of
// a newer version. "Use the Installed Version…" condemns the running over-the-air bundles and
// restarts the sidecar from the packaged one. Built once by the composition root; main loop
// only; fetches complete on the fetcher's thread and hop back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/iso8601.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "overlay/durable.h"
#include "platform/dialogs.h"
#include "platform/http_fetcher.h"
#include "platform/workspace.h"
#include "shell/app_shell.h"
#include "sidecar/server_manager.h"

namespace quibex {

/// The newest release a feed lists.
struct ReleaseInfo {
  std::string version;
  std::string releasePage;  ///< http(s) address of its page
  std::optional<std::string> notes;
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

/// The feed: {"releases": [{"version": "0.2.0", "releasePage": "https://...", "notes": "..."}]};
/// the error names what is wrong. The release with the highest version wins.
tl::expected<ReleaseInfo, std::string> parseReleaseFeed(std::string_view feed);
/// Dotted numeric versions ("1.10.0" > "1.9.2"; a missing part is 0; a pre-release suffix
/// after "-" sorts before the plain version). Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);
/// A key or signature written as Base64 or hexadecimal, decoded when it has `size` bytes.
std::optional<std::string> decodeBinaryText(std::string_view text, std::size_t size);
/// Ed25519 over `message` with a raw 32-byte public key and a raw 64-byte signature.
bool verifyEd25519(std::string_view message, std::string_view signature,
                   std::string_view publicKey);
/// The fetch address for the feed setting: https:// and file:// as they are, an absolute
/// path as a file:// address; nullopt for anything else (plain http is refused).
std::optional<std::string> releaseFeedAddress(std::string_view setting);

struct UpdateSettings {
  std::optional<std::string> feed;       ///< QUIBEX_UPDATE_FEED
  std::optional<std::string> publicKey;  ///< QUIBEX_UPDATE_PUBLIC_KEY
  std::string currentVersion;
  /// Automatic checks: the first this long after `setup`, then at this interval.
  std::chrono::milliseconds firstAutomaticCheck{std::chrono::minutes(1)};
  std::chrono::milliseconds automaticInterval{std::chrono::hours(24)};
  /// Stop to start for "Use the Installed Version…".
  std::chrono::milliseconds restartDelay{2500};
};

struct UpdateServices {
  MainLoop& loop;
  Logger& logger;
  HttpFetcher& http;
  Alerts& alerts;  ///< alerts and questions
  Workspace& workspace;
  AppShell& shell;
  ServerManager& server;
  OverlayWriter& overlayWriter;
  std::function<SystemTime()> wallClock;
};

class UpdateManager {
 public:
  UpdateManager(UpdateServices services, UpdateSettings settings);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  /// Reads the configuration; with a usable feed and key, checking becomes possible and the
  /// automatic checks are scheduled. A feed without a usable key is logged and stays off.
  void setup();
  /// True while a configured check could start (not during a check).
  bool canCheckForUpdates() const { return configured_ && !checking_; }
  bool isConfigured() const { return configured_; }
  /// "Check for Updates…": the result is always shown.
  void checkForUpdates();
  /// "Use the Installed Version…", with its confirmation.
  void useInstalledVersion();

  /// Called whenever `canCheckForUpdates` changes.
  std::function<void()> onCanCheckChanged;

 private:
  void startCheck(bool userInitiated);
  void finishCheck(bool userInitiated, tl::expected<ReleaseInfo, std::string> result);
  void scheduleAutomaticCheck(std::chrono::milliseconds delay);
  void setChecking(bool checking);

  UpdateServices services_;
  UpdateSettings settings_;
  std::optional<std::string> feedAddress_;
  std::string publicKey_;
  bool configured_ = false;
  bool checking_ = false;
  TimerHandle automaticCheck_;
  WeakFactory<UpdateManager> weakFactory_{this};  // last member
};

}  // namespace quibex
