// LocationChannel over the scripted location service: permission states, accuracy choice,
// the prompt, one pending request, empty updates and the failure texts.
#include "auth/location_channel.h"

#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "base/virtual_main_loop.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/sim/sim_location_provider.h"

namespace quibex {
namespace {

using test::envelope;
using Auth = LocationAuthorization;

struct Harness {
  explicit Harness(Auth initial = Auth::notDetermined, std::string platform = "linux") {
    auto p = std::make_unique<SimLocationProvider>();
    provider = p.get();
    provider->authorization = initial;
    channel = std::make_shared<LocationChannel>(loop, logger, std::move(p), std::move(platform));
  }
  void call(const std::string& action, Json args, const std::string& callId = "c1") {
    channel->didReceiveScriptMessage(envelope("location", action, std::move(args), view, callId));
    loop.runUntilIdle();
  }
  std::string onlyAnswer() const {
    if (view->resolved.size() + view->rejected.size() > 1) return "<many>";
    if (!view->resolved.empty()) return "resolve " + view->resolved[0].second.dump();
    if (!view->rejected.empty()) return "reject " + view->rejected[0].second;
    return "<none>";
  }

  VirtualMainLoop loop;
  RecordingLogger logger;
  SimLocationProvider* provider = nullptr;
  std::shared_ptr<RecordingBridgeWebView> view = std::make_shared<RecordingBridgeWebView>();
  std::shared_ptr<LocationChannel> channel;
};

const LocationFix kFix{48.8584, 2.2945, 35.5, 1700000000.9996};

TEST(LocationPermission, EachStateIsReportedWithoutAsking) {
  struct Row {
    Auth state;
    const char* status;
  } rows[] = {{Auth::authorizedAlways, "granted"},
              {Auth::authorizedWhenInUse, "granted"},
              {Auth::restricted, "restricted"},
              {Auth::denied, "denied"},
              {Auth::notDetermined, "unknown"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    Harness h(r.state);
    h.call("checkPermission", Json::array());
    EXPECT_EQ(h.onlyAnswer(), std::string("resolve {\"status\":\"") + r.status + "\"}");
    EXPECT_EQ(h.provider->authorizationRequests, 0);
    EXPECT_EQ(h.provider->locationRequests, 0);
  }
}

TEST(LocationRequest, TheAccuracyOptionPicksBestOnlyForTheExactWords) {
  struct Row {
    const char* name;
    Json args;
    LocationAccuracy accuracy;
  } rows[] = {
      {"no arguments", Json::array(), LocationAccuracy::kilometer},
      {"precise", {R"({"accuracy":"precise"})"}, LocationAccuracy::best},
      {"best", {R"({"accuracy":"best"})"}, LocationAccuracy::best},
      {"capitalised", {R"({"accuracy":"Precise"})"}, LocationAccuracy::kilometer},
      {"other word", {R"({"accuracy":"high"})"}, LocationAccuracy::kilometer},
      {"not JSON", {"accuracy=best"}, LocationAccuracy::kilometer},
      {"an object, not text", {Json{{"accuracy", "best"}}}, LocationAccuracy::kilometer},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h(Auth::authorizedWhenInUse);
    h.call("getCurrentLocation", r.args);
    EXPECT_EQ(h.provider->desiredAccuracies, std::vector<LocationAccuracy>{r.accuracy});
    EXPECT_EQ(h.provider->locationRequests, 1);
    EXPECT_EQ(h.provider->authorizationRequests, 0);
  }
}

TEST(LocationRequest, AFixIsNestedUnderResultWithAMillisecondTimestamp) {
  Harness h(Auth::authorizedAlways);
  h.call("getCurrentLocation", Json::array());
  // An empty update keeps the request waiting; the last fix of a list answers it.
  h.provider->playLocations({});
  h.loop.runUntilIdle();
  EXPECT_EQ(h.onlyAnswer(), "<none>");
  EXPECT_TRUE(h.channel->hasPendingRequest());
  h.provider->playLocations({LocationFix{1, 2, 3, 4}, kFix});
  EXPECT_EQ(h.onlyAnswer(), "<none>");  // answered from the loop
  h.loop.runUntilIdle();
  ASSERT_EQ(h.view->resolved.size(), 1u);
  const Json& result = h.view->resolved[0].second;
  EXPECT_EQ(result, (Json{{"result",
                           {{"latitude", 48.8584},
                            {"longitude", 2.2945},
                            {"timestamp", 1700000000999},
                            {"accuracy", 35.5}}}}));
  EXPECT_TRUE(result["result"]["timestamp"].is_number_integer());
  EXPECT_FALSE(h.channel->hasPendingRequest());
}

TEST(LocationRequest, TheFirstCallPromptsAndTheAnswerCompletesIt) {
  {
    SCOPED_TRACE("granted");
    Harness h;
    h.call("getCurrentLocation", {R"({"accuracy":"best"})"});
    EXPECT_EQ(h.provider->authorizationRequests, 1);
    EXPECT_EQ(h.provider->locationRequests, 0);
    h.provider->playAuthorization(Auth::notDetermined);  // still deciding
    EXPECT_EQ(h.provider->locationRequests, 0);
    h.provider->playAuthorization(Auth::authorizedWhenInUse);
    EXPECT_EQ(h.provider->desiredAccuracies, std::vector<LocationAccuracy>{LocationAccuracy::best});
    EXPECT_EQ(h.provider->locationRequests, 1);
    h.provider->playLocations({kFix});
    h.loop.runUntilIdle();
    ASSERT_EQ(h.view->resolved.size(), 1u);
    EXPECT_EQ(h.view->resolved[0].second["result"]["latitude"], 48.8584);
  }
  for (Auth refusal : {Auth::denied, Auth::restricted}) {
    SCOPED_TRACE("refused");
    Harness h;
    h.call("getCurrentLocation", Json::array());
    h.provider->playAuthorization(refusal);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), "reject Location permission denied");
    EXPECT_EQ(h.provider->locationRequests, 0);
    // The request is gone: a late fix answers nothing.
    h.provider->playLocations({kFix});
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), "reject Location permission denied");
  }
}

TEST(LocationRequest, ARestrictedPermissionAnswersAtOnceWithThePlatformsDirections) {
  {
    Harness h(Auth::restricted);
    h.call("getCurrentLocation", Json::array());
    // The leading sentence as the page knows it, then this desktop's directions.
    EXPECT_EQ(h.onlyAnswer(),
              "reject Location permission denied. Please turn on Location Services and allow "
              "Quibex in your desktop's privacy settings (GNOME: Settings > Privacy > Location "
              "Services).");
    EXPECT_EQ(h.provider->authorizationRequests + h.provider->locationRequests, 0);
    EXPECT_FALSE(h.channel->hasPendingRequest());
  }
  // Callers match the leading sentence, which every platform keeps.
  for (const char* platform : {"linux", "macos"}) {
    EXPECT_EQ(LocationChannel::permissionDeniedText(platform).rfind(
                  "Location permission denied. Please ", 0),
              0u);
  }
  EXPECT_EQ(LocationChannel::permissionDeniedText("macos"),
            "Location permission denied. Please grant access in System Settings > Privacy & "
            "Security > Location Services.");
}

// An earlier refusal is never the answer by itself: each call asks the service again, so
// a permission the user granted since takes effect without a restart.
TEST(LocationRequest, AnEarlierRefusalIsAskedAboutAgain) {
  struct Row {
    const char* name;
    Auth answer;
    const char* reply;  // nullptr: a fix resolves the call
  };
  const std::string directions = "reject " + LocationChannel::permissionDeniedText("linux");
  const Row rows[] = {
      {"granted since", Auth::authorizedWhenInUse, nullptr},
      {"still refused", Auth::denied, directions.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(Auth::denied);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      h.view->resolved.clear();
      h.view->rejected.clear();
      h.call("getCurrentLocation", Json::array());
      EXPECT_EQ(h.provider->authorizationRequests, attempt);
      EXPECT_EQ(h.onlyAnswer(), "<none>") << "waits for the service's answer";
      h.provider->playAuthorization(row.answer);
      h.provider->playLocations({kFix});
      h.loop.runUntilIdle();
      if (row.reply) {
        EXPECT_EQ(h.onlyAnswer(), row.reply);
        h.provider->authorization = Auth::denied;
      } else {
        ASSERT_EQ(h.view->resolved.size(), 1u);
        EXPECT_EQ(h.view->resolved[0].second["result"]["latitude"], 48.8584);
        h.provider->authorization = Auth::denied;  // revoked again for the next attempt
      }
      EXPECT_FALSE(h.channel->hasPendingRequest());
    }
  }
}

// A service that never produces a fix does not leave the call hanging; a fix in time, or
// a newer call, keeps the bound from firing on a request that is gone.
TEST(LocationRequest, NoFixWithinTheBoundAnswersTemporarilyUnavailable) {
  for (Auth initial : {Auth::authorizedWhenInUse, Auth::notDetermined}) {
    SCOPED_TRACE(initial == Auth::notDetermined ? "after the prompt" : "permitted");
    Harness h(initial);
    h.call("getCurrentLocation", Json::array());
    if (initial == Auth::notDetermined) {
      // The user takes their time with the prompt: the bound is for the fix only.
      h.loop.advance(LocationChannel::fixTimeout * 3);
      EXPECT_EQ(h.onlyAnswer(), "<none>");
      h.provider->playAuthorization(Auth::authorizedWhenInUse);
    }
    EXPECT_EQ(h.provider->locationRequests, 1);
    h.loop.advance(LocationChannel::fixTimeout - std::chrono::seconds(1));
    EXPECT_EQ(h.onlyAnswer(), "<none>");
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.onlyAnswer(), "reject Location temporarily unavailable");
    EXPECT_FALSE(h.channel->hasPendingRequest());
    h.provider->playLocations({kFix});  // too late: answers nothing more
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), "reject Location temporarily unavailable");
  }
  Harness h(Auth::authorizedWhenInUse);
  h.call("getCurrentLocation", Json::array(), "first");
  h.loop.advance(LocationChannel::fixTimeout / 2);
  h.call("getCurrentLocation", Json::array(), "second");
  h.loop.advance(LocationChannel::fixTimeout / 2 + std::chrono::seconds(1));
  EXPECT_EQ(h.onlyAnswer(), "<none>") << "the first call's bound went with it";
  h.provider->playLocations({kFix});
  h.loop.advance(LocationChannel::fixTimeout);
  ASSERT_EQ(h.view->resolved.size(), 1u);
  EXPECT_EQ(h.view->resolved[0].first, "second");
  EXPECT_TRUE(h.view->rejected.empty());
}

TEST(LocationRequest, OnlyTheLatestOfTwoCallsIsAnswered) {
  Harness h(Auth::authorizedWhenInUse);
  h.call("getCurrentLocation", Json::array(), "first");
  h.call("getCurrentLocation", {R"({"accuracy":"precise"})"}, "second");
  h.provider->playLocations({kFix});
  h.loop.runUntilIdle();
  ASSERT_EQ(h.view->resolved.size(), 1u);
  EXPECT_EQ(h.view->resolved[0].first, "second");
  EXPECT_TRUE(h.view->rejected.empty());
}

TEST(LocationRequest, FailuresMapToTheirTexts) {
  using Kind = LocationError::Kind;
  struct Row {
    Kind kind;
    const char* description;
    const char* reject;
  } rows[] = {
      {Kind::locationUnknown, "GeoClue2 is not available", "Location temporarily unavailable"},
      {Kind::network, "", "Network error getting location"},
      {Kind::denied, "", "Location permission denied"},
      {Kind::other, "no sources", "Location error: no sources"},
      {Kind::otherDomain, "bus closed", "Location error: bus closed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reject);
    Harness h(Auth::authorizedWhenInUse);
    // Without a pending request a failure is ignored.
    h.provider->playFailure({r.kind, r.description});
    h.call("getCurrentLocation", Json::array());
    h.provider->playFailure({r.kind, r.description});
    h.loop.runUntilIdle();
    EXPECT_EQ(h.onlyAnswer(), std::string("reject ") + r.reject);
    EXPECT_FALSE(h.channel->hasPendingRequest());
  }
}

TEST(LocationMessages, UnknownActionsAndBadEnvelopes) {
  Harness h;
  h.call("watchPosition", Json::array());
  EXPECT_EQ(h.onlyAnswer(), "reject Unknown action: watchPosition");
  h.channel->didReceiveScriptMessage({"location", Json{{"action", "checkPermission"}}, h.view});
  EXPECT_EQ(h.logger.systemLines.back(), "[LocationChannel] Message missing callId");
}

TEST(LocationMessages, AGoneWebViewGetsNoAnswer) {
  Harness h(Auth::authorizedWhenInUse);
  h.call("getCurrentLocation", Json::array());
  std::weak_ptr<RecordingBridgeWebView> weak = h.view;
  h.view.reset();
  h.provider->playLocations({kFix});
  h.loop.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(h.logger.systemLines.empty());  // nothing was resolved
  h.view = std::make_shared<RecordingBridgeWebView>();
  h.call("checkPermission", Json::array());
  EXPECT_EQ(h.onlyAnswer(), "resolve {\"status\":\"granted\"}");
}

}  // namespace
}  // namespace quibex
