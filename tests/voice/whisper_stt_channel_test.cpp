#include "voice/whisper_stt_channel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "panel/sim/recording_bridge_web_view.h"
#include "voice_fakes.h"

namespace quibex {
namespace {

using testing::resultOf;
using testing::ServiceRig;

// Keeps scripts and resolves in one sequence, so their order can be checked.
class OrderedWebView final : public BridgeWebView {
 public:
  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           Completion done) override {
    (void)body;
    events.push_back("resolve " + getString(arguments, "callId").value_or("?") + " " +
                     dumpCompact(arguments["result"]));
    if (done) done(std::nullopt);
  }
  void evaluateJavaScript(const std::string& script, Completion done) override {
    events.push_back(script);
    if (done) done(std::nullopt);
  }
  std::vector<std::string> events;
};

struct ChannelRig : ServiceRig {
  ChannelRig() : channel(std::make_shared<WhisperSTTChannel>(loop, logger, *service, capture)) {}

  void send(const std::string& callId, const std::string& action, Json args = Json::array(),
            std::shared_ptr<BridgeWebView> to = nullptr) {
    Json body{{"callId", callId}, {"action", action}, {"args", std::move(args)}};
    channel->didReceiveScriptMessage(BridgeMessage{"whisperSTT", body, to ? to : view});
    loop.runUntilIdle();
  }
  /// The answer to `callId`: the result's JSON, or "reject: " + text, or "<none>".
  std::string answerTo(const std::string& callId) const {
    for (const auto& [id, result] : view->resolved)
      if (id == callId) return dumpCompact(result);
    for (const auto& [id, message] : view->rejected)
      if (id == callId) return "reject: " + message;
    return "<none>";
  }

  std::shared_ptr<RecordingBridgeWebView> view = std::make_shared<RecordingBridgeWebView>();
  std::shared_ptr<WhisperSTTChannel> channel;
};

TEST(WhisperSTTChannel, ImmediateActionsAnswerAtOnce) {
  ChannelRig rig;
  std::filesystem::create_directories(rig.layout.downloadFolder() / "openai_whisper-en-us");
  struct Case {
    const char* action;
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"getSupportedModels", Json::array(), R"(["en-us"])"},
      {"getStatus", Json::array(),
       R"({"currentModel":null,"isLoaded":false,"isLoading":false,"isRecording":false})"},
      {"isModelCached", Json::array({"en-us"}), "true"},
      {"isModelCached", Json::array({"tiny"}), "false"},
      {"isModelCached", Json::array({42}), "reject: Missing model variant"},
      {"isModelCached", Json::array(), "reject: Missing model variant"},
      {"unloadModel", Json::array(), "null"},
      {"deleteModelCache", Json::array({nullptr}), "reject: Missing model variant"},
      {"deleteModelCache", Json::array({"../up"}), "reject: Invalid model variant name \"../up\""},
      {"loadModel", Json::array({Json::object()}), "reject: Missing model variant"},
      {"frobnicate", Json::array(), "reject: Unknown action: frobnicate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "call-" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.action) + " " + dumpCompact(c.args));
    rig.send(id, c.action, c.args);
    EXPECT_EQ(rig.answerTo(id), c.expected);
  }
  EXPECT_TRUE(rig.engines.requests.empty());
  EXPECT_TRUE(rig.downloader.requests.empty());
}

TEST(WhisperSTTChannel, MessagesWithoutCallIdOrActionFollowTheBridgeRules) {
  ChannelRig rig;
  rig.channel->didReceiveScriptMessage(
      BridgeMessage{"whisperSTT", Json{{"action", "getStatus"}}, rig.view});
  rig.channel->didReceiveScriptMessage(
      BridgeMessage{"whisperSTT", Json{{"callId", "c1"}}, rig.view});
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.view->resolved.empty());
  ASSERT_EQ(rig.view->rejected.size(), 1u);
  EXPECT_EQ(rig.view->rejected[0],
            (std::pair<std::string, std::string>{"c1", "Missing 'action' field"}));
  EXPECT_NE(std::find(rig.logger.systemLines.begin(), rig.logger.systemLines.end(),
                      "[WhisperSTT] Message missing callId"),
            rig.logger.systemLines.end());
}

TEST(WhisperSTTChannel, SetAudioDeviceAcceptsOnlyExactUnsigned32BitNumbers) {
  struct Case {
    Json args;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {Json::array({7}), 7},
      {Json::array({0}), 0},
      {Json::array({4294967295.0}), 4294967295u},
      {Json::array({2.0}), 2},
      {Json::array({4294967296.0}), std::nullopt},
      {Json::array({-1}), std::nullopt},
      {Json::array({1.5}), std::nullopt},
      {Json::array({true}), std::nullopt},
      {Json::array({"7"}), std::nullopt},
      {Json::array({nullptr}), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumpCompact(c.args));
    ChannelRig rig;
    rig.service->selectedDeviceID = 99;  // a wrong value to start from
    rig.send("d", "setAudioDevice", c.args);
    EXPECT_EQ(rig.answerTo("d"), "null");
    EXPECT_EQ(rig.service->selectedDeviceID, c.expected);
    ASSERT_GE(rig.logger.systemLines.size(), 2u);
    EXPECT_EQ(rig.logger.systemLines[rig.logger.systemLines.size() - 2],
              c.expected ? "[WhisperSTT] Audio device set to " + std::to_string(*c.expected)
                         : "[WhisperSTT] Audio device reset to system default");
  }
}

TEST(WhisperSTTChannel, StartNativeRecordingChoosesTheDeviceAndStreamsToTheCallingPage) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::uint32_t> selected;
    std::optional<std::uint32_t> expectedDevice;
  };
  const Case cases[] = {
      {"no arguments, system default", Json::array(), std::nullopt, std::nullopt},
      {"no arguments, chosen device", Json::array(), 5, 5},
      {"deviceId given", Json::array({R"({"deviceId": 9})"}), 5, 9},
      {"largest deviceId", Json::array({R"({"deviceId": 4294967295})"}), std::nullopt, 4294967295u},
      {"negative deviceId", Json::array({R"({"deviceId": -1})"}), 5, 5},
      {"deviceId as text", Json::array({R"({"deviceId": "9"})"}), 5, 5},
      {"deviceId too large", Json::array({R"({"deviceId": 4294967296})"}), std::nullopt,
       std::nullopt},
      {"options not JSON", Json::array({"{deviceId: 9"}), 5, 5},
      {"options as an object", Json::array({Json{{"deviceId", 9}}}), 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRig rig;
    auto engine = rig.loadModel();
    rig.service->selectedDeviceID = c.selected;
    rig.send("r", "startNativeRecording", c.args);
    EXPECT_EQ(rig.answerTo("r"), "null");
    EXPECT_EQ(rig.capture.startedDevices,
              (std::vector<std::optional<std::uint32_t>>{c.expectedDevice}));
  }

  ChannelRig rig;
  auto engine = rig.loadModel();
  auto page = std::make_shared<RecordingBridgeWebView>();
  rig.send("r", "startNativeRecording", Json::array({R"({"language": "de"})"}), page);
  ASSERT_EQ(page->resolved.size(), 1u);
  rig.send("again", "startNativeRecording");
  EXPECT_EQ(rig.answerTo("again"), "reject: Already recording.");
  rig.capture.feedTone(1.5, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].options.language, "de");
  engine->finish(0, resultOf({{"hallo", 0, 0.5f}}));
  rig.loop.runUntilIdle();
  EXPECT_EQ(page->scripts.back(), "window.__whisperKitStreamingUpdate?.('', 'hallo');");

  engine->responder = [](const SimSpeechEngine::Request&) {
    return resultOf({{"hallo welt", 0, 1.5f}});
  };
  rig.send("s", "stopNativeRecording", Json::array({R"({"language": "de"})"}));
  EXPECT_EQ(rig.answerTo("s"), R"({"confidence":1.0,"text":"hallo welt"})");
  rig.send("s2", "stopNativeRecording");
  EXPECT_EQ(rig.answerTo("s2"), R"({"confidence":0.0,"text":""})");
}

TEST(WhisperSTTChannel, RecordingFailuresReachThePageAsTheServiceTexts) {
  ChannelRig rig;
  rig.send("r", "startNativeRecording");
  EXPECT_EQ(rig.answerTo("r"),
            "reject: Whisper model not loaded. Download and load a model first.");
  rig.loadModel();
  rig.capture.accessGranted = false;
  rig.send("r2", "startNativeRecording");
  EXPECT_TRUE(rig.answerTo("r2").starts_with("reject: Microphone access denied. "));
}

TEST(WhisperSTTChannel, TranscribeTakesItsOptionsAsAJsonText) {
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"an object instead of a JSON text", Json::array({Json{{"audioBase64", "UklGRg=="}}}),
       "reject: Missing or invalid audioBase64"},
      {"no arguments", Json::array(), "reject: Missing or invalid audioBase64"},
      {"not JSON", Json::array({"audioBase64=UklGRg=="}), "reject: Missing or invalid audioBase64"},
      {"a JSON array", Json::array({R"(["UklGRg=="])"}), "reject: Missing or invalid audioBase64"},
      {"audio not a string", Json::array({R"({"audioBase64": 5})"}),
       "reject: Missing or invalid audioBase64"},
      {"undecodable audio", Json::array({R"({"audioBase64": "@@@"})"}),
       "reject: Invalid or empty audio data."},
      {"a WAV", Json::array({R"({"audioBase64": "UklGRg==", "language": "en"})"}),
       R"({"confidence":1.0,"text":"hello"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRig rig;
    auto engine = rig.loadModel();
    engine->responder = [](const SimSpeechEngine::Request& r) {
      EXPECT_EQ(r.options.language, "en");
      return resultOf({{"hello", 0, 1}});
    };
    rig.send("t", "transcribe", c.args);
    EXPECT_EQ(rig.answerTo("t"), c.expected);
  }
}

TEST(WhisperSTTChannel, LoadModelReportsProgressToTheCallerBeforeItsAnswer) {
  ChannelRig rig;
  auto page = std::make_shared<OrderedWebView>();
  auto other = std::make_shared<OrderedWebView>();
  rig.send("it's-1", "loadModel", Json::array({"en-us"}), page);
  rig.send("b", "loadModel", Json::array({"tiny"}), other);
  rig.downloader.requests.at(0).progress(0.5);
  rig.loop.runUntilIdle();
  rig.send("c", "loadModel", Json::array({"en-us"}), other);
  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  rig.engines.finish(0);
  rig.loop.runUntilIdle();

  EXPECT_EQ(page->events, (std::vector<std::string>{
                              "window.__whisperKitProgress?.('it\\'s-1', 'downloading', 0.0);",
                              "window.__whisperKitProgress?.('it\\'s-1', 'downloading', 0.4);",
                              "window.__whisperKitProgress?.('it\\'s-1', 'initializing', 0.85);",
                              "window.__whisperKitProgress?.('it\\'s-1', 'ready', 1.0);",
                              "resolve it's-1 null",
                          }));
  EXPECT_EQ(other->events,
            (std::vector<std::string>{
                "window.__QuibexBridgeReject?.('b', 'Cannot load tiny: a load for en-us is already "
                "in progress.');",
                "window.__whisperKitProgress?.('c', 'downloading', 0.4);",
                "window.__whisperKitProgress?.('c', 'initializing', 0.85);",
                "window.__whisperKitProgress?.('c', 'ready', 1.0);",
                "resolve c null",
            }));
}

TEST(WhisperSTTChannel, AFailedLoadRejectsWithTheLoadError) {
  ChannelRig rig;
  rig.send("l", "loadModel", Json::array({"base.en"}));
  rig.downloader.finish(0,
                        "Speech model \"base.en\" is not available from the model repository "
                        "file:///usr/share/pocketsphinx/model (it offers: en-us)");
  rig.loop.runUntilIdle();
  EXPECT_EQ(rig.answerTo("l"),
            "reject: Speech model \"base.en\" is not available from the model repository "
            "file:///usr/share/pocketsphinx/model (it offers: en-us)");
  EXPECT_EQ(rig.view->scripts.front(), "window.__whisperKitProgress?.('l', 'downloading', 0.0);");
  EXPECT_EQ(rig.view->scripts[rig.view->scripts.size() - 2],
            "window.__whisperKitProgress?.('l', 'error', 0.0);");
}

TEST(WhisperSTTChannel, ListAudioDevicesAnswersAListEvenWhenEnumerationFails) {
  ChannelRig rig;
  rig.capture.devices = std::vector<AudioInputDevice>{{12, "USB Mic"}, {4294967295u, "Ünïcode in"}};
  rig.send("a", "listAudioDevices");
  EXPECT_EQ(rig.answerTo("a"),
            R"([{"id":12,"name":"USB Mic"},{"id":4294967295,"name":"Ünïcode in"}])");
  rig.capture.devices = std::vector<AudioInputDevice>{};
  rig.send("b", "listAudioDevices");
  EXPECT_EQ(rig.answerTo("b"), "[]");
  rig.capture.devices = tl::unexpected(std::string("device list query failed (-2)"));
  rig.send("c", "listAudioDevices");
  EXPECT_EQ(rig.answerTo("c"), "[]");
  EXPECT_EQ(rig.logger.systemLines[rig.logger.systemLines.size() - 2],
            "[WhisperSTT] listInputAudioDevices: device list query failed (-2)");
}

TEST(WhisperSTTChannel, ShortestDoubleFormatting) {
  struct Case {
    double value;
    const char* expected;
  };
  for (const Case& c : {Case{0.0, "0.0"}, Case{1.0, "1.0"}, Case{0.85, "0.85"}, Case{0.4, "0.4"},
                        Case{0.5 * 0.8, "0.4"}, Case{0.1 + 0.2, "0.30000000000000004"},
                        Case{1e-5, "1e-05"}, Case{-0.0, "-0.0"}, Case{NAN, "0.0"}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatShortestDouble(c.value), c.expected);
  }
}

}  // namespace
}  // namespace quibex
