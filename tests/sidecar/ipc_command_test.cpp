#include "sidecar/ipc_command.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

IpcCommand::ComputerUseResult fullResult() {
  return {"req-1", "done", "no \"screen\"\n", "iVBORw0KGgo=", 1440, -900};
}

TEST(IpcCommandTest, EncodesEachCaseAsOneCompactLine) {
  struct Row {
    const char* name;
    IpcCommand command;
    const char* line;  // members in nlohmann's (sorted) order
  };
  IpcCommand::ComputerUseResult partial{"r7", "ok", {}, {}, {}, {}};
  // An image that is not Base64 text still comes out escaped like any other string.
  IpcCommand::ComputerUseResult oddImage{"r8", {}, {}, "a\"b\\c\n/=", {}, {}};
  IpcCommand::ComputerUseResult imageOnly{"r9", {}, {}, "QUJD+/9=", {}, {}};
  const Row rows[] = {
      {"stop", IpcCommand::stop(), R"({"type":"STOP"})"},
      {"getStatus", IpcCommand::getStatus(), R"({"type":"GET_STATUS"})"},
      {"getSyncStatus", IpcCommand::getSyncStatus(), R"({"type":"GET_SYNC_STATUS"})"},
      {"systemWake", IpcCommand::systemWake(), R"({"type":"SYSTEM_WAKE"})"},
      {"listMcpServers", IpcCommand::listMcpServers(), R"({"type":"LIST_MCP_SERVERS"})"},
      {"stopAllMcpServers", IpcCommand::stopAllMcpServers(), R"({"type":"STOP_ALL_MCP_SERVERS"})"},
      // false stays a JSON boolean, never 0
      {"safari false", IpcCommand::safariHostState(false),
       R"({"running":false,"type":"SAFARI_HOST_STATE"})"},
      {"safari true", IpcCommand::safariHostState(true),
       R"({"running":true,"type":"SAFARI_HOST_STATE"})"},
      // absent optionals are left out, not written as null
      {"partial result", IpcCommand::computerUseResult(partial),
       R"({"output":"ok","requestId":"r7","type":"COMPUTER_USE_RESULT"})"},
      {"full result", IpcCommand::computerUseResult(fullResult()),
       R"({"base64Image":"iVBORw0KGgo=","error":"no \"screen\"\n","height":-900,"output":"done","requestId":"req-1","type":"COMPUTER_USE_RESULT","width":1440})"},
      {"image only", IpcCommand::computerUseResult(imageOnly),
       R"({"base64Image":"QUJD+/9=","requestId":"r9","type":"COMPUTER_USE_RESULT"})"},
      {"image that is not Base64", IpcCommand::computerUseResult(oddImage),
       "{\"base64Image\":\"a\\\"b\\\\c\\n/=\",\"requestId\":\"r8\",\"type\":"
       "\"COMPUTER_USE_RESULT\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string line = "unset";
    line = row.command.encodeLine();
    EXPECT_EQ(line, std::string(row.line) + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = IpcCommand::decodeLine(line);
    ASSERT_TRUE(back.has_value()) << back.error().description;
    EXPECT_EQ(*back, row.command);
    EXPECT_EQ(back->type(), row.command.type());
  }
}

TEST(IpcCommandTest, AllTypesListsTheEightWireTypesInPublishedOrder) {
  const std::vector<std::string_view> expected = {"STOP",
                                                  "GET_STATUS",
                                                  "GET_SYNC_STATUS",
                                                  "SYSTEM_WAKE",
                                                  "LIST_MCP_SERVERS",
                                                  "STOP_ALL_MCP_SERVERS",
                                                  "COMPUTER_USE_RESULT",
                                                  "SAFARI_HOST_STATE"};
  EXPECT_EQ(std::vector<std::string_view>(IpcCommand::allTypes.begin(), IpcCommand::allTypes.end()),
            expected);
  // Every listed type decodes to the case that encodes it.
  for (std::string_view type : IpcCommand::allTypes) {
    SCOPED_TRACE(std::string(type));
    Json object = {{"type", type}, {"running", true}, {"requestId", "x"}};
    auto command = IpcCommand::fromJson(object);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->type(), type);
  }
}

TEST(IpcCommandTest, DecodingReadsOptionalsAndRejectsBadInput) {
  struct Row {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  const Row rows[] = {
      {R"({"type":"COMPUTER_USE_RESULT","requestId":"a","output":null,"width":2.0})", nullptr},
      {R"({"type":"NOPE"})", "Unknown IPC command type: NOPE"},
      {R"({"type":"stop"})", "Unknown IPC command type: stop"},  // case matters
      {R"({"type":""})", "Unknown IPC command type: "},
      {R"({"running":true})", "Missing or invalid key 'type'"},
      {R"({"type":7})", "Missing or invalid key 'type'"},
      {R"({"type":"SAFARI_HOST_STATE","running":0})", "Missing or invalid key 'running'"},
      {R"({"type":"SAFARI_HOST_STATE"})", "Missing or invalid key 'running'"},
      {R"({"type":"COMPUTER_USE_RESULT"})", "Missing or invalid key 'requestId'"},
      {R"({"type":"COMPUTER_USE_RESULT","requestId":"a","width":1.5})",
       "Expected an integer for key 'width'"},
      {R"({"type":"COMPUTER_USE_RESULT","requestId":"a","error":false})",
       "Expected a string for key 'error'"},
      {R"(["STOP"])", "Expected a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto command = IpcCommand::decodeLine(row.json);
    if (!row.error) {
      ASSERT_TRUE(command.has_value()) << command.error().description;
      const auto& r = std::get<IpcCommand::ComputerUseResult>(command->payload);
      EXPECT_EQ(r.requestId, "a");
      EXPECT_FALSE(r.output.has_value());
      EXPECT_EQ(r.width, 2);
      EXPECT_FALSE(r.height.has_value());
    } else {
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(command.error().description, row.error);
    }
  }
  auto notJson = IpcCommand::decodeLine("{\"type\":");
  ASSERT_FALSE(notJson.has_value());
  EXPECT_EQ(notJson.error().description.rfind("The data is not valid JSON", 0), 0u);
}

}  // namespace
}  // namespace quibex
