#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/server_event.h"
#include "sidecar/sidecar_output.h"
#include "sidecar/status_records.h"

namespace quibex {
namespace {

const ConfiguredPorts kPorts{4100, 4101};

struct EventCase {
  const char* name;
  std::string line;
  ServerEvent expected;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class ParseEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(ParseEvent, DecodesEachTypeAndDegradesBadPayloads) {
  const EventCase& c = GetParam();
  auto got = SidecarOutput::classifyLine(c.line, kPorts);
  ASSERT_TRUE(got.has_value()) << c.line;
  EXPECT_EQ(eventCaseName(*got), eventCaseName(c.expected));
  EXPECT_TRUE(*got == c.expected) << describeEvent(*got).dump();
}

ServerStatus fullStatus() { return ServerStatus{true, false, 3, true, 3848, std::string("AB:CD")}; }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseEvent,
    ::testing::Values(
        EventCase{"ReadyFull",
                  R"({"type":"READY","port":5000,"httpsPort":5001,"relaySessionSecret":"s3"})",
                  ReadyEvent{5000, 5001, "s3"}},
        EventCase{"ReadyOnlyType", R"({"type":"READY"})", ReadyEvent{4100, 4101, std::nullopt}},
        EventCase{"ReadyWrongTypes",
                  R"({"type":"READY","port":"5000","httpsPort":1.5,"relaySessionSecret":7})",
                  ReadyEvent{4100, 4101, std::nullopt}},
        EventCase{"ReadyIntegralFloat", R"({"type":"READY","port":5000.0})",
                  ReadyEvent{5000, 4101, std::nullopt}},
        EventCase{"LowerCaseIsUnknown", R"({"type":"ready","port":1})", UnknownEvent{"ready"}},
        EventCase{"OtherType", R"({"type":"PING"})", UnknownEvent{"PING"}},
        EventCase{
            "StatusFull",
            R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":3,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AB:CD","extra":[1]})",
            StatusEvent{fullStatus()}},
        EventCase{
            "StatusMissingClientCount",
            R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"httpsEnabled":true})",
            UnknownEvent{"STATUS"}},
        EventCase{"SyncStatusBadType", R"({"type":"SYNC_STATUS","lastSyncTimestamp":"yesterday"})",
                  UnknownEvent{"SYNC_STATUS"}},
        EventCase{"Stopped", R"({"type":"STOPPED","exitCode":3})", StoppedEvent{}},
        EventCase{
            "McpServers",
            R"({"type":"MCP_SERVERS","servers":[{"id":"fs","running":true,"pid":42},{"id":"web","running":false,"startedAt":null}]})",
            McpServersEvent{{MCPServerInfo{"fs", true, 42, std::nullopt},
                             MCPServerInfo{"web", false, std::nullopt, std::nullopt}}}},
        EventCase{"McpServersOneBad",
                  R"({"type":"MCP_SERVERS","servers":[{"id":"fs","running":true},{"id":"web"}]})",
                  McpServersEvent{}},
        EventCase{"McpServersMissing", R"({"type":"MCP_SERVERS"})", McpServersEvent{}},
        EventCase{"AllStopped", R"({"type":"MCP_ALL_SERVERS_STOPPED"})",
                  McpAllServersStoppedEvent{}},
        EventCase{"CloseTabs", R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":["a.com/*","b"]})",
                  CloseSafariTabsEvent{{"a.com/*", "b"}}},
        EventCase{"CloseTabsNotStrings", R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":["a",1]})",
                  CloseSafariTabsEvent{}},
        EventCase{"Activate", R"({"type":"ACTIVATE_SAFARI"})", ActivateSafariEvent{}},
        EventCase{
            "Action",
            R"({"type":"COMPUTER_USE_ACTION","requestId":"r1","action":{"type":"click","x":1.5,"ok":true}})",
            ComputerUseActionEvent{"r1", R"({"ok":true,"type":"click","x":1.5})"}},
        EventCase{"ActionMissing", R"({"type":"COMPUTER_USE_ACTION","requestId":"r1"})",
                  UnknownEvent{"COMPUTER_USE_ACTION"}},
        EventCase{"ActionScalar",
                  R"({"type":"COMPUTER_USE_ACTION","requestId":"r1","action":"click"})",
                  UnknownEvent{"COMPUTER_USE_ACTION"}},
        EventCase{"ActionNoRequestId", R"({"type":"COMPUTER_USE_ACTION","action":{}})",
                  UnknownEvent{"COMPUTER_USE_ACTION"}},
        EventCase{"ActionTooDeep",
                  R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":)" +
                      std::string(600, '[') + std::string(600, ']') + "}",
                  UnknownEvent{"COMPUTER_USE_ACTION"}},
        EventCase{"Notify", R"({"type":"NOTIFY_USER","title":"T","body":"B","threadId":"th"})",
                  NotifyUserEvent{"T", "B", "th"}},
        EventCase{"NotifyEmpty", R"({"type":"NOTIFY_USER","title":5})",
                  NotifyUserEvent{"", "", std::nullopt}},
        EventCase{"Error", R"({"type":"ERROR","error":"disk full"})", ErrorEvent{"disk full"}},
        EventCase{"ErrorMissing", R"({"type":"ERROR"})", ErrorEvent{"Unknown error"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyLine, NonEventLinesAreLeftForTheRelayLog) {
  for (const char* line : {"plain text", "[1,2,3]", "42", "\"READY\"", "{\"type\":5}",
                           "{\"type\":null}", "{\"kind\":\"READY\"}", "{\"type\":\"READY\"",
                           "{\"type\":\"READY\"} trailing", "{}", "null"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(SidecarOutput::classifyLine(line, kPorts).has_value());
  }
}

TEST(HandledEvents, IsTheElevenUnderstoodTypes) {
  std::set<std::string, std::less<>> expected = {"ACTIVATE_SAFARI",
                                                 "CLOSE_SAFARI_TABS",
                                                 "COMPUTER_USE_ACTION",
                                                 "ERROR",
                                                 "MCP_ALL_SERVERS_STOPPED",
                                                 "MCP_SERVERS",
                                                 "NOTIFY_USER",
                                                 "READY",
                                                 "STATUS",
                                                 "STOPPED",
                                                 "SYNC_STATUS"};
  EXPECT_EQ(handledEvents(), expected);
}

TEST(ConfiguredPorts, ParsesDecimalIntegersOnly) {
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    std::int64_t port, httpsPort;
  };
  std::vector<Row> rows = {
      {{}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", "4000"}, {"QUIBEX_RELAY_HTTPS_PORT", "4001"}}, 4000, 4001},
      {{{"QUIBEX_RELAY_PORT", "+4000"}}, 4000, 3848},
      {{{"QUIBEX_RELAY_PORT", "-1"}}, -1, 3848},
      {{{"QUIBEX_RELAY_PORT", ""}}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", "abc"}}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", " 4000"}}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", "+"}}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", "99999999999999999999"}}, 3847, 3848},
      {{{"QUIBEX_RELAY_PORT", "-9223372036854775808"}}, INT64_MIN, 3848},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ConfiguredPorts p = ConfiguredPorts::fromEnvironment(fixedEnvironment(rows[i].env));
    EXPECT_EQ(p.port, rows[i].port);
    EXPECT_EQ(p.httpsPort, rows[i].httpsPort);
  }
}

TEST(StatusRecords, DecodeRequiredAndOptionalMembers) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
  };
  std::vector<Row> status = {
      {"minimal",
       R"({"isRunning":true,"extensionConnected":true,"clientCount":0,"httpsEnabled":false})",
       true},
      {"nullOptionals",
       R"({"isRunning":true,"extensionConnected":true,"clientCount":0,"httpsEnabled":false,"httpsPort":null,"certFingerprint":null})",
       true},
      {"boolIsNotInt",
       R"({"isRunning":true,"extensionConnected":true,"clientCount":true,"httpsEnabled":false})",
       false},
      {"intIsNotBool",
       R"({"isRunning":1,"extensionConnected":true,"clientCount":0,"httpsEnabled":false})", false},
      {"fractionalCount",
       R"({"isRunning":true,"extensionConnected":true,"clientCount":1.5,"httpsEnabled":false})",
       false},
      {"optionalWrongType",
       R"({"isRunning":true,"extensionConnected":true,"clientCount":0,"httpsEnabled":false,"httpsPort":"443"})",
       false},
      {"notAnObject", R"([true])", false},
  };
  for (const auto& row : status) {
    SCOPED_TRACE(row.name);
    auto decoded = ServerStatus::decode(*parseJson(row.json));
    EXPECT_EQ(decoded.has_value(), row.ok);
    if (decoded) {
      EXPECT_FALSE(decoded->httpsPort.has_value());
      EXPECT_FALSE(decoded->certFingerprint.has_value());
    }
  }
}

TEST(StatusRecords, EncodeInDeclaredOrderWithoutAbsentOptionals) {
  auto sync = SyncStatus::decode(*parseJson(
      R"({"type":"SYNC_STATUS","hasAgentBundle":true,"hasUIAssets":false,"hasSettings":true,"attachmentsCount":4,"skillsCount":3,"threadsCount":2,"lastSyncTimestamp":1700000000000,"uiAssetsVersion":null,"agentBundleVersion":"1.2"})"));
  ASSERT_TRUE(sync.has_value());
  EXPECT_FALSE(sync->uiAssetsVersion.has_value());
  EXPECT_EQ(
      sync->encode().dump(),
      R"({"lastSyncTimestamp":1700000000000,"threadsCount":2,"skillsCount":3,"attachmentsCount":4,"hasSettings":true,"hasUIAssets":false,"hasAgentBundle":true,"agentBundleVersion":"1.2"})");
  EXPECT_EQ(
      fullStatus().encode().dump(),
      R"({"isRunning":true,"extensionConnected":false,"clientCount":3,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AB:CD"})");
  EXPECT_EQ((MCPServerInfo{"x", false, std::nullopt, 9}).encode().dump(),
            R"({"id":"x","running":false,"startedAt":9})");
  // Round trip through the wire form.
  auto again = SyncStatus::decode(*parseJson(sync->encode().dump()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sync);
}

TEST(ServerManagerError, DescribesEachCase) {
  struct Row {
    ServerManagerError error;
    std::string text;
  };
  std::vector<Row> rows = {
      {ServerManagerError::bundleNotFound("server-bundle.cjs"),
       "Server bundle not found: server-bundle.cjs. The app may need to be reinstalled."},
      {ServerManagerError::nodeNotFound("/usr/bin/node"),
       "Node.js not found at: /usr/bin/node. Please install Node.js to use this feature."},
      {ServerManagerError::startFailed("Permission denied"),
       "Failed to start server: Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.localizedDescription(), row.text);
  }
}

TEST(ShellSurface, EqualOnlyWhenAllFourFieldsAre) {
  ShellSurface a{{{"speech", {"start", "stop"}}}, {"bare"}, {"cb"}, {"__QuibexNativeBridge"}};
  EXPECT_EQ(a, a);
  EXPECT_EQ(ShellSurface{}, ShellSurface{});
  ShellSurface b = a;
  b.channels["speech"].insert("pause");
  ShellSurface c = a;
  c.globals.clear();
  ShellSurface d = a;
  d.bareChannels.push_back("more");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
}

}  // namespace
}  // namespace quibex
