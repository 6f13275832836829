// The auth and location channels on a real desktop session (CTest runs this program
// through desktop_session.sh): the keychain actions on an unlocked gnome-keyring, values
// that outlive the process that stored them, a Google sign-in through the desktop's
// default browser handler and the real loopback listener, and location through GeoClue2
// (a stand-in service on the session bus). The NoServices cases run on a bare session bus
// with neither a Secret Service nor GeoClue2.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "auth/auth_channel.h"
#include "auth/fetcher_auth_http_client.h"
#include "auth/location_channel.h"
#include "base/serial_queue.h"
#include "idp_support.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/dbus/geoclue_location_provider.h"
#include "platform/linux/dbus/secret_store_linux.h"
#include "platform/linux/web_auth_linux.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;

/// The auth channel as the host builds it: libsecret on a serial worker, the GIO browser,
/// the loopback listener and the curl client.
struct HostAuth {
  explicit HostAuth(EnvLookup env = fixedEnvironment({}), AuthChannelSettings settings = {},
                    AuthHttpOptions http = {})
      : http(loop, std::make_unique<CurlHttpClient>(), http), keychain(store, std::move(env)) {
    channel = std::make_shared<AuthChannel>(
        AuthChannelServices{loop, logger, this->http, browser, loopback, keychain,
                            [this](Task task) { queue.async(std::move(task)); }},
        settings);
  }
  ~HostAuth() { channel.reset(); }

  /// "resolve JSON" or "reject TEXT" for one call.
  std::string call(const std::string& action, Json args) {
    auto view = std::make_shared<RecordingBridgeWebView>();
    channel->didReceiveScriptMessage(
        {"auth", Json{{"callId", "c"}, {"action", action}, {"args", args}}, view});
    test::runUntil(loop, [&] { return !view->resolved.empty() || !view->rejected.empty(); });
    if (!view->resolved.empty()) return "resolve " + view->resolved[0].second.dump();
    if (!view->rejected.empty()) return "reject " + view->rejected[0].second;
    return "<no answer>";
  }

  GlibMainLoop loop;
  RecordingLogger logger;
  FetcherAuthHttpClient http;
  GioSystemBrowser browser;
  PosixLoopbackRedirectServer loopback;
  LibsecretStore store;
  KeychainHelper keychain;
  SerialQueue queue{"ai.quibex.keychain"};
  std::shared_ptr<AuthChannel> channel;
};

/// How many items the Secret Service holds for (service, account), whatever their schema,
/// asked over its own D-Bus interface.
int itemCount(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  GVariant* reply = bus ? g_dbus_connection_call_sync(
                              bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "SearchItems",
                              g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                        : nullptr;
  if (bus) g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << (error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return -1;
  }
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  int n = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return n;
}

TEST(SecretService, KeychainActionsKeepOneItemPerKeyAndServicesApart) {
  using namespace std::string_literals;
  HostAuth host;
  const std::string value = "zoë \xF0\x9F\x94\x91 NUL:\0:end"s;
  EXPECT_EQ(host.call("keychainRemove", {"never-set"}), "resolve null");
  EXPECT_EQ(host.call("keychainGet", {"token"}), "resolve null");
  EXPECT_EQ(host.call("keychainSet", {"token", "first"}), "resolve null");
  EXPECT_EQ(host.call("keychainSet", {"token", value}), "resolve null");
  EXPECT_EQ(itemCount("ai.quibex.quibex", "token"), 1);
  EXPECT_EQ(host.call("keychainGet", {"token"}), "resolve " + Json(value).dump());

  // Another service name sees none of it and keeps its own value.
  HostAuth other(fixedEnvironment({{"QUIBEX_KEYCHAIN_SERVICE", "ai.quibex.other"}}));
  EXPECT_EQ(other.call("keychainGet", {"token"}), "resolve null");
  EXPECT_EQ(other.call("keychainSet", {"token", "theirs"}), "resolve null");
  EXPECT_EQ(host.call("keychainGet", {"token"}), "resolve " + Json(value).dump());
  EXPECT_EQ(other.call("keychainGet", {"token"}), "resolve \"theirs\"");

  EXPECT_EQ(host.call("keychainRemove", {"token"}), "resolve null");
  EXPECT_EQ(itemCount("ai.quibex.quibex", "token"), 0);
  EXPECT_EQ(host.call("keychainGet", {"token"}), "resolve null");
  EXPECT_EQ(other.call("keychainGet", {"token"}), "resolve \"theirs\"");
  for (const auto& line : host.logger.systemLines)
    EXPECT_EQ(line.find("first"), std::string::npos) << line;
}

std::string runProbe(const std::string& action, const std::string& args,
                     const std::string& service = "") {
  std::string command = (service.empty() ? "" : "QUIBEX_KEYCHAIN_SERVICE='" + service + "' ") +
                        "'" QUIBEX_KEYCHAIN_PROBE "' " + action + " '" + args + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SecretService, AValueOutlivesTheProcessThatStoredIt) {
  EXPECT_EQ(runProbe("keychainSet", R"(["session","kept across restarts"])"), "resolve null");
  EXPECT_EQ(runProbe("keychainGet", R"(["session"])"), "resolve \"kept across restarts\"");
  EXPECT_EQ(runProbe("keychainGet", R"(["session"])", "ai.quibex.elsewhere"), "resolve null");
  EXPECT_EQ(runProbe("keychainRemove", R"(["session"])"), "resolve null");
  EXPECT_EQ(runProbe("keychainGet", R"(["session"])"), "resolve null");
}

TEST(SystemBrowser, GoogleSignInThroughTheDesktopsDefaultBrowser) {
  const char* caPath = std::getenv("QUIBEX_TEST_CA_FILE");
  const char* browserLog = std::getenv("QUIBEX_TEST_BROWSER_LOG");
  ASSERT_TRUE(caPath && browserLog) << "run through desktop_session.sh";
  test::TlsFiles tls;
  std::filesystem::copy_file(tls.certificate(), caPath,
                             std::filesystem::copy_options::overwrite_existing);
  test::FakeIdentityProvider idp(tls);
  AuthChannelSettings settings;
  settings.endpoints = {idp.baseUrl(), idp.baseUrl(), idp.baseUrl()};
  HostAuth host(fixedEnvironment({}), settings, AuthHttpOptions{tls.certificate()});

  std::string redirect =
      "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/oauth2callback";
  std::string answer = host.call(
      "startGoogleOAuth",
      {"client-1", redirect, nullptr,
       Json{{"callback_scheme", "http"}, {"token_endpoint", idp.baseUrl() + "/relay/token"}}});
  EXPECT_EQ(answer.rfind("resolve ", 0), 0u) << answer;
  auto result = parseJson(answer.substr(answer.find(' ') + 1));
  ASSERT_TRUE(result && result->is_object()) << answer;
  EXPECT_EQ((*result)["accessToken"], "ya29.token");
  EXPECT_EQ((*result)["email"], "zoe@example.com");

  // The page was loaded by the desktop's handler, which then landed on the listener.
  std::ifstream log(browserLog);
  std::vector<std::string> visited;
  for (std::string line; std::getline(log, line);) visited.push_back(line);
  ASSERT_EQ(visited.size(), 2u);
  EXPECT_EQ(visited[0].rfind(idp.baseUrl() + "/o/oauth2/v2/auth?client_id=client-1&", 0), 0u);
  EXPECT_EQ(visited[1].rfind(redirect + "?code=", 0), 0u);
  EXPECT_EQ(idp.requestsTo("/relay/token").size(), 1u);
}

// ---- location through GeoClue2 ----

constexpr const char* kGeoClueXml = R"xml(
<node>
  <interface name="org.freedesktop.GeoClue2.Manager">
    <method name="GetClient"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Client">
    <method name="Start"/>
    <method name="Stop"/>
    <signal name="LocationUpdated"><arg type="o"/><arg type="o"/></signal>
    <property name="Location" type="o" access="read"/>
    <property name="DistanceThreshold" type="u" access="readwrite"/>
    <property name="TimeThreshold" type="u" access="readwrite"/>
    <property name="DesktopId" type="s" access="readwrite"/>
    <property name="RequestedAccuracyLevel" type="u" access="readwrite"/>
    <property name="Active" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Location">
    <property name="Latitude" type="d" access="read"/>
    <property name="Longitude" type="d" access="read"/>
    <property name="Accuracy" type="d" access="read"/>
    <property name="Altitude" type="d" access="read"/>
    <property name="Timestamp" type="(tt)" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kClientPath = "/org/freedesktop/GeoClue2/Client/1";
constexpr const char* kLocationPath = "/org/freedesktop/GeoClue2/Client/1/Location/1";

/// Owns org.freedesktop.GeoClue2 on its own connection and thread, plays one client with
/// one location, and records what the client was asked. With `refuse`, Start answers
/// AccessDenied as GeoClue does when the agent or its configuration says no.
class FakeGeoClue {
 public:
  struct Seen {
    std::string desktopId;
    std::vector<guint32> levels;  // RequestedAccuracyLevel at each Start
    int starts = 0;
    int stops = 0;
  };

  explicit FakeGeoClue(bool refuse) : refuse_(refuse) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  ~FakeGeoClue() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kGeoClueXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeGeoClue::onCall, &FakeGeoClue::onGet, &FakeGeoClue::onSet, {}};
    bool owned = false;
    std::vector<guint> registrations;
    if (bus) {
      bus_ = bus;
      registrations.push_back(
          g_dbus_connection_register_object(bus, "/org/freedesktop/GeoClue2/Manager",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr));
      registrations.push_back(g_dbus_connection_register_object(
          bus, kClientPath, info->interfaces[1], &vtable, this, nullptr, nullptr));
      registrations.push_back(g_dbus_connection_register_object(
          bus, kLocationPath, info->interfaces[2], &vtable, this, nullptr, nullptr));
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.GeoClue2", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    if (error) g_error_free(error);
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    for (guint id : registrations) g_dbus_connection_unregister_object(bus, id);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void onCall(GDBusConnection* bus, const gchar*, const gchar*, const gchar* interface,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeGeoClue*>(data);
    std::string m = method;
    if (m == "GetClient") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
      return;
    }
    std::lock_guard lock(self->mutex_);
    if (m == "Stop") {
      ++self->seen_.stops;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "Start" && std::string(interface) == "org.freedesktop.GeoClue2.Client") {
      ++self->seen_.starts;
      self->seen_.levels.push_back(self->level_);
      if (self->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.AccessDenied",
                                                   "'quibex' disallowed, no agent for UID 1000");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, kClientPath, "org.freedesktop.GeoClue2.Client",
                                    "LocationUpdated", g_variant_new("(oo)", "/", kLocationPath),
                                    nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeGeoClue*>(data);
    std::string p = property;
    if (p == "Latitude") return g_variant_new_double(52.5163);
    if (p == "Longitude") return g_variant_new_double(13.3777);
    if (p == "Accuracy") return g_variant_new_double(12.5);
    if (p == "Altitude") return g_variant_new_double(34.0);
    if (p == "Timestamp") return g_variant_new("(tt)", guint64{1700000000}, guint64{123456});
    std::lock_guard lock(self->mutex_);
    if (p == "Location") return g_variant_new_object_path("/");
    if (p == "DesktopId") return g_variant_new_string(self->seen_.desktopId.c_str());
    if (p == "RequestedAccuracyLevel") return g_variant_new_uint32(self->level_);
    if (p == "Active") return g_variant_new_boolean(FALSE);
    return g_variant_new_uint32(0);
  }

  static gboolean onSet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GVariant* value, GError**, gpointer data) {
    auto* self = static_cast<FakeGeoClue*>(data);
    std::lock_guard lock(self->mutex_);
    std::string p = property;
    if (p == "DesktopId") self->seen_.desktopId = g_variant_get_string(value, nullptr);
    if (p == "RequestedAccuracyLevel") self->level_ = g_variant_get_uint32(value);
    return TRUE;
  }

  bool refuse_;
  bool ok_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
  guint32 level_ = 0;
};

struct HostLocation {
  HostLocation()
      : channel(std::make_shared<LocationChannel>(
            loop, logger,
            std::make_unique<GeoClueLocationProvider>(GeoClueLocationProvider::Bus::session),
            "linux")) {}
  std::string call(const std::string& action, Json args) {
    auto view = std::make_shared<RecordingBridgeWebView>();
    channel->didReceiveScriptMessage(
        {"location", Json{{"callId", "c"}, {"action", action}, {"args", args}}, view});
    test::runUntil(loop, [&] { return !view->resolved.empty() || !view->rejected.empty(); });
    if (!view->resolved.empty()) return "resolve " + view->resolved[0].second.dump();
    if (!view->rejected.empty()) return "reject " + view->rejected[0].second;
    return "<no answer>";
  }
  GlibMainLoop loop;
  RecordingLogger logger;
  std::shared_ptr<LocationChannel> channel;
};

TEST(GeoClue, AGrantedRequestAnswersWithOneFixAndStopsTheClient) {
  FakeGeoClue geoclue(false);
  ASSERT_TRUE(geoclue.ok());
  HostLocation host;
  EXPECT_EQ(host.call("checkPermission", Json::array()), R"(resolve {"status":"unknown"})");
  EXPECT_EQ(host.call("getCurrentLocation", {R"({"accuracy":"best"})"}),
            R"(resolve {"result":{"accuracy":12.5,"latitude":52.5163,"longitude":13.3777,)"
            R"("timestamp":1700000000123}})");
  EXPECT_EQ(host.call("checkPermission", Json::array()), R"(resolve {"status":"granted"})");
  // Low accuracy asks GeoClue for its neighbourhood level.
  EXPECT_EQ(host.call("getCurrentLocation", Json::array()).rfind("resolve {\"result\"", 0), 0u);
  auto seen = geoclue.seen();
  EXPECT_EQ(seen.desktopId, "quibex");
  // Asking for permission starts the client at the coarse level; the precise request then
  // restarts it at the exact level, and the later coarse one at the neighbourhood level.
  EXPECT_EQ(seen.levels, (std::vector<guint32>{5, 8, 5}));
  // Every start is matched by a stop: the client does not run between requests.
  EXPECT_TRUE(test::runUntil(
      host.loop, [&] { return geoclue.seen().stops == 3; }, 5s))
      << geoclue.seen().stops;
}

TEST(GeoClue, ARefusalFromTheServiceIsADenial) {
  FakeGeoClue geoclue(true);
  ASSERT_TRUE(geoclue.ok());
  HostLocation host;
  EXPECT_EQ(host.call("getCurrentLocation", Json::array()), "reject Location permission denied");
  EXPECT_EQ(host.call("checkPermission", Json::array()), R"(resolve {"status":"denied"})");
  EXPECT_EQ(host.call("getCurrentLocation", Json::array()),
            "reject " + LocationChannel::permissionDeniedText("linux"));
}

// ---- a session bus with no services ----

TEST(NoServices, KeychainReadsAreEmptyAndWritesSayWhy) {
  HostAuth host;
  EXPECT_EQ(host.call("keychainGet", {"token"}), "resolve null");
  std::string set = host.call("keychainSet", {"token", "v"});
  EXPECT_EQ(
      set.rfind("reject keychainSet could not store the value: no Secret Service is running", 0),
      0u)
      << set;
  bool logged = false;
  for (const auto& line : host.logger.systemLines)
    logged |= line.rfind("[AuthChannel] keychainGet could not read key=token: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(NoServices, LocationIsTemporarilyUnavailableWithoutGeoClue) {
  HostLocation host;
  EXPECT_EQ(host.call("getCurrentLocation", Json::array()),
            "reject Location temporarily unavailable");
  EXPECT_EQ(host.call("checkPermission", Json::array()), R"(resolve {"status":"unknown"})");
}

}  // namespace
}  // namespace quibex
