#include "voice/whisper_kit_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/durable_file.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "voice_fakes.h"

namespace quibex {
namespace {

using testing::resultOf;
using testing::ServiceRig;

using Progress = std::vector<std::pair<std::string, double>>;
using LoadOutcome = std::optional<tl::expected<void, WhisperKitServiceError>>;

WhisperKitService::ProgressCallback recordInto(Progress& p) {
  return [&p](const std::string& status, double fraction) { p.emplace_back(status, fraction); };
}

// ---- loading ----

TEST(WhisperKitServiceLoad, ReportsEachStageAndRemembersTheVariant) {
  ServiceRig rig;
  Progress progress;
  LoadOutcome outcome;
  rig.service->loadModel("en-us", recordInto(progress), [&](auto r) { outcome = r; });
  rig.loop.runUntilIdle();
  ASSERT_EQ(rig.downloader.requests.size(), 1u);
  EXPECT_EQ(rig.downloader.requests[0].destination, rig.layout.downloadFolder());
  EXPECT_TRUE(rig.service->getStatus().isLoading);

  rig.downloader.requests[0].progress(0.5);
  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  ASSERT_EQ(rig.engines.requests.size(), 1u);
  EXPECT_EQ(rig.engines.requests[0].folder, rig.layout.downloadFolder() / "openai_whisper-en-us");
  EXPECT_FALSE(outcome) << "answered before the engine exists";

  rig.engines.finish(0);
  rig.loop.runUntilIdle();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(
      progress,
      (Progress{
          {"downloading", 0.0}, {"downloading", 0.4}, {"initializing", 0.85}, {"ready", 1.0}}));
  auto status = rig.service->getStatus();
  EXPECT_TRUE(status.isLoaded);
  EXPECT_EQ(status.currentModel, "en-us");
  EXPECT_FALSE(status.isLoading);
  EXPECT_EQ(rig.defaults.getString(kLastSttVariantKey), "en-us");
  EXPECT_TRUE(rig.logged("[WhisperKitService] Loading model: en-us"));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Download progress: 50%"));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Prewarming Sim model..."));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Model en-us loaded successfully"));
}

TEST(WhisperKitServiceLoad, SecondCallerOfTheSameVariantSharesTheLoadAndItsProgress) {
  ServiceRig rig;
  Progress first, second;
  LoadOutcome firstOutcome, secondOutcome;
  rig.service->loadModel("en-us", recordInto(first), [&](auto r) { firstOutcome = r; });
  rig.loop.runUntilIdle();
  rig.downloader.requests[0].progress(0.25);

  rig.service->loadModel("en-us", recordInto(second), [&](auto r) { secondOutcome = r; });
  EXPECT_EQ(second, (Progress{{"downloading", 0.2}})) << "the last progress, replayed at once";
  EXPECT_TRUE(rig.logged("[WhisperKitService] Attached to in-flight load of en-us"));

  rig.downloader.requests[0].progress(1.0);
  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  rig.engines.finish(0);
  rig.loop.runUntilIdle();

  EXPECT_EQ(rig.downloader.requests.size(), 1u);
  EXPECT_EQ(rig.engines.requests.size(), 1u);
  ASSERT_TRUE(firstOutcome && *firstOutcome);
  ASSERT_TRUE(secondOutcome && *secondOutcome);
  EXPECT_EQ(
      second,
      (Progress{
          {"downloading", 0.2}, {"downloading", 0.8}, {"initializing", 0.85}, {"ready", 1.0}}));
  EXPECT_EQ(first.back(), (std::pair<std::string, double>{"ready", 1.0}));
}

TEST(WhisperKitServiceLoad, AnotherVariantIsRefusedWhileOneLoads) {
  ServiceRig rig;
  LoadOutcome firstOutcome, otherOutcome;
  rig.service->loadModel("en-us", nullptr, [&](auto r) { firstOutcome = r; });
  rig.service->loadModel("tiny", nullptr, [&](auto r) { otherOutcome = r; });
  ASSERT_TRUE(otherOutcome && !*otherOutcome);
  EXPECT_EQ(otherOutcome->error().errorDescription(),
            "Cannot load tiny: a load for en-us is already in progress.");

  rig.loop.runUntilIdle();
  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  rig.engines.finish(0);
  rig.loop.runUntilIdle();
  ASSERT_TRUE(firstOutcome && *firstOutcome);
  EXPECT_EQ(rig.service->getStatus().currentModel, "en-us");
  EXPECT_EQ(rig.downloader.requests.size(), 1u);
}

TEST(WhisperKitServiceLoad, AFailedLoadKeepsTheWorkingModelAndFailsEveryWaiterAfterTheErrorReport) {
  struct Case {
    const char* name;
    bool downloadFails;
  };
  for (const Case& c : {Case{"download fails", true}, Case{"engine fails", false}}) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    auto working = rig.loadModel("en-us");
    ASSERT_TRUE(working);
    std::vector<std::string> events;
    auto progress = [&events](const std::string& s, double) { events.push_back("progress " + s); };
    auto waiter = [&events](const char* who) {
      return [&events, who](tl::expected<void, WhisperKitServiceError> r) {
        events.push_back(std::string(who) + " " + (r ? "ok" : r.error().errorDescription()));
      };
    };
    rig.service->loadModel("other", progress, waiter("first"));
    rig.service->loadModel("other", nullptr, waiter("second"));
    rig.loop.runUntilIdle();
    if (c.downloadFails) {
      rig.downloader.finish(1, "Speech model \"other\" is not available");
    } else {
      rig.downloader.finish(1);
      rig.loop.runUntilIdle();
      rig.engines.finish(1, "Speech model \"other\" is not available");
    }
    rig.loop.runUntilIdle();

    ASSERT_GE(events.size(), 3u);
    std::vector<std::string> tail(events.end() - 3, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"progress error",
                                              "first Speech model \"other\" is not available",
                                              "second Speech model \"other\" is not available"}));
    auto status = rig.service->getStatus();
    EXPECT_TRUE(status.isLoaded) << "the working model stays";
    EXPECT_EQ(status.currentModel, "en-us");
    EXPECT_FALSE(status.isLoading);
    EXPECT_TRUE(rig.logged(
        "[WhisperKitService] Failed to load model other: Speech model \"other\" is not available"));
    EXPECT_EQ(rig.defaults.getString(kLastSttVariantKey), "en-us");

    // And it still does the work.
    working->responder = [](const SimSpeechEngine::Request&) {
      return resultOf({{"still here", 0, 1}});
    };
    ASSERT_TRUE(rig.startRecording());
    rig.capture.feedTone(0.5, 0.3f);
    auto stopped = rig.stopRecording();
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ((*stopped)->text, "still here");
  }
}

TEST(WhisperKitServiceLoad, TheLoadedVariantAnswersReadyAtOnce) {
  ServiceRig rig;
  ASSERT_TRUE(rig.loadModel("en-us"));
  Progress progress;
  LoadOutcome outcome;
  rig.service->loadModel("en-us", recordInto(progress), [&](auto r) { outcome = r; });
  EXPECT_EQ(progress, (Progress{{"ready", 1.0}}));
  ASSERT_TRUE(outcome && *outcome);
  rig.loop.runUntilIdle();
  EXPECT_EQ(rig.downloader.requests.size(), 1u);
  EXPECT_TRUE(rig.logged("[WhisperKitService] Model en-us already loaded"));
}

// ---- the model cache ----

TEST(WhisperKitServiceCache, VariantNamesThatWouldLeaveTheCacheAreRefusedEverywhere) {
  ServiceRig rig;
  auto outside = rig.temp.path() / "data" / "quibex" / "whisperkit-models" / "victim";
  std::filesystem::create_directories(outside);
  for (std::string variant : {"../../../victim", "a/b", "", ".", "..", "x\\y", "line\nbreak"}) {
    SCOPED_TRACE(variant);
    EXPECT_FALSE(rig.service->isModelCached(variant));
    auto deleted = rig.service->deleteModelCache(variant);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().errorDescription(), "Invalid model variant name \"" + variant + "\"");
    LoadOutcome outcome;
    rig.service->loadModel(variant, nullptr, [&](auto r) { outcome = r; });
    ASSERT_TRUE(outcome && !*outcome);
  }
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.downloader.requests.empty());
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// Only names a load can succeed with are offered: what is on disk in either cache location,
// what the repository lists, and the configured default.
TEST(WhisperKitServiceCache, LoadableModelsAreTheOnesOnDiskOfferedOrConfigured) {
  ServiceRig rig;
  EXPECT_TRUE(rig.service->loadableModels().empty());

  namespace fs = std::filesystem;
  auto locations = rig.layout.cacheLocations();
  ASSERT_EQ(locations.size(), 2u);
  fs::create_directories(locations[0] / "openai_whisper-en-us");
  fs::create_directories(locations[1] / "openai_whisper-de-de");
  fs::create_directories(locations[1] / "openai_whisper-en-us");
  fs::create_directories(locations[0] / ".openai_whisper-en-gb.partial-1");
  fs::create_directories(locations[0] / "unrelated");
  std::ofstream(locations[0] / "openai_whisper-file-not-folder") << "x";
  rig.downloader.offered = {"fr-fr", "en-us"};
  EXPECT_EQ(rig.service->loadableModels(), (std::vector<std::string>{"de-de", "en-us", "fr-fr"}));

  WhisperKitService withDefault(WhisperKitServiceDeps{rig.loop, rig.logger, rig.downloader,
                                                      rig.engines, rig.capture, rig.defaults,
                                                      rig.layout, rig.temp.path(), "zz-default"});
  EXPECT_EQ(withDefault.loadableModels(),
            (std::vector<std::string>{"de-de", "en-us", "fr-fr", "zz-default"}));
}

TEST(WhisperKitServiceCache, CachedInEitherLocationAndDeletedFromAllAfterUnloading) {
  ServiceRig rig;
  auto locations = rig.layout.cacheLocations();
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_FALSE(rig.service->isModelCached("en-us"));
  std::filesystem::create_directories(locations[1] / "openai_whisper-en-us");
  EXPECT_TRUE(rig.service->isModelCached("en-us")) << "the hub cache counts";
  EXPECT_FALSE(rig.service->isModelCached("en"));

  ASSERT_TRUE(rig.loadModel("en-us"));  // lands in the first location
  auto deleted = rig.service->deleteModelCache("en-us");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(rig.service->getStatus().isLoaded);
  EXPECT_TRUE(rig.logged("[WhisperKitService] Unloading model: en-us"));
  for (const auto& location : locations) {
    EXPECT_FALSE(std::filesystem::exists(location / "openai_whisper-en-us"));
    EXPECT_TRUE(rig.logged("[WhisperKitService] Deleted model cache: " +
                           (location / "openai_whisper-en-us").string()));
  }
  EXPECT_FALSE(rig.service->isModelCached("en-us"));
}

TEST(WhisperKitServicePrewarm, LoadsOnlyARememberedVariantThatIsOnDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> remembered;
    bool cached;
    bool expectLoad;
    const char* expectLog;
  };
  const Case cases[] = {
      {"nothing remembered", std::nullopt, false, false, nullptr},
      {"remembered but empty", "", false, false, nullptr},
      {"remembered, not on disk", "en-us", false, false,
       "[WhisperKitService] Prewarm skipped: en-us not cached on disk"},
      {"remembered and on disk", "en-us", true, true,
       "[WhisperKitService] Prewarming last-used model en-us at launch..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    if (c.remembered) {
      ASSERT_TRUE(rig.defaults.set(kLastSttVariantKey, *c.remembered));
    }
    if (c.cached)
      std::filesystem::create_directories(rig.layout.downloadFolder() / "openai_whisper-en-us");
    bool done = false;
    rig.service->prewarmLastUsedModelIfCached([&] { done = true; });
    rig.loop.runUntilIdle();
    EXPECT_EQ(rig.downloader.requests.size(), c.expectLoad ? 1u : 0u);
    if (c.expectLoad) {
      EXPECT_FALSE(done);
      rig.downloader.finish(0);
      rig.loop.runUntilIdle();
      rig.engines.finish(0);
      rig.loop.runUntilIdle();
      EXPECT_TRUE(rig.service->getStatus().isLoaded);
    }
    EXPECT_TRUE(done);
    if (c.expectLog) {
      EXPECT_TRUE(rig.logged(c.expectLog));
    }
  }
}

TEST(WhisperKitServicePrewarm, DoesNothingWhileAModelIsLoadedOrLoading) {
  ServiceRig rig;
  ASSERT_TRUE(rig.defaults.set(kLastSttVariantKey, "en-us"));
  std::filesystem::create_directories(rig.layout.downloadFolder() / "openai_whisper-en-us");
  rig.service->loadModel("other", nullptr, nullptr);
  rig.service->prewarmLastUsedModelIfCached();
  rig.loop.runUntilIdle();
  EXPECT_EQ(rig.downloader.requests.size(), 1u);
  EXPECT_EQ(rig.downloader.requests[0].variant, "other");
}

// ---- recording ----

TEST(WhisperKitServiceRecording, RefusalsLeaveTheServiceIdle) {
  struct Case {
    const char* name;
    bool loaded;
    bool granted;
    std::optional<AudioCaptureError> startError;
    std::string expected;
  };
  const Case cases[] = {
      {"no model", false, true, std::nullopt,
       "Whisper model not loaded. Download and load a model first."},
      {"access refused", true, false, std::nullopt,
       "Microphone access denied. Check that your user may use the sound devices (for example, "
       "that it is in the audio group)."},
      {"device refuses access", true, true,
       AudioCaptureError{true, "Cannot open audio input default: Permission denied"},
       "Microphone access denied. Cannot open audio input default: Permission denied"},
      {"device fails", true, true,
       AudioCaptureError{false, "Cannot open audio input hw:9: No such device"},
       "Cannot open audio input hw:9: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    if (c.loaded) {
      ASSERT_TRUE(rig.loadModel());
    }
    rig.capture.accessGranted = c.granted;
    rig.capture.startError = c.startError;
    auto started = rig.startRecording();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().errorDescription(), c.expected);
    EXPECT_FALSE(rig.service->getStatus().isRecording);
    EXPECT_FALSE(rig.capture.running);
    // Nothing is left half-started: once the cause is gone, recording works.
    rig.capture.accessGranted = true;
    rig.capture.startError.reset();
    if (c.loaded) {
      EXPECT_TRUE(rig.startRecording());
    }
  }
}

TEST(WhisperKitServiceRecording, ASecondStartIsRefusedAndStopWithoutRecordingIsEmpty) {
  ServiceRig rig;
  auto stopped = rig.stopRecording();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(**stopped, (Transcript{"", 0}));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Not recording, nothing to stop"));

  ASSERT_TRUE(rig.loadModel());
  ASSERT_TRUE(rig.startRecording({}, 7));
  EXPECT_EQ(rig.capture.startedDevices, (std::vector<std::optional<std::uint32_t>>{7}));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Recording started on device 7"));
  auto again = rig.startRecording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errorDescription(), "Already recording.");
  EXPECT_EQ(rig.capture.startedDevices.size(), 1u);
}

TEST(WhisperKitServiceRecording, FinalPassTranscribesTheWholeRecordingWithFinalSettings) {
  ServiceRig rig;
  auto engine = rig.loadModel();
  ASSERT_TRUE(rig.startRecording({}, std::nullopt, "auto"));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Recording started on system default device"));
  rig.capture.feedTone(0.5, 0.3f);  // under a second: no live pass
  rig.loop.advance(std::chrono::seconds(2));
  EXPECT_TRUE(engine->requests.empty());

  std::optional<tl::expected<Transcript, WhisperKitServiceError>> outcome;
  rig.service->stopRecording("auto", [&](auto r) { outcome = r; });
  rig.loop.runUntilIdle();
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].samples->size(), 8000u);
  EXPECT_EQ(engine->requests[0].options, decodingOptionsFor(DecodingPass::finalPass, std::nullopt));
  EXPECT_FALSE(rig.capture.running);
  EXPECT_TRUE(rig.logged("[WhisperKitService] Batch-transcribing 8000 samples (0.5s)..."));

  engine->finish(0, resultOf({{"<|startoftranscript|> Open the", 0, 0.3f},
                              {" window<|endoftext|>\n", 0.3f, 0.5f}}));
  rig.loop.runUntilIdle();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, (Transcript{"Open the  window", 1.0}));
  EXPECT_TRUE(rig.logged("[WhisperKitService] Final transcription: \"Open the  window\""));
  EXPECT_FALSE(rig.service->getStatus().isRecording);
}

TEST(WhisperKitServiceRecording, FinalPassFailureAndEmptyRecordingAreReported) {
  ServiceRig rig;
  auto engine = rig.loadModel();
  ASSERT_TRUE(rig.startRecording());
  auto empty = rig.stopRecording();
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, (Transcript{"", 0}));
  EXPECT_TRUE(rig.logged("[WhisperKitService] No audio samples captured"));

  ASSERT_TRUE(rig.startRecording());
  rig.capture.feedTone(0.2, 0.3f);
  engine->responder = [](const SimSpeechEngine::Request&) -> TranscriptionOutcome {
    return tl::unexpected(SpeechEngineError{false, "decoder exploded"});
  };
  auto failed = rig.stopRecording();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().errorDescription(), "Transcription failed: decoder exploded");
}

TEST(WhisperKitServiceRecording, ModelUnloadedDuringRecordingStillReleasesTheMicrophone) {
  ServiceRig rig;
  rig.loadModel();
  ASSERT_TRUE(rig.startRecording());
  rig.service->unloadModel();
  auto stopped = rig.stopRecording();
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_EQ(stopped->error().errorDescription(),
            "Whisper model not loaded. Download and load a model first.");
  EXPECT_FALSE(rig.capture.running);
}

TEST(WhisperKitServiceRecording, SleepStopsARunningRecording) {
  ServiceRig rig;
  auto engine = rig.loadModel();
  engine->responder = [](const SimSpeechEngine::Request&) { return resultOf({{"dropped", 0, 1}}); };
  rig.service->systemWillSleep();
  rig.loop.runUntilIdle();
  EXPECT_FALSE(rig.logged(
      "[WhisperKitService] System going to sleep \xE2\x80\x94 force-stopping active recording"));
  ASSERT_TRUE(rig.startRecording());
  rig.capture.feedTone(0.3, 0.3f);
  rig.service->systemWillSleep();
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.logged(
      "[WhisperKitService] System going to sleep \xE2\x80\x94 force-stopping active recording"));
  EXPECT_FALSE(rig.service->getStatus().isRecording);
  EXPECT_FALSE(rig.capture.running);
}

// ---- live transcripts ----

struct StreamingRig : ServiceRig {
  StreamingRig() {
    engine = loadModel();
    view = std::make_shared<RecordingBridgeWebView>();
    service->onStreamingUpdate = [this](const std::string& c, const std::string& u) {
      updates.emplace_back(c, u);
    };
    EXPECT_TRUE(startRecording(view));
  }
  std::shared_ptr<SimSpeechEngine> engine;
  std::shared_ptr<RecordingBridgeWebView> view;
  std::vector<std::pair<std::string, std::string>> updates;
};

TEST(WhisperKitServiceStreaming, WaitsForMoreThanOneSecondOfVoiceSinceTheLastConfirmedSegment) {
  StreamingRig rig;
  rig.capture.feedTone(1.0, 0.3f);  // exactly one second: not more
  rig.loop.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(rig.engine->requests.empty());

  rig.capture.feedTone(1.0, 0.0f);  // now two seconds, but the newest one is silent...
  rig.loop.advance(std::chrono::milliseconds(500));
  ASSERT_EQ(rig.engine->requests.size(), 1u) << "...while the first second still has voice";
  rig.engine->finish(0, resultOf({}));
  rig.loop.runUntilIdle();

  StreamingRig quiet;
  quiet.capture.feedTone(3.0, 0.0f);
  quiet.loop.advance(std::chrono::seconds(1));
  EXPECT_TRUE(quiet.engine->requests.empty()) << "silence is never transcribed";
}

TEST(WhisperKitServiceStreaming, ConfirmsAllButTheLastTwoSegmentsAndClipsLaterPasses) {
  StreamingRig rig;
  rig.capture.feedTone(1.5, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(rig.engine->requests.size(), 1u);
  EXPECT_EQ(rig.engine->requests[0].options,
            decodingOptionsFor(DecodingPass::streaming, std::nullopt, 0.0f));
  rig.engine->finish(0, resultOf({{"open", 0.0f, 0.4f},
                                  {"the", 0.4f, 0.6f},
                                  {"window's", 0.6f, 1.0f},
                                  {"lock", 1.0f, 1.4f}}));
  rig.loop.runUntilIdle();
  ASSERT_EQ(rig.updates.size(), 1u);
  EXPECT_EQ(rig.updates[0], (std::pair<std::string, std::string>{"open the", "window's lock"}));
  ASSERT_EQ(rig.view->scripts.size(), 1u);
  EXPECT_EQ(rig.view->scripts[0],
            "window.__whisperKitStreamingUpdate?.('open the', 'window\\'s lock');");

  // The next pass starts at the end of the last confirmed segment, so it waits for more
  // than a second of audio after 0.6 s.
  rig.capture.feedTone(0.05, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.engine->requests.size(), 1u);
  rig.capture.feedTone(0.1, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(200));
  ASSERT_EQ(rig.engine->requests.size(), 2u);
  EXPECT_EQ(rig.engine->requests[1].options.clipTimestamps, std::vector<float>{0.6f});

  // Candidates that end no later than the last confirmed one are dropped.
  rig.engine->finish(
      1, resultOf({{"stale", 0.2f, 0.5f}, {"window", 0.6f, 1.0f}, {"locks", 1.0f, 1.6f}}));
  rig.loop.runUntilIdle();
  ASSERT_EQ(rig.updates.size(), 2u);
  EXPECT_EQ(rig.updates[1], (std::pair<std::string, std::string>{"open the", "window locks"}));
}

TEST(WhisperKitServiceStreaming, AnErrorEndsLiveUpdatesButNotTheRecording) {
  StreamingRig rig;
  rig.capture.feedTone(1.5, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(rig.engine->requests.size(), 1u);
  rig.engine->finish(0, tl::unexpected(SpeechEngineError{false, "out of beams"}));
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.logged("[WhisperKitService] Streaming transcription error: out of beams"));
  rig.capture.feedTone(3.0, 0.3f);
  rig.loop.advance(std::chrono::seconds(2));
  EXPECT_EQ(rig.engine->requests.size(), 1u) << "no more live passes";
  EXPECT_TRUE(rig.service->getStatus().isRecording);

  rig.engine->responder = [](const SimSpeechEngine::Request&) {
    return resultOf({{"done", 0, 1}});
  };
  auto stopped = rig.stopRecording();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->text, "done");
}

TEST(WhisperKitServiceStreaming, StopCancelsTheRunningPassAndIgnoresItsLateResult) {
  StreamingRig rig;
  rig.capture.feedTone(1.5, 0.3f);
  rig.loop.advance(std::chrono::milliseconds(100));
  ASSERT_EQ(rig.engine->requests.size(), 1u);
  CancelFlag liveCancel = rig.engine->requests[0].cancel;
  ASSERT_TRUE(liveCancel);

  std::optional<tl::expected<Transcript, WhisperKitServiceError>> outcome;
  rig.service->stopRecording(std::nullopt, [&](auto r) { outcome = r; });
  EXPECT_TRUE(liveCancel->load());
  rig.engine->finish(0, resultOf({{"late", 0, 1}, {"b", 1, 2}, {"c", 2, 3}}));
  rig.engine->finish(1, resultOf({{"final", 0, 1.5f}}));
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.updates.empty());
  EXPECT_TRUE(rig.view->scripts.empty());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->text, "final");
}

TEST(WhisperKitServiceStreaming, AFreshPassIsOnlyAskedForWhenNewAudioArrived) {
  StreamingRig rig;
  rig.engine->responder = [](const SimSpeechEngine::Request&) { return resultOf({}); };
  rig.capture.feedTone(1.5, 0.3f);
  rig.loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.engine->requests.size(), 1u);
  rig.capture.feedTone(0.1, 0.3f);
  rig.loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.engine->requests.size(), 2u);
}

// ---- file transcription ----

TEST(WhisperKitServiceTranscribe, WritesAPrivateTemporaryWavAndRemovesItAfterwards) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    TranscriptionOutcome answer;
    std::string expected;
  };
  const Case cases[] = {
      {"success, automatic language", "auto", resultOf({{" Hello there ", 0, 1}}), "Hello there"},
      {"success, English", "en", resultOf({{"hi", 0, 1}}), "hi"},
      {"engine failure", std::nullopt, tl::unexpected(SpeechEngineError{false, "bad RIFF"}),
       "error: Transcription failed: bad RIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    auto engine = rig.loadModel();
    std::optional<tl::expected<Transcript, WhisperKitServiceError>> outcome;
    rig.service->transcribe("UklGRg==", c.language, [&](auto r) { outcome = r; });
    rig.loop.runUntilIdle();
    ASSERT_EQ(engine->requests.size(), 1u);
    const auto& request = engine->requests[0];
    ASSERT_TRUE(request.file);
    EXPECT_EQ(request.file->parent_path(), rig.temp.path() / "tmp");
    EXPECT_TRUE(request.file->filename().string().starts_with("quibex_stt_"));
    EXPECT_EQ(request.file->extension(), ".wav");
    EXPECT_EQ(request.fileBytes, "RIFF");
    EXPECT_EQ(std::filesystem::status(*request.file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto expectedOptions = decodingOptionsFor(DecodingPass::file, c.language);
    EXPECT_EQ(request.options, expectedOptions);
    EXPECT_EQ(request.options.language,
              c.language == "en" ? std::optional<std::string>("en") : std::nullopt);
    EXPECT_TRUE(rig.logged("[WhisperKitService] Transcribing 4 bytes, language=" +
                           c.language.value_or("auto")));

    engine->finish(0, c.answer);
    rig.loop.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(*request.file));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome ? (*outcome)->text : "error: " + outcome->error().errorDescription(),
              c.expected);
  }
}

TEST(WhisperKitServiceTranscribe, RefusesWithoutAModelOrWithoutUsableAudio) {
  ServiceRig rig;
  std::optional<tl::expected<Transcript, WhisperKitServiceError>> outcome;
  rig.service->transcribe("UklGRg==", std::nullopt, [&](auto r) { outcome = r; });
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().errorDescription(),
            "Whisper model not loaded. Download and load a model first.");

  auto engine = rig.loadModel();
  for (std::string bad : {"", "not base64!", "UklGRg", "UklG Rg=="}) {
    SCOPED_TRACE(bad);
    outcome.reset();
    rig.service->transcribe(bad, std::nullopt, [&](auto r) { outcome = r; });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().errorDescription(), "Invalid or empty audio data.");
  }
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_TRUE(std::filesystem::is_empty(rig.temp.path() / "tmp"));
}

// ---- the pure parts ----

TEST(WhisperKitServiceText, CleaningRemovesSpecialTokensJoinsAndTrims) {
  struct Case {
    std::vector<std::string> texts;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"<|startoftranscript|><|en|><|transcribe|><|0.00|> Hello"}, "Hello"},
      {{" Hello", "world. "}, "Hello world."},
      {{"a<|x|>b", "<|notimestamps|>"}, "ab"},
      {{"keep <not|special> and <|un|closed"}, "keep <not|special> and <|un|closed"},
      {{"\n\t  spaced  \r\n"}, "spaced"},
      {{"héllo", "wörld"}, "héllo wörld"},
  };
  for (const Case& c : cases) {
    std::vector<TranscriptionSegment> segments;
    for (const auto& t : c.texts) segments.push_back({t, 0, 0});
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(cleanTranscriptText(segments), c.expected);
  }
  EXPECT_EQ(firstCharacters("ünïcödé text", 5), "ünïcö");
  EXPECT_EQ(firstCharacters("short", 80), "short");
}

TEST(WhisperKitServiceText, DecodingSettingsOfTheThreePasses) {
  auto streaming = decodingOptionsFor(DecodingPass::streaming, "de", 2.5f);
  auto finalPass = decodingOptionsFor(DecodingPass::finalPass, "auto");
  auto file = decodingOptionsFor(DecodingPass::file, std::nullopt);
  for (const DecodingOptions* o : {&streaming, &finalPass, &file}) {
    EXPECT_EQ(o->task, "transcribe");
    EXPECT_EQ(o->temperature, 0.0f);
    EXPECT_EQ(o->temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o->sampleLength, 224);
    EXPECT_TRUE(o->usePrefillPrompt && o->usePrefillCache && o->skipSpecialTokens);
    EXPECT_FALSE(o->withoutTimestamps || o->suppressBlank);
    EXPECT_EQ(o->windowClipTime, 1.0f);
    EXPECT_EQ(o->noSpeechThreshold, 0.6f);
    EXPECT_EQ(o->concurrentWorkerCount, 0);
    EXPECT_TRUE(o->promptTokens.empty() && o->prefixTokens.empty());
  }
  EXPECT_EQ(streaming.language, "de");
  EXPECT_EQ(finalPass.language, std::nullopt) << "auto means automatic detection";
  EXPECT_EQ(streaming.temperatureFallbackCount, 0);
  EXPECT_EQ(streaming.topK, 1);
  EXPECT_FALSE(streaming.wordTimestamps);
  EXPECT_EQ(streaming.clipTimestamps, std::vector<float>{2.5f});
  EXPECT_FALSE(streaming.compressionRatioThreshold || streaming.logProbThreshold ||
               streaming.firstTokenLogProbThreshold);
  for (const DecodingOptions* o : {&finalPass, &file}) {
    EXPECT_EQ(o->temperatureFallbackCount, 5);
    EXPECT_EQ(o->topK, 5);
    EXPECT_EQ(o->compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o->logProbThreshold, -1.0f);
    EXPECT_EQ(o->firstTokenLogProbThreshold, -1.5f);
    EXPECT_TRUE(o->clipTimestamps.empty());
  }
  EXPECT_TRUE(finalPass.wordTimestamps);
  EXPECT_FALSE(file.wordTimestamps);
}

}  // namespace
}  // namespace quibex
