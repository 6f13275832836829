// Real capture and real recognition: espeak-ng speech played through an ALSA device into
// AlsaAudioCapture, decoded by PocketSphinx with a small grammar (free dictation is too weak
// on synthetic speech to test exact words; the benchmark reports its accuracy).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/virtual_main_loop.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/audio/alsa_audio_capture.h"
#include "platform/linux/audio/pocketsphinx_engine.h"
#include "platform/linux/curl_http_client.h"
#include "platform/wav_audio.h"
#include "speech_fixture.h"
#include "voice/whisper_stt_channel.h"
#include "voice_fakes.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SpeechDevice;
using testing::TempDir;

constexpr const char* kGrammar =
    "#JSGF V1.0;\n"
    "grammar commands;\n"
    "public <command> = [please] (open | close | show) the (window | door | calendar | mail) "
    "[please];\n";

// Runs `loop` in step with the wall clock until `done`, or fails after `limit`.
bool pumpUntil(VirtualMainLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    loop.runUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
    loop.advance(5ms);
  }
  return done();
}

class SpeechLinux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device = new SpeechDevice; }
  static void TearDownTestSuite() {
    delete device;
    device = nullptr;
  }
  static SpeechDevice* device;
};
SpeechDevice* SpeechLinux::device = nullptr;

std::uint32_t testDeviceId() { return alsaDeviceId(SpeechDevice::kName); }

TEST_F(SpeechLinux, TheTestMicrophoneIsListedWithAStableId) {
  AlsaAudioCapture capture;
  auto first = capture.inputDevices();
  ASSERT_TRUE(first) << first.error();
  auto it = std::find_if(first->begin(), first->end(),
                         [](const AudioInputDevice& d) { return d.id == testDeviceId(); });
  ASSERT_NE(it, first->end());
  EXPECT_EQ(it->name, SpeechDevice::kDescription);
  EXPECT_EQ(capture.inputDevices(), first) << "the same list and ids again";
  EXPECT_FALSE(std::any_of(first->begin(), first->end(),
                           [](const AudioInputDevice& d) { return d.name == "null"; }));

  auto missing = capture.start(12345);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "Audio input device 12345 is not available");
}

TEST_F(SpeechLinux, CaptureDelivers16kMonoWithVoiceInItsEnergy) {
  auto phrase = testing::speak("open the window please");
  ASSERT_GT(phrase.size(), 16000u);
  AlsaAudioCapture capture;
  ASSERT_TRUE(capture.start(testDeviceId()));
  device->play(phrase);
  auto start = std::chrono::steady_clock::now();
  while (!device->finishedPlaying() || capture.sampleCount() < phrase.size() + 4000) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s);
    std::this_thread::sleep_for(20ms);
  }
  capture.stop();
  auto samples = capture.samples();
  auto energy = capture.relativeEnergy();
  EXPECT_EQ(energy.size(), samples->size() / 1600);
  EXPECT_TRUE(isVoiceDetected(energy, static_cast<double>(samples->size()) / 16000, 0.3f));

  // The phrase is in there, sample for sample (16-bit rounding aside).
  auto first =
      std::find_if(samples->begin(), samples->end(), [](float s) { return std::abs(s) > 0.01f; });
  auto firstInPhrase =
      std::find_if(phrase.begin(), phrase.end(), [](float s) { return std::abs(s) > 0.01f; });
  ASSERT_NE(first, samples->end());
  std::size_t offset = static_cast<std::size_t>(first - samples->begin());
  std::size_t phraseOffset = static_cast<std::size_t>(firstInPhrase - phrase.begin());
  std::size_t compared = 0;
  for (std::size_t i = 0; i + phraseOffset < phrase.size() && i + offset < samples->size();
       ++i, ++compared)
    ASSERT_NEAR((*samples)[offset + i], phrase[phraseOffset + i], 1.0 / 16384) << "at " << i;
  EXPECT_GT(compared, 16000u);
}

struct RealService {
  RealService(const fs::path& grammar)
      : engines(loop, PocketSphinxOptions{grammar, {}}),
        defaults(temp.path() / "defaults.json"),
        service(WhisperKitServiceDeps{loop, logger, downloader, engines, capture, defaults,
                                      layout(), temp.path()}),
        channel(std::make_shared<WhisperSTTChannel>(loop, logger, service, capture)) {}

  ModelCacheLayout layout() const {
    XdgPaths xdg;
    xdg.dataHome = temp.path() / "data";
    xdg.cacheHome = temp.path() / "cache";
    return ModelCacheLayout::forXdg(xdg);
  }
  /// Sends one envelope and waits for its answer: the result, or "reject: " + text.
  std::string call(const std::string& action, Json args = Json::array()) {
    std::string id = "call-" + std::to_string(++calls);
    channel->didReceiveScriptMessage(BridgeMessage{
        "whisperSTT", Json{{"callId", id}, {"action", action}, {"args", args}}, page});
    std::string answer;
    pumpUntil(
        loop,
        [&] {
          for (const auto& [callId, result] : page->resolved)
            if (callId == id) answer = dumpCompact(result);
          for (const auto& [callId, message] : page->rejected)
            if (callId == id) answer = "reject: " + message;
          return !answer.empty();
        },
        60s);
    return answer;
  }

  TempDir temp;
  VirtualMainLoop loop;
  RecordingLogger logger;
  CurlHttpClient http;
  RepositoryModelDownloader downloader{loop, http, "file:///usr/share/pocketsphinx/model"};
  PocketSphinxEngineFactory engines;
  AlsaAudioCapture capture;
  UserDefaults defaults;
  WhisperKitService service;
  std::shared_ptr<WhisperSTTChannel> channel;
  std::shared_ptr<RecordingBridgeWebView> page = std::make_shared<RecordingBridgeWebView>();
  int calls = 0;
};

fs::path writeGrammar(const TempDir& temp) {
  fs::path grammar = temp.path() / "commands.jsgf";
  std::ofstream(grammar) << kGrammar;
  return grammar;
}

TEST_F(SpeechLinux, ThePageRecordsFromTheMicrophoneAndGetsTheSpokenCommand) {
  TempDir grammarDir;
  RealService rig(writeGrammar(grammarDir));
  EXPECT_EQ(rig.call("loadModel", {"en-us"}), "null");
  EXPECT_EQ(rig.call("isModelCached", {"en-us"}), "true");
  EXPECT_EQ(rig.call("startNativeRecording",
                     {dumpCompact(Json{{"deviceId", testDeviceId()}, {"language", "en"}})}),
            "null");
  device->play(testing::speak("open the window please"));
  ASSERT_TRUE(pumpUntil(rig.loop, [&] { return device->finishedPlaying(); }));
  // Live transcripts reach the page while it speaks; the last word shows once the tail of
  // the phrase has reached the capture.
  std::vector<std::string> live;
  pumpUntil(
      rig.loop,
      [&] {
        live.clear();
        for (const auto& s : rig.page->scripts)
          if (s.starts_with("window.__whisperKitStreamingUpdate?.(")) live.push_back(s);
        return !live.empty() && live.back().find("please") != std::string::npos;
      },
      10s);
  EXPECT_FALSE(live.empty());

  auto stopped = parseJson(rig.call("stopNativeRecording"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["text"], "open the window please");
  EXPECT_EQ((*stopped)["confidence"], 1.0);
}

TEST_F(SpeechLinux, ThePageTranscribesABase64Wav) {
  TempDir grammarDir;
  RealService rig(writeGrammar(grammarDir));
  ASSERT_EQ(rig.call("loadModel", {"en-us"}), "null");
  auto wav = encodeWav16(testing::speak("close the door"), 16000);
  auto answer =
      parseJson(rig.call("transcribe", {dumpCompact(Json{{"audioBase64", base64Encode(wav)}})}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "close the door");
  EXPECT_EQ(rig.call("transcribe", {dumpCompact(Json{{"audioBase64", base64Encode("RIFF....")}})}),
            "reject: Transcription failed: unsupported audio (not a WAV file)");
  // Nothing is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(rig.temp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quibex_stt_")) << e.path();
}

// Audio that claims a rate no speech is recorded at (1 Hz: a 2 MB file would become
// eleven days of samples) fails as any bad audio does, the temporary file goes, and the
// service goes on working.
TEST_F(SpeechLinux, AWavClaimingOneHertzFailsCleanly) {
  TempDir grammarDir;
  RealService rig(writeGrammar(grammarDir));
  ASSERT_EQ(rig.call("loadModel", {"en-us"}), "null");
  std::string oneHertz = encodeWav16(std::vector<float>(1 << 20, 0.25f), 16000);
  oneHertz.replace(24, 4, std::string("\x01\x00\x00\x00", 4));  // the sample rate field
  EXPECT_EQ(
      rig.call("transcribe", {dumpCompact(Json{{"audioBase64", base64Encode(oneHertz)}})}),
      "reject: Transcription failed: unsupported audio (unsupported sample rate 1 Hz (4000 to "
      "384000 Hz))");
  for (const auto& e : fs::directory_iterator(rig.temp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quibex_stt_")) << e.path();

  auto wav = encodeWav16(testing::speak("show the calendar"), 16000);
  auto answer =
      parseJson(rig.call("transcribe", {dumpCompact(Json{{"audioBase64", base64Encode(wav)}})}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "show the calendar");
}

// The page is offered the models that load, and asking for one that does not (the usual
// Whisper default, say) leaves the working one in place.
TEST_F(SpeechLinux, EveryListedModelLoadsAndAFailedLoadKeepsTheWorkingOne) {
  TempDir grammarDir;
  RealService rig(writeGrammar(grammarDir));
  auto listed = parseJson(rig.call("getSupportedModels"));
  ASSERT_TRUE(listed && listed->is_array());
  EXPECT_EQ(*listed, Json::array({"en-us"}));
  for (const auto& name : *listed) EXPECT_EQ(rig.call("loadModel", {name}), "null") << name;

  std::string refused = rig.call("loadModel", {"base.en"});
  EXPECT_TRUE(refused.starts_with("reject: Speech model \"base.en\" is not available")) << refused;
  EXPECT_EQ(rig.call("getStatus"),
            R"({"currentModel":"en-us","isLoaded":true,"isLoading":false,"isRecording":false})");
  auto wav = encodeWav16(testing::speak("close the door"), 16000);
  auto answer =
      parseJson(rig.call("transcribe", {dumpCompact(Json{{"audioBase64", base64Encode(wav)}})}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "close the door");
}

// A page's long file and a short dictation at the same time: the dictation's answer comes
// while the file is still being decoded, not after it.
TEST_F(SpeechLinux, DictationDoesNotWaitBehindALongFile) {
  TempDir temp;
  VirtualMainLoop loop;
  PocketSphinxEngineFactory factory(loop, PocketSphinxOptions{writeGrammar(temp), {}});
  std::shared_ptr<SpeechEngine> engine;
  factory.createEngine("en-us", "/usr/share/pocketsphinx/model/en-us", [&](auto r) {
    ASSERT_TRUE(r) << r.error();
    engine = *r;
  });
  ASSERT_TRUE(pumpUntil(
      loop, [&] { return engine != nullptr; }, 120s));

  // Two minutes of speech with pauses.
  auto phrase = testing::speak("open the window please");
  ASSERT_FALSE(phrase.empty());
  std::vector<float> meeting;
  while (meeting.size() < 120u * kSpeechSampleRate) {
    meeting.insert(meeting.end(), phrase.begin(), phrase.end());
    meeting.insert(meeting.end(), kSpeechSampleRate, 0.0f);
  }
  fs::path file = temp.path() / "meeting.wav";
  std::ofstream(file, std::ios::binary) << encodeWav16(meeting, kSpeechSampleRate);
  auto clip = std::make_shared<std::vector<float>>(testing::speak("close the door"));
  clip->resize(static_cast<std::size_t>(2.6 * kSpeechSampleRate), 0.0f);

  std::optional<TranscriptionOutcome> fileOutcome, clipOutcome;
  engine->transcribeFile(file, decodingOptionsFor(DecodingPass::file, std::nullopt),
                         [&](TranscriptionOutcome r) { fileOutcome = std::move(r); });
  engine->transcribe(clip, decodingOptionsFor(DecodingPass::finalPass, std::nullopt), nullptr,
                     [&](TranscriptionOutcome r) { clipOutcome = std::move(r); });
  ASSERT_TRUE(pumpUntil(
      loop, [&] { return clipOutcome.has_value(); }, 120s));
  EXPECT_FALSE(fileOutcome.has_value()) << "the file was decoded first";
  ASSERT_TRUE(*clipOutcome) << clipOutcome->error().description;
  std::string words;
  for (const auto& seg : (**clipOutcome)[0].segments)
    words += (words.empty() ? "" : " ") + seg.text;
  EXPECT_EQ(words, "close the door");

  ASSERT_TRUE(pumpUntil(
      loop, [&] { return fileOutcome.has_value(); }, 120s));
  ASSERT_TRUE(*fileOutcome) << fileOutcome->error().description;
  std::size_t opens = 0;
  float lastEnd = 0;
  for (const auto& seg : (**fileOutcome)[0].segments) {
    opens += seg.text == "open";
    EXPECT_GE(seg.start, lastEnd - 0.05f) << "times run on across the file's utterances";
    lastEnd = seg.end;
  }
  EXPECT_GE(opens, 2u) << "words from more than one stretch of the file";
  EXPECT_LE(lastEnd, static_cast<float>(meeting.size()) / kSpeechSampleRate + 0.05f);
}

// Segment times count from the start of each recording, and the same audio gives the same
// words at (within a frame or so) the same times, whatever the decoder heard before.
TEST_F(SpeechLinux, EachRecordingIsDecodedOnItsOwn) {
  TempDir grammarDir;
  auto grammar = writeGrammar(grammarDir);
  VirtualMainLoop loop;
  PocketSphinxEngineFactory factory(loop, PocketSphinxOptions{grammar, {}});
  std::shared_ptr<SpeechEngine> engine;
  factory.createEngine("en-us", "/usr/share/pocketsphinx/model/en-us", [&](auto r) {
    ASSERT_TRUE(r) << r.error();
    engine = *r;
  });
  ASSERT_TRUE(pumpUntil(loop, [&] { return engine != nullptr; }));
  auto phrase = std::make_shared<std::vector<float>>(testing::speak("open the window please"));
  float duration = static_cast<float>(phrase->size()) / kSpeechSampleRate;
  auto decode = [&](const DecodingOptions& options) {
    std::optional<TranscriptionOutcome> outcome;
    engine->transcribe(phrase, options, nullptr, [&](TranscriptionOutcome r) { outcome = r; });
    EXPECT_TRUE(pumpUntil(loop, [&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    return *outcome ? (**outcome)[0].segments : std::vector<TranscriptionSegment>{};
  };
  auto first = decode(decodingOptionsFor(DecodingPass::finalPass, std::nullopt));
  auto second = decode(decodingOptionsFor(DecodingPass::finalPass, std::nullopt));
  // A live pass over the same audio, as a new recording's first streaming pass.
  auto live = decode(decodingOptionsFor(DecodingPass::streaming, std::nullopt, 0));
  auto third = decode(decodingOptionsFor(DecodingPass::finalPass, std::nullopt));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].text, "open");
  EXPECT_EQ(first.back().text, "please");
  auto sameAsFirst = [&](const std::vector<TranscriptionSegment>& run, std::size_t count) {
    ASSERT_GE(run.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(first[i].text);
      EXPECT_EQ(run[i].text, first[i].text);
      EXPECT_NEAR(run[i].start, first[i].start, 0.05);
      EXPECT_NEAR(run[i].end, first[i].end, 0.05);
    }
  };
  sameAsFirst(second, first.size());
  sameAsFirst(third, first.size());
  sameAsFirst(live, 1);
  for (const auto& s : first) {
    EXPECT_GE(s.start, 0.0f);
    EXPECT_LE(s.end, duration + 0.02f) << s.text;
  }
}

TEST_F(SpeechLinux, ModelFoldersThatAreNotPocketSphinxModelsAreRefusedClearly) {
  TempDir temp;
  fs::create_directories(temp.path() / "empty");
  auto found = findPocketSphinxModel(temp.path() / "empty");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The folder " + (temp.path() / "empty").string() +
                               " is not a PocketSphinx model: it has no acoustic model (a folder "
                               "with mdef and means)");
  auto installed = findPocketSphinxModel("/usr/share/pocketsphinx/model/en-us");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->acousticModel, "/usr/share/pocketsphinx/model/en-us/en-us");
  EXPECT_EQ(installed->dictionary, "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict");
  EXPECT_EQ(installed->languageModel, "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin");
}

}  // namespace
}  // namespace quibex
