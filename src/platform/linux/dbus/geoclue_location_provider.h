// LocationProvider over GeoClue2 on D-Bus (the system bus in the product; tests point it
// at a private session bus with a stand-in service). Nothing is asked until the first
// request. Authorisation is what GeoClue says when a client starts: a start that succeeds
// means granted, AccessDenied means denied (the desktop's agent or GeoClue's configuration
// refused); before that it is not determined. A missing GeoClue2 ends requests with
// `locationUnknown`. Each location request starts the client at the accuracy wanted and
// stops it after the first fix. Main loop only: the calls are asynchronous on the GLib
// main context of the thread that makes them, where every delegate call also arrives.
#pragma once

#include <memory>
#include <string>

#include "platform/location.h"

namespace quibex {

class GeoClueLocationProvider final : public LocationProvider {
 public:
  enum class Bus { system, session };

  /// `desktopId` is the desktop file's name without ".desktop", which GeoClue and the
  /// desktop's agent use to decide and remember the permission.
  explicit GeoClueLocationProvider(Bus bus = Bus::system, std::string desktopId = "quibex");
  ~GeoClueLocationProvider() override;
  GeoClueLocationProvider(const GeoClueLocationProvider&) = delete;
  GeoClueLocationProvider& operator=(const GeoClueLocationProvider&) = delete;

  void setDelegate(LocationProviderDelegate* delegate) override;
  LocationAuthorization authorizationStatus() const override;
  void requestWhenInUseAuthorization() override;
  void setDesiredAccuracy(LocationAccuracy accuracy) override;
  void requestLocation() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quibex
