#include "panel/bridge.h"
#include "panel/sim/recording_bridge_web_view.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

class Recorder : public BridgeMessageHandler {
 public:
  void didReceiveScriptMessage(const BridgeMessage& message) override { seen.push_back(message); }
  std::vector<BridgeMessage> seen;
};

TEST(BridgeEscape, EscapesInOrderAndLeavesTheRest) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},  // backslash first, so the quote's backslash is not doubled
      {"l1\nl2\r", "l1\\nl2\\r"},
      {"\u2028x\u2029", "\\u2028x\\u2029"},
      {"\"</script>", "\"</script>"},  // double quotes are left alone
      {"\u00e9\u4e2d\U0001F600", "\u00e9\u4e2d\U0001F600"},
      // Control characters, NUL above all (it would end the script's text), and bytes
      // that are not UTF-8 never reach the script as they stand.
      {"a\tb\x7f", "a\\u0009b\\u007F"},
      {"\xE2\x80", "\\uFFFD"},
      {"x\xFFy", "x\\uFFFDy"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(escapeForJS(r.in), r.out);
  }
  // NUL inside the text.
  EXPECT_EQ(escapeForJS(std::string_view("p\0q", 3)), "p\\u0000q");
}

TEST(BridgeParse, EachFailureIsLoggedAndOnlyAKnownCallIdIsAnswered) {
  RecordingLogger logger;
  auto view = std::make_shared<RecordingBridgeWebView>();
  struct Row {
    const char* name;
    Json body;
    bool withView;
    const char* log;
    bool rejected;
  } rows[] = {
      {"not a map", Json::array({1}), true, "[saveFile] Received non-dictionary message body",
       false},
      {"no callId", Json{{"action", "saveFile"}}, true, "[saveFile] Message missing callId", false},
      {"numeric callId", Json{{"callId", 7}, {"action", "saveFile"}}, true,
       "[saveFile] Message missing callId", false},
      {"no view", Json{{"callId", "c1"}, {"action", "saveFile"}}, false,
       "[saveFile] Message has no webView for callId=c1", false},
      {"no action", Json{{"callId", "c1"}}, true,
       "[BridgeHelper] reject callId=c1, error=Missing 'action' field", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logger.systemLines.clear();
    view->rejected.clear();
    auto parsed = BridgeHelper::parseBridgeMessage(
        {"saveFile", r.body, r.withView ? view : nullptr}, "saveFile", logger);
    EXPECT_FALSE(parsed);
    ASSERT_FALSE(logger.systemLines.empty());
    EXPECT_EQ(logger.systemLines.back(), r.log);
    EXPECT_EQ(view->rejected.size(), r.rejected ? 1u : 0u);
  }
}

TEST(BridgeParse, ArgsThatAreNotAnArrayCountAsNone) {
  RecordingLogger logger;
  auto view = std::make_shared<RecordingBridgeWebView>();
  auto parsed = BridgeHelper::parseBridgeMessage(
      {"clipboard", Json{{"callId", "c"}, {"action", "write"}, {"args", {{"a", 1}}}}, view},
      "clipboard", logger);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->args, Json::array());
  parsed = BridgeHelper::parseBridgeMessage(
      {"clipboard", Json{{"callId", "c"}, {"action", "write"}, {"args", {"x", 2}}}, view},
      "clipboard", logger);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->args, Json::array({"x", 2}));
}

TEST(BridgeAnswers, ResultsTravelAsValuesAndHostileIdsSurviveReject) {
  RecordingLogger logger;
  auto view = std::make_shared<RecordingBridgeWebView>();
  const std::string hostile = "it's \\ \"q\"\n\u2028</script>";
  BridgeHelper::resolve(hostile, Json(hostile), view, logger);
  BridgeHelper::resolve("n1", std::nullopt, view, logger);
  BridgeHelper::resolve("n2", Json(nullptr), view, logger);
  ASSERT_EQ(view->resolved.size(), 3u);
  EXPECT_EQ(view->resolved[0], (std::pair<std::string, Json>{hostile, Json(hostile)}));
  EXPECT_TRUE(view->resolved[1].second.is_null());
  EXPECT_TRUE(view->resolved[2].second.is_null());
  // The value is never spliced into the script body.
  EXPECT_EQ(view->asyncCalls[0].body.find("script"), std::string::npos);

  BridgeHelper::reject(hostile, hostile, view, logger);
  ASSERT_EQ(view->rejected.size(), 1u);
  EXPECT_EQ(view->rejected[0].first, hostile);
  EXPECT_EQ(view->rejected[0].second, hostile);
  // No raw line break or unescaped quote can end the script's string early.
  EXPECT_EQ(view->scripts[0].find('\n'), std::string::npos);
}

TEST(BridgeAnswers, AFailedResolveBecomesAReject) {
  RecordingLogger logger;
  auto view = std::make_shared<RecordingBridgeWebView>();
  view->nextError = "page gone";
  BridgeHelper::resolve("c9", Json(1), view, logger);
  EXPECT_TRUE(view->resolved.empty());
  ASSERT_EQ(view->rejected.size(), 1u);
  EXPECT_EQ(view->rejected[0],
            (std::pair<std::string, std::string>{"c9", "Bridge resolve failed: page gone"}));
}

TEST(BridgeGate, RefusesUndeclaredActionsByteForByteAndPassesTheRest) {
  RecordingLogger logger;
  auto view = std::make_shared<RecordingBridgeWebView>();
  auto delegate = std::make_shared<Recorder>();
  ActionGatedScriptMessageHandler gate("saveFile", {"saveFile", "saveBinaryFile", "caf\u00e9"},
                                       delegate, logger);
  gate.didReceiveScriptMessage({"saveFile", Json{{"callId", "1"}, {"action", "delete"}}, view});
  // "café" with a combining accent differs from the declared precomposed form.
  gate.didReceiveScriptMessage({"saveFile", Json{{"callId", "2"}, {"action", "cafe\u0301"}}, view});
  gate.didReceiveScriptMessage(
      {"saveFile", Json{{"action", "delete"}}, view});  // no callId: no answer
  EXPECT_TRUE(delegate->seen.empty());
  ASSERT_EQ(view->rejected.size(), 2u);
  EXPECT_EQ(view->rejected[0].second, "Unknown saveFile action: delete");
  EXPECT_EQ(view->rejected[1].second, "Unknown saveFile action: cafe\u0301");
  EXPECT_EQ(logger.systemLines.front(), "[saveFile] Refused undisclosed action: delete");

  // Declared actions, bodies that are not maps and bodies without an action go through.
  gate.didReceiveScriptMessage({"saveFile", Json{{"callId", "3"}, {"action", "saveFile"}}, view});
  gate.didReceiveScriptMessage({"saveFile", Json("text"), view});
  gate.didReceiveScriptMessage({"saveFile", Json{{"callId", "4"}}, view});
  EXPECT_EQ(delegate->seen.size(), 3u);

  // Once the serving object is gone, messages are dropped silently.
  delegate.reset();
  gate.didReceiveScriptMessage({"saveFile", Json{{"callId", "5"}, {"action", "saveFile"}}, view});
  EXPECT_EQ(view->rejected.size(), 2u);
}

}  // namespace
}  // namespace quibex
