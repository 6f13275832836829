#include "auth/location_channel.h"

#include <cmath>

namespace quibex {

namespace {

bool isDenied(LocationAuthorization s) {
  return s == LocationAuthorization::denied || s == LocationAuthorization::restricted;
}
bool isAuthorized(LocationAuthorization s) {
  return s == LocationAuthorization::authorizedAlways ||
         s == LocationAuthorization::authorizedWhenInUse;
}

}  // namespace

const std::set<std::string>& LocationChannel::acceptedActions() {
  static const std::set<std::string> actions = {"checkPermission", "getCurrentLocation"};
  return actions;
}

std::string LocationChannel::permissionDeniedText(std::string_view platform) {
  if (platform == "macos")
    return "Location permission denied. Please grant access in System Settings > Privacy & "
           "Security > Location Services.";
  return "Location permission denied. Please turn on Location Services and allow Quibex in "
         "your desktop's privacy settings (GNOME: Settings > Privacy > Location Services).";
}

std::string LocationChannel::statusText(LocationAuthorization status) {
  switch (status) {
    case LocationAuthorization::authorizedAlways:
    case LocationAuthorization::authorizedWhenInUse:
      return "granted";
    case LocationAuthorization::restricted:
      return "restricted";
    case LocationAuthorization::denied:
      return "denied";
    case LocationAuthorization::notDetermined:
      break;
  }
  return "unknown";
}

LocationChannel::LocationChannel(MainLoop& loop, Logger& logger,
                                 std::unique_ptr<LocationProvider> provider, std::string platform)
    : loop_(loop),
      logger_(logger),
      locationManager_(std::move(provider)),
      platform_(std::move(platform)) {
  locationManager_->setDelegate(this);
}

LocationChannel::~LocationChannel() { locationManager_->setDelegate(nullptr); }

void LocationChannel::didReceiveScriptMessage(const BridgeMessage& message) {
  auto request = BridgeHelper::parseBridgeMessage(message, "LocationChannel", logger_);
  if (!request) return;
  if (request->action == "checkPermission") {
    resolveLater(request->callId, request->webView,
                 Json{{"status", statusText(locationManager_->authorizationStatus())}});
  } else if (request->action == "getCurrentLocation") {
    getCurrentLocation(*request);
  } else {
    BridgeHelper::reject(request->callId, "Unknown action: " + request->action, request->webView,
                         logger_);
  }
}

void LocationChannel::getCurrentLocation(const BridgeRequest& request) {
  std::string optionsText = "{}";
  if (!request.args.empty() && request.args[0].is_string())
    optionsText = request.args[0].get<std::string>();
  bool highAccuracy = false;
  if (auto options = parseJson(optionsText)) {
    auto accuracy = getString(*options, "accuracy");
    highAccuracy = accuracy && (*accuracy == "best" || *accuracy == "precise");
  }
  LocationAuthorization status = locationManager_->authorizationStatus();
  if (status == LocationAuthorization::restricted) {
    // The system does not let this program ask at all.
    rejectLater(request.callId, request.webView, permissionDeniedText(platform_));
    return;
  }
  // A newer request replaces an older one, which is never answered.
  takePendingRequest();
  // A refusal is asked about again: the user may have allowed it since.
  pendingRequest_ = PendingRequest{request.callId, request.webView, highAccuracy,
                                   status == LocationAuthorization::denied, std::nullopt};
  if (isAuthorized(status)) {
    askForLocation(highAccuracy);
  } else {
    locationManager_->requestWhenInUseAuthorization();
  }
}

void LocationChannel::askForLocation(bool highAccuracy) {
  if (pendingRequest_) {
    // The service may never produce a fix (no source, nothing in range): the request is
    // answered anyway.
    if (pendingRequest_->fixTimer) pendingRequest_->fixTimer->cancel();
    pendingRequest_->fixTimer =
        loop_.postDelayed(fixTimeout, weakFactory_.bind([](LocationChannel& self) {
          auto request = self.takePendingRequest();
          if (!request) return;
          self.logger_.system("[LocationChannel] No location within " +
                              std::to_string(fixTimeout.count()) + " s");
          self.rejectLater(request->callId, request->webView, "Location temporarily unavailable");
        }));
  }
  locationManager_->setDesiredAccuracy(highAccuracy ? LocationAccuracy::best
                                                    : LocationAccuracy::kilometer);
  locationManager_->requestLocation();
}

std::optional<LocationChannel::PendingRequest> LocationChannel::takePendingRequest() {
  std::optional<PendingRequest> request = std::move(pendingRequest_);
  pendingRequest_.reset();
  if (request && request->fixTimer) request->fixTimer->cancel();
  return request;
}

void LocationChannel::locationAuthorizationDidChange(LocationAuthorization status) {
  if (!pendingRequest_) return;
  if (isDenied(status)) {
    PendingRequest request = std::move(*takePendingRequest());
    rejectLater(
        request.callId, request.webView,
        request.askedAfterRefusal ? permissionDeniedText(platform_) : "Location permission denied");
  } else if (isAuthorized(status)) {
    askForLocation(pendingRequest_->highAccuracy);
  }
}

void LocationChannel::locationsDidUpdate(const std::vector<LocationFix>& fixes) {
  if (!pendingRequest_ || fixes.empty()) return;
  const LocationFix& fix = fixes.back();
  PendingRequest request = std::move(*takePendingRequest());
  Json result = {{"latitude", fix.latitude},
                 {"longitude", fix.longitude},
                 {"timestamp", static_cast<std::int64_t>(std::trunc(fix.timestamp * 1000.0))},
                 {"accuracy", fix.horizontalAccuracy}};
  resolveLater(request.callId, request.webView, Json{{"result", std::move(result)}});
}

void LocationChannel::locationDidFail(const LocationError& error) {
  if (!pendingRequest_) return;
  PendingRequest request = std::move(*takePendingRequest());
  std::string message;
  switch (error.kind) {
    case LocationError::Kind::locationUnknown:
      message = "Location temporarily unavailable";
      break;
    case LocationError::Kind::network:
      message = "Network error getting location";
      break;
    case LocationError::Kind::denied:
      message = "Location permission denied";
      break;
    case LocationError::Kind::other:
    case LocationError::Kind::otherDomain:
      message = "Location error: " + error.description;
      break;
  }
  if (!error.description.empty())
    logger_.system("[LocationChannel] Location request failed: " + error.description);
  rejectLater(request.callId, request.webView, std::move(message));
}

void LocationChannel::resolveLater(const std::string& callId, std::weak_ptr<BridgeWebView> webView,
                                   Json result) {
  loop_.post(
      weakFactory_.bind([callId, webView, result = std::move(result)](LocationChannel& self) {
        if (auto view = webView.lock()) BridgeHelper::resolve(callId, result, view, self.logger_);
      }));
}

void LocationChannel::rejectLater(const std::string& callId, std::weak_ptr<BridgeWebView> webView,
                                  std::string message) {
  loop_.post(
      weakFactory_.bind([callId, webView, message = std::move(message)](LocationChannel& self) {
        if (auto view = webView.lock()) BridgeHelper::reject(callId, message, view, self.logger_);
      }));
}

}  // namespace quibex
