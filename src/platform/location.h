// The desktop's location service as the location channel sees it: an authorisation state,
// a desired accuracy and one-shot location requests, with answers through a delegate.
// Created by the channel's owner and used on the main loop only; every delegate call
// arrives on the main loop, never from inside the call that caused it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quibex {

enum class LocationAuthorization {
  notDetermined,  ///< not asked yet (or the service cannot say)
  restricted,     ///< the system does not let this program ask
  denied,
  authorizedAlways,
  authorizedWhenInUse,
};

enum class LocationAccuracy {
  best,       ///< the most precise fix the service can give
  kilometer,  ///< about one kilometre is enough
};

struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  /// Radius of uncertainty in metres.
  double horizontalAccuracy = 0;
  /// When the fix was taken, in seconds since 1970 (fractional).
  double timestamp = 0;
};

struct LocationError {
  enum class Kind {
    locationUnknown,  ///< no fix can be had right now (no service, no source)
    network,
    denied,
    other,        ///< another error of the location service
    otherDomain,  ///< an error that did not come from the location service itself
  };
  Kind kind = Kind::other;
  std::string description;
};

class LocationProviderDelegate {
 public:
  virtual ~LocationProviderDelegate() = default;
  virtual void locationAuthorizationDidChange(LocationAuthorization status) = 0;
  /// Oldest first; may be empty.
  virtual void locationsDidUpdate(const std::vector<LocationFix>& fixes) = 0;
  virtual void locationDidFail(const LocationError& error) = 0;
};

class LocationProvider {
 public:
  virtual ~LocationProvider() = default;
  /// The delegate must outlive this provider or be replaced by null first.
  virtual void setDelegate(LocationProviderDelegate* delegate) = 0;
  virtual LocationAuthorization authorizationStatus() const = 0;
  /// Asks the user (or the service) for permission while in use; the answer arrives through
  /// locationAuthorizationDidChange, or locationDidFail when the service cannot be asked.
  virtual void requestWhenInUseAuthorization() = 0;
  virtual void setDesiredAccuracy(LocationAccuracy accuracy) = 0;
  /// Asks for one location; it arrives through locationsDidUpdate or locationDidFail.
  virtual void requestLocation() = 0;
};

}  // namespace quibex
