// The message handler against a real loopback HTTP server standing in for the sidecar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/user_defaults.h"
#include "base/uuid.h"
#include "extension/safari_web_extension_handler.h"
#include "extension/sidecar_http_client.h"
#include "test_support.h"

namespace quibex::extension {
namespace {

using test::ClosedPort;
using test::FakeSidecar;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HandlerTest : public ::testing::Test {
 protected:
  std::filesystem::path defaultsFile() const { return dir_.path() / "quibex" / "defaults.json"; }
  std::optional<std::string> storedId() const {
    return UserDefaults(defaultsFile()).getString(kStableBrowserIdKey);
  }
  SafariWebExtensionHandler handlerFor(const std::string& baseUrl) {
    return SafariWebExtensionHandler(http_, defaults_, baseUrl, logger_);
  }
  // The browserId the sidecar was last asked to register.
  std::string lastRegisteredId() {
    auto all = sidecar_.requests();
    if (all.empty()) return "<no request>";
    return Json::parse(all.back().body).value("browserId", "<none>");
  }

  TempDir dir_;
  UserDefaults defaults_{defaultsFile()};
  FakeSidecar sidecar_;
  SidecarHttpClient http_;
  RecordingLogger logger_;
  SafariWebExtensionHandler handler_{http_, defaults_, sidecar_.baseUrl(), logger_};
};

TEST_F(HandlerTest, MessagesThatCannotBeSentAreAnsweredWithoutAnyRequest) {
  struct Row {
    const char* name;
    Json message;
    Json reply;
  };
  const Row rows[] = {
      {"no type", Json::object(), {{"error", "Missing message type"}}},
      {"type not a string", {{"type", 7}}, {{"error", "Missing message type"}}},
      {"lower-case type", {{"type", "register"}}, {{"error", "Unknown message type: register"}}},
      {"empty type", {{"type", ""}}, {{"error", "Unknown message type: "}}},
      {"poll without id", {{"type", "POLL"}}, {{"error", "Missing browserId"}}},
      {"poll with numeric id",
       {{"type", "POLL"}, {"browserId", 3}},
       {{"error", "Missing browserId"}}},
      {"response without id",
       {{"type", "RESPONSE"}, {"requestId", "r"}},
       {{"error", "Missing browserId"}}},
      {"event without id", {{"type", "EVENT"}}, {{"error", "Missing browserId"}}},
      {"disconnect without id",
       {{"type", "DISCONNECT"}, {"browserId", nullptr}},
       {{"error", "Missing browserId"}}},
      {"status without id",
       {{"type", "GET_STATUS"}},
       {{"connected", false}, {"error", "Missing browserId"}}},
      {"response without request id",
       {{"type", "RESPONSE"}, {"browserId", "b"}},
       {{"error", "Missing requestId"}}},
      {"response with numeric request id",
       {{"type", "RESPONSE"}, {"browserId", "b"}, {"requestId", 12}},
       {{"error", "Missing requestId"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json reply = "not yet answered";
    reply = handler_.handleMessage(row.message);
    EXPECT_EQ(reply, row.reply);
  }
  EXPECT_TRUE(sidecar_.requests().empty());
}

TEST_F(HandlerTest, EachMessageTypeMakesItsRequest) {
  sidecar_.respondAlways(200, R"({"ok":true})");
  struct Row {
    const char* name;
    Json message;
    const char* method;
    const char* target;
    Json body;  // null for a request without a body
  };
  const Row rows[] = {
      {"poll",
       {{"type", "POLL"}, {"browserId", "b-1"}},
       "GET",
       "/api/browser/b-1/poll?timeout=1000",
       nullptr},
      {"status",
       {{"type", "GET_STATUS"}, {"browserId", "b-1"}},
       "GET",
       "/api/browser/b-1/poll?timeout=1",
       nullptr},
      {"response with a null result and a non-string error",
       {{"type", "RESPONSE"},
        {"browserId", "b"},
        {"requestId", "r1"},
        {"result", nullptr},
        {"error", 5}},
       "POST",
       "/api/browser/b/response",
       {{"requestId", "r1"}, {"result", nullptr}}},
      {"response with result and error",
       {{"type", "RESPONSE"},
        {"browserId", "b"},
        {"requestId", "r2"},
        {"result", {1, "x"}},
        {"error", "boom"}},
       "POST",
       "/api/browser/b/response",
       {{"requestId", "r2"}, {"result", {1, "x"}}, {"error", "boom"}}},
      {"response with only a request id",
       {{"type", "RESPONSE"}, {"browserId", "b"}, {"requestId", ""}},
       "POST",
       "/api/browser/b/response",
       {{"requestId", ""}}},
      {"event",
       {{"type", "EVENT"}, {"browserId", "b"}, {"event", {{"kind", "tab"}, {"n", 2}}}},
       "POST",
       "/api/browser/b/event",
       {{"kind", "tab"}, {"n", 2}}},
      {"event that is not an object",
       {{"type", "EVENT"}, {"browserId", "b"}, {"event", "tab"}},
       "POST",
       "/api/browser/b/event",
       Json::object()},
      {"event absent",
       {{"type", "EVENT"}, {"browserId", "b"}},
       "POST",
       "/api/browser/b/event",
       Json::object()},
      {"disconnect",
       {{"type", "DISCONNECT"}, {"browserId", "b"}},
       "POST",
       "/api/browser/b/disconnect",
       Json::object()},
      {"register with everything",
       {{"type", "REGISTER"},
        {"browserType", "firefox"},
        {"browserId", "fx-1"},
        {"name", ""},
        {"capabilities", {{"tabs", true}}},
        {"userAgent", "UA/1"}},
       "POST",
       "/api/browser/register",
       {{"browserType", "firefox"},
        {"browserId", "fx-1"},
        {"name", ""},
        {"capabilities", {{"tabs", true}}},
        {"userAgent", "UA/1"}}},
      {"register with wrongly typed keys",
       {{"type", "REGISTER"},
        {"browserType", 1},
        {"browserId", "fx-1"},
        {"name", nullptr},
        {"capabilities", {1, 2}},
        {"userAgent", false}},
       "POST",
       "/api/browser/register",
       {{"browserType", "safari"},
        {"browserId", "fx-1"},
        {"name", "Safari on Mac"},
        {"capabilities", Json::object()},
        {"userAgent", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = sidecar_.requests().size();
    Json reply = handler_.handleMessage(row.message);
    auto requests = sidecar_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.target, row.target);
    if (row.body.is_null()) {
      EXPECT_EQ(sent.body, "");
    } else {
      EXPECT_EQ(sent.contentType, "application/json");
      EXPECT_EQ(Json::parse(sent.body), row.body);
    }
    Json expected = std::string(row.method) == "GET" && row.message["type"] == "GET_STATUS"
                        ? Json{{"connected", true}, {"commands", Json::array()}}
                        : Json{{"ok", true}};
    EXPECT_EQ(reply, expected);
  }
}

TEST_F(HandlerTest, FirstRegistrationMakesANativeIdentifierThatLaterOnesReuse) {
  Json reply = handler_.handleMessage({{"type", "REGISTER"}});
  EXPECT_EQ(reply, Json::object());
  auto requests = sidecar_.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = Json::parse(requests[0].body);
  std::string id = body["browserId"];
  ASSERT_THAT(id, StartsWith("safari-native-"));
  EXPECT_TRUE(isCanonicalUuid(id.substr(std::string("safari-native-").size()))) << id;
  EXPECT_EQ(body, (Json{{"browserType", "safari"},
                        {"browserId", id},
                        {"name", "Safari on Mac"},
                        {"capabilities", Json::object()},
                        {"userAgent", ""}}));
  EXPECT_EQ(storedId(), id);

  // A later process (a new handler over the same file) and an empty identifier reuse it.
  UserDefaults again(defaultsFile());
  SafariWebExtensionHandler next(http_, again, sidecar_.baseUrl(), logger_);
  next.handleMessage({{"type", "REGISTER"}});
  EXPECT_EQ(lastRegisteredId(), id);
  next.handleMessage({{"type", "REGISTER"}, {"browserId", ""}});
  EXPECT_EQ(lastRegisteredId(), id);
  EXPECT_EQ(storedId(), id);
}

TEST_F(HandlerTest, StoredIdentifierRules) {
  struct Step {
    Json browserId;  // null: the key is left out
    const char* registered;
    const char* storedAfter;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"a fallback defers to a stored native identifier",
       {{"custom-1", "custom-1", "custom-1"}, {"safari-fallback-9", "custom-1", "custom-1"}}},
      {"a fallback is stored when nothing better is, and replaced by a fallback",
       {{"safari-fallback-1", "safari-fallback-1", "safari-fallback-1"},
        {"safari-fallback-2", "safari-fallback-2", "safari-fallback-2"},
        {nullptr, "safari-fallback-2", "safari-fallback-2"}}},
      {"a non-fallback identifier always replaces the stored one",
       {{"safari-native-A", "safari-native-A", "safari-native-A"},
        {"other", "other", "other"},
        {"safari-fallback-3", "other", "other"}}},
      {"an identifier that is not a string counts as none",
       {{"kept", "kept", "kept"}, {42, "kept", "kept"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(defaultsFile());
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.browserId.dump());
      Json message = {{"type", "REGISTER"}};
      if (!step.browserId.is_null()) message["browserId"] = step.browserId;
      handler_.handleMessage(message);
      EXPECT_EQ(lastRegisteredId(), step.registered);
      EXPECT_EQ(storedId(), step.storedAfter);
    }
  }
}

TEST_F(HandlerTest, IdentifierIsStoredEvenWhenRegistrationFails) {
  ClosedPort closed;
  auto handler = handlerFor(closed.baseUrl());
  Json reply = handler.handleMessage({{"type", "REGISTER"}, {"browserId", "kept-1"}});
  EXPECT_TRUE(reply.contains("error"));
  EXPECT_EQ(storedId(), "kept-1");
}

TEST_F(HandlerTest, SidecarAnswersBecomeReplies) {
  struct Row {
    const char* name;
    const char* type;
    int status;
    const char* body;
    const char* contentType;
    Json reply;
  };
  const Json notRegistered = {{"error", "NOT_REGISTERED"}, {"commands", Json::array()}};
  const Row rows[] = {
      {"poll commands",
       "POLL",
       200,
       R"({"commands":[{"id":1}]})",
       "application/json",
       {{"commands", {{{"id", 1}}}}}},
      {"poll 404 with JSON", "POLL", 404, R"({"error":"unknown browser"})", "application/json",
       notRegistered},
      {"poll 404 with text", "POLL", 404, "Not Found", "text/plain", notRegistered},
      {"poll 500 with JSON replaces its _statusCode",
       "POLL",
       500,
       R"({"e":1,"_statusCode":7})",
       "application/json",
       {{"e", 1}, {"_statusCode", 500}}},
      {"poll 500 with text",
       "POLL",
       500,
       "oops",
       "text/plain",
       {{"error", "HTTP 500"}, {"_statusCode", 500}}},
      {"poll 503 with a JSON array",
       "POLL",
       503,
       "[1]",
       "application/json",
       {{"error", "HTTP 503"}, {"_statusCode", 503}}},
      {"poll 200 with an array",
       "POLL",
       200,
       "[1,2]",
       "application/json",
       {{"error", "Invalid JSON response"}}},
      {"poll 200 with a number",
       "POLL",
       200,
       "3",
       "application/json",
       {{"error", "Invalid JSON response"}}},
      {"a redirect is not followed",
       "POLL",
       302,
       "moved",
       "text/plain",
       {{"error", "HTTP 302"}, {"_statusCode", 302}}},
      {"event 201", "EVENT", 201, R"({"stored":true})", "application/json", {{"stored", true}}},
      {"event 400 with JSON",
       "EVENT",
       400,
       R"({"error":"bad event"})",
       "application/json",
       {{"error", "bad event"}, {"_statusCode", 400}}},
      {"status 404", "GET_STATUS", 404, R"({"x":1})", "application/json", {{"connected", false}}},
      {"status commands passed as they are",
       "GET_STATUS",
       200,
       R"({"commands":{"odd":1}})",
       "application/json",
       {{"connected", true}, {"commands", {{"odd", 1}}}}},
      {"status without commands",
       "GET_STATUS",
       200,
       R"({"other":1})",
       "application/json",
       {{"connected", true}, {"commands", Json::array()}}},
      {"status 500 still connected",
       "GET_STATUS",
       500,
       "down",
       "text/plain",
       {{"connected", true}, {"commands", Json::array()}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sidecar_.respondAlways(row.status, row.body, row.contentType);
    Json reply = "not yet answered";
    reply = handler_.handleMessage({{"type", row.type}, {"browserId", "b"}});
    EXPECT_EQ(reply, row.reply);
  }
}

TEST_F(HandlerTest, BodyThatIsNotJsonGivesTheParserDescriptionAndALogLine) {
  for (const char* body : {"", "{broken"}) {
    SCOPED_TRACE(body);
    logger_.systemLines.clear();
    sidecar_.respondAlways(200, body, "application/json");
    Json reply = handler_.handleMessage({{"type", "POLL"}, {"browserId", "b"}});
    ASSERT_EQ(reply.size(), 1u) << reply;
    std::string description = reply.value("error", "");
    EXPECT_THAT(description, HasSubstr("parse error"));
    EXPECT_THAT(
        logger_.systemLines,
        ::testing::ElementsAre("[SafariWebExtensionHandler] HTTP request failed: " + description));
  }
}

TEST_F(HandlerTest, SidecarNotListening) {
  ClosedPort closed;
  auto handler = handlerFor(closed.baseUrl());

  Json poll = handler.handleMessage({{"type", "POLL"}, {"browserId", "b"}});
  ASSERT_EQ(poll.size(), 1u) << poll;
  std::string description = poll.value("error", "");
  EXPECT_THAT(description, HasSubstr("onnect"));
  EXPECT_THAT(
      logger_.systemLines,
      ::testing::Contains("[SafariWebExtensionHandler] HTTP request failed: " + description));

  // Not a 404, so the browser still counts as connected.
  EXPECT_EQ(handler.handleMessage({{"type", "GET_STATUS"}, {"browserId", "b"}}),
            (Json{{"connected", true}, {"commands", Json::array()}}));
}

TEST_F(HandlerTest, IdentifiersThatCouldLeaveTheirPathSegmentAreRefused) {
  const std::string refused[] = {"",      ".",   "..",     "../register", "a/b",         "a?x=1",
                                 "a#top", "a b", "%2e%2e", "a%2Fb",       "caf\xc3\xa9", "a\nb",
                                 "a\\b",  "a:b", "a;b"};
  for (const auto& id : refused) {
    SCOPED_TRACE(Json(id).dump());
    struct Case {
      Json message;
      std::string path;
      Json reply;
    } cases[] = {
        {{{"type", "POLL"}, {"browserId", id}},
         "/api/browser/" + id + "/poll?timeout=1000",
         nullptr},
        {{{"type", "RESPONSE"}, {"browserId", id}, {"requestId", "r"}},
         "/api/browser/" + id + "/response",
         nullptr},
        {{{"type", "EVENT"}, {"browserId", id}}, "/api/browser/" + id + "/event", nullptr},
        {{{"type", "DISCONNECT"}, {"browserId", id}},
         "/api/browser/" + id + "/disconnect",
         nullptr},
        // Not a 404: the status check keeps its usual answer.
        {{{"type", "GET_STATUS"}, {"browserId", id}},
         "",
         {{"connected", true}, {"commands", Json::array()}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message["type"].get<std::string>());
      Json expected = c.reply.is_null() ? Json{{"error", "Invalid URL: " + c.path}} : c.reply;
      EXPECT_EQ(handler_.handleMessage(c.message), expected);
    }
  }
  EXPECT_TRUE(sidecar_.requests().empty());

  for (const std::string id : {"safari-native-1B4E28BA-2FA1-4D2C", "A.b_c~d-1", "..."}) {
    SCOPED_TRACE(id);
    handler_.handleMessage({{"type", "POLL"}, {"browserId", id}});
    ASSERT_FALSE(sidecar_.requests().empty());
    EXPECT_EQ(sidecar_.requests().back().target, "/api/browser/" + id + "/poll?timeout=1000");
  }
}

TEST_F(HandlerTest, BodyThatCannotBeSerializedIsNotSent) {
  Json reply = handler_.handleMessage(
      {{"type", "EVENT"}, {"browserId", "b"}, {"event", {{"text", "\xff\xfe"}}}});
  EXPECT_THAT(reply.value("error", ""), StartsWith("Failed to serialize body: "));
  EXPECT_TRUE(sidecar_.requests().empty());
}

TEST_F(HandlerTest, BaseAddressProblems) {
  struct Row {
    const char* base;
    Json reply;
  };
  const Row rows[] = {
      {"http://bad host", {{"error", "Invalid URL: /api/browser/register"}}},
      {"file:///etc", {{"error", "Invalid response type"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    auto handler = handlerFor(row.base);
    EXPECT_EQ(handler.handleMessage({{"type", "REGISTER"}, {"browserId", "b"}}), row.reply);
  }
}

TEST(SidecarHttpClientTest, SidecarThatStopsAnsweringTimesOut) {
  FakeSidecar sidecar;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  sidecar.respond([&](const FakeSidecar::Request&) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    return FakeSidecar::Answer{};
  });
  SidecarHttpClient http(
      SessionLimits{std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
  auto sent = http.send(HttpRequest{"GET", sidecar.baseUrl() + "/api/browser/b/poll", {}, {}});
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, HttpFailure::Kind::kTransport);
  EXPECT_THAT(sent.error().description, HasSubstr("timed out"));
}

}  // namespace
}  // namespace quibex::extension
