// Scripted location service for tests: the test sets the authorisation, reads what the
// channel asked for and plays the service's answers. Answers are delivered when the test
// calls one of the play functions, on the test's thread. Used from one thread.
#pragma once

#include <vector>

#include "platform/location.h"

namespace quibex {

class SimLocationProvider final : public LocationProvider {
 public:
  void setDelegate(LocationProviderDelegate* d) override { delegate = d; }
  LocationAuthorization authorizationStatus() const override { return authorization; }
  void requestWhenInUseAuthorization() override { ++authorizationRequests; }
  void setDesiredAccuracy(LocationAccuracy accuracy) override {
    desiredAccuracies.push_back(accuracy);
  }
  void requestLocation() override { ++locationRequests; }

  /// The user answered the prompt: the status changes and the delegate hears of it.
  void playAuthorization(LocationAuthorization status) {
    authorization = status;
    if (delegate) delegate->locationAuthorizationDidChange(status);
  }
  void playLocations(const std::vector<LocationFix>& fixes) {
    if (delegate) delegate->locationsDidUpdate(fixes);
  }
  void playFailure(const LocationError& error) {
    if (delegate) delegate->locationDidFail(error);
  }

  LocationAuthorization authorization = LocationAuthorization::notDetermined;
  int authorizationRequests = 0;
  int locationRequests = 0;
  /// Every accuracy set, in order.
  std::vector<LocationAccuracy> desiredAccuracies;
  LocationProviderDelegate* delegate = nullptr;
};

}  // namespace quibex
