// LocationChannel: serves the page's `location` channel over the desktop's location
// service: the permission state, and one current location at a time (a newer request
// replaces an older one, which is then never answered). A refusal is not remembered: each
// request after one asks the service again, so a permission granted later takes effect at
// once. A request waits for its fix at most `fixTimeout`. Owned by the composition root
// (shared_ptr, so the bridge gate holds it weakly) together with its provider; main loop
// only. `platform` ("linux" or "macos") picks where the denial text sends the user.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"
#include "platform/location.h"

namespace quibex {

class LocationChannel final : public BridgeMessageHandler, public LocationProviderDelegate {
 public:
  /// The `location` channel's declared actions.
  static const std::set<std::string>& acceptedActions();
  /// The answer to a call made while the permission is denied or restricted.
  static std::string permissionDeniedText(std::string_view platform);
  /// How long a permitted request waits for the service's fix before it is answered
  /// "Location temporarily unavailable".
  static constexpr std::chrono::seconds fixTimeout{30};
  /// The status reported to the page for an authorisation state.
  static std::string statusText(LocationAuthorization status);

  LocationChannel(MainLoop& loop, Logger& logger, std::unique_ptr<LocationProvider> provider,
                  std::string platform);
  ~LocationChannel() override;
  LocationChannel(const LocationChannel&) = delete;
  LocationChannel& operator=(const LocationChannel&) = delete;

  void didReceiveScriptMessage(const BridgeMessage& message) override;

  void locationAuthorizationDidChange(LocationAuthorization status) override;
  void locationsDidUpdate(const std::vector<LocationFix>& fixes) override;
  void locationDidFail(const LocationError& error) override;

  bool hasPendingRequest() const { return pendingRequest_.has_value(); }

 private:
  struct PendingRequest {
    std::string callId;
    std::weak_ptr<BridgeWebView> webView;
    bool highAccuracy = false;
    /// Asked while the permission stood refused: a refusal again gets the directions.
    bool askedAfterRefusal = false;
    std::optional<TimerHandle> fixTimer;
  };

  void getCurrentLocation(const BridgeRequest& request);
  void askForLocation(bool highAccuracy);
  /// Clears the pending request (and its timer), handing it back.
  std::optional<PendingRequest> takePendingRequest();
  /// Answers on the next turn of the loop.
  void resolveLater(const std::string& callId, std::weak_ptr<BridgeWebView> webView, Json result);
  void rejectLater(const std::string& callId, std::weak_ptr<BridgeWebView> webView,
                   std::string message);

  MainLoop& loop_;
  Logger& logger_;
  std::unique_ptr<LocationProvider> locationManager_;
  std::string platform_;
  std::optional<PendingRequest> pendingRequest_;
  WeakFactory<LocationChannel> weakFactory_{this};  // last member
};

}  // namespace quibex
