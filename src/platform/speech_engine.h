// The speech recognition engine behind the speech service: an engine instance made from a
// local model folder transcribes 16 kHz mono float samples or an audio file into timed
// segments. Engines run their work off the main loop and hand every result back to it.
// An engine answers sample requests in the order they came, and file requests in the order
// they came; a file request never holds up a sample request (dictation must not wait
// behind a long file).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// Samples per second of every sample array handed to an engine (mono, 32-bit float).
inline constexpr int kSpeechSampleRate = 16000;

using SampleBuffer = std::shared_ptr<const std::vector<float>>;

/// One piece of a transcript; times in seconds from the start of the audio.
struct TranscriptionSegment {
  std::string text;
  float start = 0;
  float end = 0;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::vector<TranscriptionSegment> segments;
};

/// The decoding settings of one request. An engine uses the ones that mean something to it
/// and ignores the rest; `clipTimestamps` (seconds) says where in the samples decoding
/// starts, for engines that can skip audio they have already transcribed.
struct DecodingOptions {
  std::string task = "transcribe";
  std::optional<std::string> language;  ///< absent: detect automatically
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;
  int sampleLength = 224;
  int topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  bool skipSpecialTokens = true;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::vector<float> clipTimestamps;
  std::optional<float> compressionRatioThreshold;
  std::optional<float> logProbThreshold;
  std::optional<float> firstTokenLogProbThreshold;
  float noSpeechThreshold = 0.6f;
  float windowClipTime = 1.0f;
  std::vector<int> promptTokens;
  std::vector<int> prefixTokens;
  bool suppressBlank = false;
  int concurrentWorkerCount = 0;
  friend bool operator==(const DecodingOptions&, const DecodingOptions&) = default;
};

struct SpeechEngineError {
  /// True when the request was cancelled through its flag before it finished.
  bool cancelled = false;
  std::string description;
};

using TranscriptionOutcome = tl::expected<std::vector<TranscriptionResult>, SpeechEngineError>;
using TranscriptionDone = std::function<void(TranscriptionOutcome)>;
/// Set to true to ask a running request to give up; checked between pieces of work.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  /// Transcribes `samples` with `options`; `done` runs once on the main loop. A request
  /// whose `cancel` flag is set may end early with an error marked `cancelled`.
  virtual void transcribe(SampleBuffer samples, DecodingOptions options, CancelFlag cancel,
                          TranscriptionDone done) = 0;
  /// Transcribes the audio file at `path` (WAV); `done` runs once on the main loop.
  virtual void transcribeFile(std::filesystem::path path, DecodingOptions options,
                              TranscriptionDone done) = 0;
};

class SpeechEngineFactory {
 public:
  virtual ~SpeechEngineFactory() = default;
  using Done = std::function<void(tl::expected<std::shared_ptr<SpeechEngine>, std::string>)>;
  /// Loads and prewarms an engine for `variant` from the model folder; `done` runs once on
  /// the main loop with the engine or the reason it could not be made.
  virtual void createEngine(std::string variant, std::filesystem::path modelFolder, Done done) = 0;
  /// The engine's name for log lines ("PocketSphinx").
  virtual std::string engineName() const = 0;
};

}  // namespace quibex
