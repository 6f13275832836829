// WhisperKitService: the host's one speech-to-text service. It fetches and loads a speech
// model (one load at a time; callers of the same variant share it and its progress),
// records from the microphone with live ("streaming") transcripts while the user speaks,
// transcribes the whole recording when it stops, and transcribes Base64 WAV audio. Its
// callers are the page's whisperSTT channel, the hold-to-talk hotkey and the launch-time
// prewarm. Created once by the composition root; main loop only, except that progress
// callbacks may run on the downloader's thread. Completions run on the main loop (an
// answer that is known at once is given before the call returns).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"
#include "platform/audio_capture.h"
#include "platform/speech_engine.h"
#include "voice/model_cache.h"
#include "voice/model_downloader.h"

namespace quibex {

/// The user-defaults key of the variant of the last successful load.
inline constexpr std::string_view kLastSttVariantKey = "quibex.lastSttVariant";

struct WhisperKitServiceError {
  enum class Kind {
    transcriptionFailed,
    concurrentLoadDifferentVariant,
    modelNotLoaded,
    audioFileNotFound,
    invalidAudioData,
    microphonePermissionDenied,
    alreadyRecording,
    /// A failure of the model download, the engine or the file system, passed on as it is.
    underlying,
  };
  Kind kind = Kind::underlying;
  /// transcriptionFailed and underlying: the underlying error's description;
  /// microphonePermissionDenied: the real cause, when known.
  std::string detail;
  std::string requested, inFlight;  ///< concurrentLoadDifferentVariant

  /// The user-facing text.
  std::string errorDescription() const;
};

struct Transcript {
  std::string text;
  double confidence = 0;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct WhisperKitStatus {
  bool isLoaded = false;
  std::optional<std::string> currentModel;
  bool isLoading = false;
  bool isRecording = false;
  /// {"isLoaded", "currentModel" (string or null), "isLoading", "isRecording"}.
  Json toJson() const;
};

/// Which of the three sets of decoding settings.
enum class DecodingPass { streaming, finalPass, file };

/// The decoding settings of a pass; `language` "auto" counts as absent.
DecodingOptions decodingOptionsFor(DecodingPass pass, const std::optional<std::string>& language,
                                   float lastConfirmedSegmentEnd = 0);

/// The segment texts with special-token markup ("<|...|>") removed, joined with one space,
/// trimmed of white space and line breaks at both ends.
std::string cleanTranscriptText(const std::vector<TranscriptionSegment>& segments);

/// At most the first `count` characters (code points) of UTF-8 `text`.
std::string firstCharacters(const std::string& text, std::size_t count);

struct WhisperKitServiceDeps {
  MainLoop& loop;
  Logger& logger;
  ModelDownloader& downloader;
  SpeechEngineFactory& engines;
  AudioCapture& capture;
  UserDefaults& defaults;
  ModelCacheLayout layout;
  /// Where `transcribe` writes its temporary WAV files.
  std::filesystem::path tempDirectory;
  /// The variant dictation loads by default; listed as loadable even when the repository
  /// cannot list what it offers.
  std::optional<std::string> defaultVariant = std::nullopt;
};

class WhisperKitService {
 public:
  using ProgressCallback = std::function<void(const std::string& status, double fraction)>;
  using LoadDone = std::function<void(tl::expected<void, WhisperKitServiceError>)>;
  using TranscriptDone = std::function<void(tl::expected<Transcript, WhisperKitServiceError>)>;

  explicit WhisperKitService(WhisperKitServiceDeps deps);
  ~WhisperKitService();
  WhisperKitService(const WhisperKitService&) = delete;
  WhisperKitService& operator=(const WhisperKitService&) = delete;

  WhisperKitStatus getStatus() const;

  /// Loads `variant` (fetching it first when needed). `onProgress` gets (status, fraction)
  /// with status "downloading", "initializing", "ready" or "error", possibly on the
  /// downloader's thread. A load of another variant while one runs is refused.
  void loadModel(const std::string& variant, ProgressCallback onProgress, LoadDone done);
  /// Loads the last used variant if it is on disk and nothing is loaded or loading; never
  /// downloads. `done` (optional) runs when that is settled.
  void prewarmLastUsedModelIfCached(std::function<void()> done = {});
  bool isModelCached(const std::string& variant) const;
  /// The variants a `loadModel` can load: those on disk, those the model repository offers
  /// and the configured default; sorted, without duplicates.
  std::vector<std::string> loadableModels() const;
  void unloadModel();
  /// Removes the variant's folder from every cache location (unloading it first when it
  /// is the loaded one); the first removal error is returned at once.
  tl::expected<void, WhisperKitServiceError> deleteModelCache(const std::string& variant);

  /// Starts capture on `device` (absent: the system default) with live transcripts to
  /// `onStreamingUpdate` and to `webView`'s page while it lives. `done` runs once capture runs.
  void startRecordingInternal(std::optional<std::string> language,
                              std::weak_ptr<BridgeWebView> webView,
                              std::optional<std::uint32_t> device, LoadDone done);
  /// Stops the recording and transcribes all of it: (text, 1.0); ("", 0) without a recording.
  void stopRecording(std::optional<std::string> language, TranscriptDone done);
  /// Transcribes a Base64 WAV file.
  void transcribe(const std::string& base64Audio, std::optional<std::string> language,
                  TranscriptDone done);

  /// The machine is about to sleep: a running recording is stopped, its result dropped.
  void systemWillSleep();

  /// In-process listener for live transcripts (confirmed text, unconfirmed text).
  std::function<void(const std::string& confirmed, const std::string& unconfirmed)>
      onStreamingUpdate;
  /// The input device chosen through the page; absent means the system default.
  std::optional<std::uint32_t> selectedDeviceID;

  bool isRecording() const { return isRecording_; }
  /// Names the running recording (each recording gets a new number); 0 while none runs.
  /// Lets a caller stop only the recording it started itself.
  std::uint64_t recordingId() const { return isRecording_ ? recordingId_ : 0; }
  const std::optional<std::string>& currentModel() const { return currentModel_; }

 private:
  struct InFlightLoad;
  struct LoadRegistry;
  struct StreamingTask;

  void performLoad(const std::shared_ptr<InFlightLoad>& load);
  void finishLoad(const std::shared_ptr<InFlightLoad>& load,
                  tl::expected<void, WhisperKitServiceError> outcome);
  void failLoad(const std::shared_ptr<InFlightLoad>& load, const std::string& description);
  void beginRecording(std::optional<std::string> language, std::weak_ptr<BridgeWebView> webView,
                      std::optional<std::uint32_t> device, LoadDone done);
  void runStreamingPass(const std::shared_ptr<StreamingTask>& task);
  void idleStreamingPass(const std::shared_ptr<StreamingTask>& task);
  void applyStreamingResult(const std::vector<TranscriptionResult>& results);
  void cancelStreaming();

  WhisperKitServiceDeps deps_;
  std::shared_ptr<SpeechEngine> engine_;
  std::optional<std::string> currentModel_;
  std::shared_ptr<LoadRegistry> registry_;  ///< the in-flight load, under its stateLock

  std::shared_ptr<StreamingTask> streamingTask_;
  bool isRecording_ = false;
  std::uint64_t recordingId_ = 0;
  std::weak_ptr<BridgeWebView> streamingWebView_;
  std::optional<DecodingOptions> streamDecodingOptions_;
  float lastConfirmedSegmentEnd_ = 0;
  std::vector<TranscriptionSegment> confirmedSegments_;
  std::vector<TranscriptionSegment> unconfirmedSegments_;
  std::size_t lastPassSampleCount_ = 0;

  WeakFactory<WhisperKitService> weak_{this};
};

}  // namespace quibex
