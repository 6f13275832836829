#include "platform/linux/dbus/geoclue_location_provider.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace quibex {

namespace {

constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// GeoClue's accuracy levels.
constexpr guint32 kLevelNeighborhood = 5;  // about a kilometre
constexpr guint32 kLevelExact = 8;

guint32 levelFor(LocationAccuracy accuracy) {
  return accuracy == LocationAccuracy::best ? kLevelExact : kLevelNeighborhood;
}

}  // namespace

struct GeoClueLocationProvider::State : std::enable_shared_from_this<State> {
  GBusType busType = G_BUS_TYPE_SYSTEM;
  std::string desktopId;
  LocationProviderDelegate* delegate = nullptr;
  LocationAuthorization status = LocationAuthorization::notDetermined;
  LocationAccuracy desired = LocationAccuracy::kilometer;

  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  std::string clientPath;
  guint signalId = 0;
  bool connecting = false;
  std::vector<std::function<void(std::optional<LocationError>)>> waitingForClient;

  bool started = false;
  bool starting = false;
  guint32 startedLevel = 0;
  bool wantLocation = false;
  std::string lastLocationPath;  // since the client was last started

  ~State() {
    g_cancellable_cancel(cancellable);
    if (bus && signalId) g_dbus_connection_signal_unsubscribe(bus, signalId);
    if (bus && started && !clientPath.empty())
      g_dbus_connection_call(bus, kService, clientPath.c_str(), kClientInterface, "Stop", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  // What a D-Bus failure means for the page.
  static LocationError classify(const GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)))
      return {LocationError::Kind::locationUnknown, "GeoClue2 is not available: " + message};
    if (error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
      return {LocationError::Kind::denied, message};
    if (error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
      return {LocationError::Kind::locationUnknown, "GeoClue2 did not answer: " + message};
    return {LocationError::Kind::other, message};
  }

  static bool cancelled(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  }

  struct Pending {
    std::weak_ptr<State> state;
    std::function<void(State&, GVariant* reply, GError* error)> then;
  };

  static void callDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto state = pending->state.lock();
    if (state && !cancelled(error)) pending->then(*state, reply, error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  void call(const std::string& path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* replyType,
            std::function<void(State&, GVariant*, GError*)> then) {
    g_dbus_connection_call(bus, kService, path.c_str(), interface, method, parameters, replyType,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &State::callDone,
                           new Pending{weak_from_this(), std::move(then)});
  }

  void setProperty(const char* name, GVariant* value,
                   std::function<void(State&, GVariant*, GError*)> then) {
    call(clientPath, kProperties, "Set", g_variant_new("(ssv)", kClientInterface, name, value),
         nullptr, std::move(then));
  }

  // --- the client ---

  void clientReady(std::optional<LocationError> error) {
    connecting = false;
    auto waiting = std::move(waitingForClient);
    waitingForClient.clear();
    for (auto& then : waiting) then(error);
  }

  void ensureClient(std::function<void(std::optional<LocationError>)> then) {
    if (!clientPath.empty()) {
      then(std::nullopt);
      return;
    }
    waitingForClient.push_back(std::move(then));
    if (connecting) return;
    connecting = true;
    if (bus) {
      getClient();
      return;
    }
    g_bus_get(busType, cancellable, &State::busReady, new std::weak_ptr<State>(weak_from_this()));
  }

  static void busReady(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto state = weak->lock();
    if (!state || cancelled(error)) {
      if (bus) g_object_unref(bus);
      if (error) g_error_free(error);
      return;
    }
    if (!bus) {
      LocationError failure{LocationError::Kind::locationUnknown,
                            std::string("GeoClue2 is not available: ") +
                                (error && error->message ? error->message : "no bus")};
      if (error) g_error_free(error);
      state->clientReady(failure);
      return;
    }
    state->bus = bus;
    state->getClient();
  }

  void getClient() {
    call(kManagerPath, kManagerInterface, "GetClient", nullptr, G_VARIANT_TYPE("(o)"),
         [](State& self, GVariant* reply, GError* error) {
           if (error) {
             self.clientReady(classify(error));
             return;
           }
           const gchar* path = nullptr;
           g_variant_get(reply, "(&o)", &path);
           std::string clientPath = path;
           self.setClientPath(clientPath);
         });
  }

  void setClientPath(const std::string& path) {
    clientPath = path;
    signalId = g_dbus_connection_signal_subscribe(
        bus, kService, kClientInterface, "LocationUpdated", clientPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::locationUpdated,
        new std::weak_ptr<State>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    setProperty("DesktopId", g_variant_new_string(desktopId.c_str()),
                [](State& self, GVariant*, GError* error) {
                  if (error) {
                    // Without its desktop id the client cannot be authorised; start over
                    // on the next request.
                    LocationError failure = classify(error);
                    self.forgetClient();
                    self.clientReady(failure);
                    return;
                  }
                  self.clientReady(std::nullopt);
                });
  }

  void forgetClient() {
    if (bus && signalId) g_dbus_connection_signal_unsubscribe(bus, signalId);
    signalId = 0;
    clientPath.clear();
    started = false;
  }

  // Starts (or restarts) the client at `level`; `then` hears the outcome.
  void startClient(guint32 level, std::function<void(std::optional<LocationError>)> then) {
    auto doStart = [level, then](State& self) {
      self.setProperty("RequestedAccuracyLevel", g_variant_new_uint32(level),
                       [level, then](State& self, GVariant*, GError* error) {
                         if (error) {
                           then(classify(error));
                           return;
                         }
                         self.call(self.clientPath, kClientInterface, "Start", nullptr, nullptr,
                                   [level, then](State& self, GVariant*, GError* error) {
                                     if (error) {
                                       then(classify(error));
                                       return;
                                     }
                                     self.started = true;
                                     self.startedLevel = level;
                                     self.lastLocationPath.clear();
                                     then(std::nullopt);
                                   });
                       });
    };
    if (!started) {
      doStart(*this);
      return;
    }
    started = false;
    call(clientPath, kClientInterface, "Stop", nullptr, nullptr,
         [doStart](State& self, GVariant*, GError*) { doStart(self); });
  }

  // --- authorisation and locations ---

  void becameAuthorized() {
    if (status == LocationAuthorization::authorizedWhenInUse) return;
    status = LocationAuthorization::authorizedWhenInUse;
    if (delegate) delegate->locationAuthorizationDidChange(status);
  }

  // A failure while asking: a refusal changes the authorisation, anything else fails the
  // request.
  void failed(const LocationError& error) {
    wantLocation = false;
    if (error.kind == LocationError::Kind::denied) {
      status = LocationAuthorization::denied;
      if (delegate) delegate->locationAuthorizationDidChange(status);
      return;
    }
    if (delegate) delegate->locationDidFail(error);
  }

  void requestAuthorization() {
    ensureClient([self = weak_from_this()](std::optional<LocationError> error) {
      auto state = self.lock();
      if (!state) return;
      if (error) {
        state->failed(*error);
        return;
      }
      if (state->started) {
        state->becameAuthorized();
        return;
      }
      if (state->starting) return;  // the running start reports the outcome
      state->starting = true;
      state->startClient(levelFor(state->desired), [self](std::optional<LocationError> error) {
        auto state = self.lock();
        if (!state) return;
        state->starting = false;
        if (error) {
          state->failed(*error);
          return;
        }
        state->becameAuthorized();
        state->deliverIfWanted();
      });
    });
  }

  void requestLocation() {
    wantLocation = true;
    ensureClient([self = weak_from_this()](std::optional<LocationError> error) {
      auto state = self.lock();
      if (!state) return;
      if (error) {
        state->failed(*error);
        return;
      }
      if (state->starting) return;  // the running start delivers when it is done
      guint32 level = levelFor(state->desired);
      if (state->started && state->startedLevel == level) {
        state->deliverIfWanted();
        return;
      }
      state->starting = true;
      state->startClient(level, [self](std::optional<LocationError> error) {
        auto state = self.lock();
        if (!state) return;
        state->starting = false;
        if (error) {
          state->failed(*error);
          return;
        }
        state->becameAuthorized();
        state->deliverIfWanted();
      });
    });
  }

  static void locationUpdated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || !state->started) return;
    const gchar* oldPath = nullptr;
    const gchar* newPath = nullptr;
    g_variant_get(parameters, "(&o&o)", &oldPath, &newPath);
    state->lastLocationPath = newPath;
    state->deliverIfWanted();
  }

  void deliverIfWanted() {
    if (!wantLocation || !started || lastLocationPath.empty() || lastLocationPath == "/") return;
    call(lastLocationPath, kProperties, "GetAll", g_variant_new("(s)", kLocationInterface),
         G_VARIANT_TYPE("(a{sv})"), [](State& self, GVariant* reply, GError* error) {
           if (!self.wantLocation) return;
           if (error) {
             self.failed(classify(error));
             return;
           }
           GVariant* properties = g_variant_get_child_value(reply, 0);
           LocationFix fix;
           g_variant_lookup(properties, "Latitude", "d", &fix.latitude);
           g_variant_lookup(properties, "Longitude", "d", &fix.longitude);
           g_variant_lookup(properties, "Accuracy", "d", &fix.horizontalAccuracy);
           guint64 seconds = 0, micros = 0;
           if (g_variant_lookup(properties, "Timestamp", "(tt)", &seconds, &micros) &&
               seconds != 0) {
             fix.timestamp = static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
           } else {
             fix.timestamp =
                 std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
           }
           g_variant_unref(properties);
           self.wantLocation = false;
           // One fix was asked for: stop until the next request.
           self.started = false;
           self.call(self.clientPath, kClientInterface, "Stop", nullptr, nullptr,
                     [](State&, GVariant*, GError*) {});
           if (self.delegate) self.delegate->locationsDidUpdate({fix});
         });
  }
};

GeoClueLocationProvider::GeoClueLocationProvider(Bus bus, std::string desktopId)
    : state_(std::make_shared<State>()) {
  state_->busType = bus == Bus::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION;
  state_->desktopId = std::move(desktopId);
}

GeoClueLocationProvider::~GeoClueLocationProvider() { state_->delegate = nullptr; }

void GeoClueLocationProvider::setDelegate(LocationProviderDelegate* delegate) {
  state_->delegate = delegate;
}

LocationAuthorization GeoClueLocationProvider::authorizationStatus() const {
  return state_->status;
}

void GeoClueLocationProvider::requestWhenInUseAuthorization() { state_->requestAuthorization(); }

void GeoClueLocationProvider::setDesiredAccuracy(LocationAccuracy accuracy) {
  state_->desired = accuracy;
}

void GeoClueLocationProvider::requestLocation() { state_->requestLocation(); }

}  // namespace quibex
