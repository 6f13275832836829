#include "voice/whisper_kit_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/js_escape.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/audio_energy.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "[WhisperKitService] ";
constexpr auto kIdlePause = std::chrono::milliseconds(100);
constexpr float kStreamingSilenceThreshold = 0.3f;

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> effectiveLanguage(const std::optional<std::string>& language) {
  if (!language || *language == "auto") return std::nullopt;
  return language;
}

std::string formatSeconds(std::size_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(samples) / kSpeechSampleRate);
  return text;
}

WhisperKitServiceError error(WhisperKitServiceError::Kind kind, std::string detail = {}) {
  WhisperKitServiceError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// Writes `bytes` to a new file that nobody else can have opened (O_EXCL, owner only).
tl::expected<void, std::string> writeNewPrivateFile(const fs::path& path,
                                                    const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (auto written = writeAll(fd, bytes); !written) {
    ::close(fd);
    return tl::unexpected(written.error().message());
  }
  if (::close(fd) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::string WhisperKitServiceError::errorDescription() const {
  switch (kind) {
    case Kind::transcriptionFailed:
      return "Transcription failed: " + detail;
    case Kind::concurrentLoadDifferentVariant:
      return "Cannot load " + requested + ": a load for " + inFlight + " is already in progress.";
    case Kind::modelNotLoaded:
      return "Whisper model not loaded. Download and load a model first.";
    case Kind::audioFileNotFound:
      return "Audio file not found.";
    case Kind::invalidAudioData:
      return "Invalid or empty audio data.";
    case Kind::microphonePermissionDenied:
      return "Microphone access denied. " +
             (detail.empty() ? std::string("Check that your user may use the sound devices "
                                           "(for example, that it is in the audio group).")
                             : detail);
    case Kind::alreadyRecording:
      return "Already recording.";
    case Kind::underlying:
      return detail;
  }
  return detail;
}

Json WhisperKitStatus::toJson() const {
  return Json{{"isLoaded", isLoaded},
              {"currentModel", currentModel ? Json(*currentModel) : Json(nullptr)},
              {"isLoading", isLoading},
              {"isRecording", isRecording}};
}

DecodingOptions decodingOptionsFor(DecodingPass pass, const std::optional<std::string>& language,
                                   float lastConfirmedSegmentEnd) {
  DecodingOptions o;
  o.task = "transcribe";
  o.language = effectiveLanguage(language);
  o.temperature = 0.0f;
  o.temperatureIncrementOnFallback = 0.2f;
  o.sampleLength = 224;
  o.usePrefillPrompt = true;
  o.usePrefillCache = true;
  o.skipSpecialTokens = true;
  o.withoutTimestamps = false;
  o.windowClipTime = 1.0f;
  o.noSpeechThreshold = 0.6f;
  o.suppressBlank = false;
  o.concurrentWorkerCount = 0;
  if (pass == DecodingPass::streaming) {
    o.temperatureFallbackCount = 0;
    o.topK = 1;
    o.wordTimestamps = false;
    o.clipTimestamps = {lastConfirmedSegmentEnd};
    return o;
  }
  o.temperatureFallbackCount = 5;
  o.topK = 5;
  o.wordTimestamps = pass == DecodingPass::finalPass;
  o.compressionRatioThreshold = 2.4f;
  o.logProbThreshold = -1.0f;
  o.firstTokenLogProbThreshold = -1.5f;
  return o;
}

std::string cleanTranscriptText(const std::vector<TranscriptionSegment>& segments) {
  static const std::regex kSpecialToken("<\\|[^|]*\\|>");
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += ' ';
    joined += std::regex_replace(segments[i].text, kSpecialToken, "");
  }
  std::size_t begin = 0, end = joined.size();
  while (begin < end && isWhite(joined[begin])) ++begin;
  while (end > begin && isWhite(joined[end - 1])) --end;
  return joined.substr(begin, end - begin);
}

std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < count) {
    i += decodeUtf8(text, i).length;
    ++chars;
  }
  return text.substr(0, i);
}

// The running load: shared with the downloader's thread, guarded by LoadRegistry's lock.
struct WhisperKitService::InFlightLoad {
  std::string variant;
  std::vector<ProgressCallback> subscribers;
  std::optional<std::pair<std::string, double>> lastProgress;
  std::vector<LoadDone> waiters;
};

struct WhisperKitService::LoadRegistry {
  std::mutex stateLock;
  std::shared_ptr<InFlightLoad> inFlight;

  void broadcast(const std::shared_ptr<InFlightLoad>& load, const std::string& status,
                 double value) {
    std::vector<ProgressCallback> subscribers;
    {
      std::lock_guard lock(stateLock);
      load->lastProgress = std::make_pair(status, value);
      subscribers = load->subscribers;
    }
    for (const auto& s : subscribers)
      if (s) s(status, value);
  }
};

struct WhisperKitService::StreamingTask {
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  TimerHandle pause;
};

WhisperKitService::WhisperKitService(WhisperKitServiceDeps deps)
    : deps_(std::move(deps)), registry_(std::make_shared<LoadRegistry>()) {}

WhisperKitService::~WhisperKitService() {
  cancelStreaming();
  if (isRecording_) deps_.capture.stop();
}

WhisperKitStatus WhisperKitService::getStatus() const {
  WhisperKitStatus s;
  s.isLoaded = engine_ != nullptr;
  s.currentModel = currentModel_;
  {
    std::lock_guard lock(registry_->stateLock);
    s.isLoading = registry_->inFlight != nullptr;
  }
  s.isRecording = isRecording_;
  return s;
}

void WhisperKitService::loadModel(const std::string& variant, ProgressCallback onProgress,
                                  LoadDone done) {
  if (!isValidVariantName(variant)) {
    if (done)
      done(tl::unexpected(error(WhisperKitServiceError::Kind::underlying,
                                "Invalid model variant name \"" + variant + "\"")));
    return;
  }
  std::unique_lock lock(registry_->stateLock);
  if (currentModel_ == variant && engine_) {
    lock.unlock();
    deps_.logger.system(std::string(kTag) + "Model " + variant + " already loaded");
    if (onProgress) onProgress("ready", 1.0);
    if (done) done({});
    return;
  }
  if (auto load = registry_->inFlight) {
    if (load->variant == variant) {
      auto replay = load->lastProgress;
      if (onProgress) load->subscribers.push_back(onProgress);
      load->waiters.push_back(std::move(done));
      lock.unlock();
      if (replay && onProgress) onProgress(replay->first, replay->second);
      deps_.logger.system(std::string(kTag) + "Attached to in-flight load of " + variant);
      return;
    }
    WhisperKitServiceError e;
    e.kind = WhisperKitServiceError::Kind::concurrentLoadDifferentVariant;
    e.requested = variant;
    e.inFlight = load->variant.empty() ? "<unknown>" : load->variant;
    lock.unlock();
    if (done) done(tl::unexpected(e));
    return;
  }
  auto load = std::make_shared<InFlightLoad>();
  load->variant = variant;
  if (onProgress) load->subscribers.push_back(std::move(onProgress));
  load->waiters.push_back(std::move(done));
  registry_->inFlight = load;
  lock.unlock();
  deps_.loop.post(weak_.bind([load](WhisperKitService& self) { self.performLoad(load); }));
}

void WhisperKitService::performLoad(const std::shared_ptr<InFlightLoad>& load) {
  const std::string variant = load->variant;
  deps_.logger.system(std::string(kTag) + "Loading model: " + variant);
  registry_->broadcast(load, "downloading", 0);
  auto progress = [registry = registry_, load, &logger = deps_.logger](double fraction) {
    logger.system(std::string(kTag) +
                  "Download progress: " + std::to_string(static_cast<int>(fraction * 100)) + "%");
    registry->broadcast(load, "downloading", fraction * 0.8);
  };
  deps_.downloader.download(
      variant, deps_.layout.downloadFolder(), progress,
      weak_.bind([load](WhisperKitService& self, tl::expected<fs::path, std::string> folder) {
        if (!folder) return self.failLoad(load, folder.error());
        self.deps_.logger.system(std::string(kTag) + "Prewarming " +
                                 self.deps_.engines.engineName() + " model...");
        self.registry_->broadcast(load, "initializing", 0.85);
        self.deps_.engines.createEngine(
            load->variant, *folder,
            self.weak_.bind([load](
                                WhisperKitService& self,
                                tl::expected<std::shared_ptr<SpeechEngine>, std::string> engine) {
              if (!engine) return self.failLoad(load, engine.error());
              self.engine_ = *engine;
              self.currentModel_ = load->variant;
              if (auto stored = self.deps_.defaults.set(kLastSttVariantKey, load->variant); !stored)
                self.deps_.logger.system(std::string(kTag) +
                                         "Could not remember the model: " + stored.error());
              self.registry_->broadcast(load, "ready", 1.0);
              self.deps_.logger.system(std::string(kTag) + "Model " + load->variant +
                                       " loaded successfully");
              self.finishLoad(load, {});
            }));
      }));
}

void WhisperKitService::failLoad(const std::shared_ptr<InFlightLoad>& load,
                                 const std::string& description) {
  // A model that works stays loaded: a variant that cannot be fetched or opened must not
  // take dictation away with it.
  registry_->broadcast(load, "error", 0);
  deps_.logger.system(std::string(kTag) + "Failed to load model " + load->variant + ": " +
                      description);
  finishLoad(load, tl::unexpected(error(WhisperKitServiceError::Kind::underlying, description)));
}

void WhisperKitService::finishLoad(const std::shared_ptr<InFlightLoad>& load,
                                   tl::expected<void, WhisperKitServiceError> outcome) {
  std::vector<LoadDone> waiters;
  {
    std::lock_guard lock(registry_->stateLock);
    if (registry_->inFlight == load) registry_->inFlight.reset();
    waiters = std::move(load->waiters);
    load->waiters.clear();
    load->subscribers.clear();
    load->lastProgress.reset();
  }
  for (auto& w : waiters)
    if (w) w(outcome);
}

void WhisperKitService::prewarmLastUsedModelIfCached(std::function<void()> done) {
  auto finish = [&done] {
    if (done) done();
  };
  {
    std::lock_guard lock(registry_->stateLock);
    if (engine_ || registry_->inFlight) return finish();
  }
  auto variant = deps_.defaults.getString(kLastSttVariantKey);
  if (!variant || variant->empty()) return finish();
  if (!isModelCached(*variant)) {
    deps_.logger.system(std::string(kTag) + "Prewarm skipped: " + *variant + " not cached on disk");
    return finish();
  }
  deps_.logger.system(std::string(kTag) + "Prewarming last-used model " + *variant +
                      " at launch...");
  loadModel(*variant, nullptr,
            [&logger = deps_.logger, variant = *variant,
             done = std::move(done)](tl::expected<void, WhisperKitServiceError> outcome) {
              if (!outcome)
                logger.system(std::string(kTag) + "Prewarm failed for " + variant + ": " +
                              outcome.error().errorDescription());
              if (done) done();
            });
}

bool WhisperKitService::isModelCached(const std::string& variant) const {
  if (!isValidVariantName(variant)) return false;
  for (const auto& location : deps_.layout.cacheLocations()) {
    std::error_code ec;
    if (fs::is_directory(location / modelFolderName(variant), ec)) return true;
  }
  return false;
}

std::vector<std::string> WhisperKitService::loadableModels() const {
  std::vector<std::string> models = deps_.downloader.offeredVariants();
  if (deps_.defaultVariant && isValidVariantName(*deps_.defaultVariant))
    models.push_back(*deps_.defaultVariant);
  const std::string prefix = modelFolderName("");
  for (const auto& location : deps_.layout.cacheLocations()) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(location, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code ignored;
      if (!name.starts_with(prefix) || !it->is_directory(ignored)) continue;
      std::string variant = name.substr(prefix.size());
      if (isValidVariantName(variant)) models.push_back(variant);
    }
  }
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

void WhisperKitService::unloadModel() {
  if (engine_)
    deps_.logger.system(std::string(kTag) + "Unloading model: " + currentModel_.value_or(""));
  engine_.reset();
  currentModel_.reset();
}

tl::expected<void, WhisperKitServiceError> WhisperKitService::deleteModelCache(
    const std::string& variant) {
  if (!isValidVariantName(variant))
    return tl::unexpected(error(WhisperKitServiceError::Kind::underlying,
                                "Invalid model variant name \"" + variant + "\""));
  if (currentModel_ == variant) unloadModel();
  for (const auto& location : deps_.layout.cacheLocations()) {
    fs::path folder = location / modelFolderName(variant);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    fs::remove_all(folder, ec);
    if (ec)
      return tl::unexpected(error(WhisperKitServiceError::Kind::underlying,
                                  "Could not delete " + folder.string() + ": " + ec.message()));
    deps_.logger.system(std::string(kTag) + "Deleted model cache: " + folder.string());
  }
  return {};
}

void WhisperKitService::startRecordingInternal(std::optional<std::string> language,
                                               std::weak_ptr<BridgeWebView> webView,
                                               std::optional<std::uint32_t> device, LoadDone done) {
  if (!engine_) return done(tl::unexpected(error(WhisperKitServiceError::Kind::modelNotLoaded)));
  if (isRecording_)
    return done(tl::unexpected(error(WhisperKitServiceError::Kind::alreadyRecording)));
  deps_.capture.requestAccess(
      weak_.bind([language = std::move(language), webView = std::move(webView), device,
                  done = std::move(done)](WhisperKitService& self, bool granted) mutable {
        if (!granted)
          return done(
              tl::unexpected(error(WhisperKitServiceError::Kind::microphonePermissionDenied)));
        self.beginRecording(std::move(language), std::move(webView), device, std::move(done));
      }));
}

void WhisperKitService::beginRecording(std::optional<std::string> language,
                                       std::weak_ptr<BridgeWebView> webView,
                                       std::optional<std::uint32_t> device, LoadDone done) {
  // The answer to the access request may come after the state changed.
  if (!engine_) return done(tl::unexpected(error(WhisperKitServiceError::Kind::modelNotLoaded)));
  if (isRecording_)
    return done(tl::unexpected(error(WhisperKitServiceError::Kind::alreadyRecording)));
  auto started = deps_.capture.start(device);
  if (!started) {
    // Nothing is recording, so the service must not claim otherwise.
    if (started.error().permissionDenied)
      return done(tl::unexpected(error(WhisperKitServiceError::Kind::microphonePermissionDenied,
                                       started.error().description)));
    return done(tl::unexpected(
        error(WhisperKitServiceError::Kind::underlying, started.error().description)));
  }
  streamingWebView_ = std::move(webView);
  isRecording_ = true;
  ++recordingId_;
  lastConfirmedSegmentEnd_ = 0;
  confirmedSegments_.clear();
  unconfirmedSegments_.clear();
  lastPassSampleCount_ = 0;
  streamDecodingOptions_ = decodingOptionsFor(DecodingPass::streaming, language);
  deps_.logger.system(std::string(kTag) +
                      (device ? "Recording started on device " + std::to_string(*device)
                              : std::string("Recording started on system default device")));
  auto task = std::make_shared<StreamingTask>();
  streamingTask_ = task;
  deps_.loop.post(weak_.bind([task](WhisperKitService& self) { self.runStreamingPass(task); }));
  done({});
}

void WhisperKitService::idleStreamingPass(const std::shared_ptr<StreamingTask>& task) {
  task->pause = deps_.loop.postDelayed(
      kIdlePause, weak_.bind([task](WhisperKitService& self) { self.runStreamingPass(task); }));
}

void WhisperKitService::runStreamingPass(const std::shared_ptr<StreamingTask>& task) {
  if (task->cancelled->load() || !isRecording_ || streamingTask_ != task) return;
  // Without an engine there is nothing to do but wait for the recording to stop.
  if (!engine_ || !streamDecodingOptions_) return idleStreamingPass(task);

  std::size_t count = deps_.capture.sampleCount();
  auto start = static_cast<std::size_t>(
      std::max(0.0, std::floor(static_cast<double>(lastConfirmedSegmentEnd_) * kSpeechSampleRate)));
  std::size_t fresh = count > start ? count - start : 0;
  double freshSeconds = static_cast<double>(fresh) / kSpeechSampleRate;
  if (!(freshSeconds > 1.0)) return idleStreamingPass(task);
  // A pass over exactly the audio of the previous pass would only repeat it.
  if (count == lastPassSampleCount_) return idleStreamingPass(task);
  if (!isVoiceDetected(deps_.capture.relativeEnergy(), freshSeconds, kStreamingSilenceThreshold))
    return idleStreamingPass(task);

  SampleBuffer samples = deps_.capture.samples();
  lastPassSampleCount_ = samples->size();
  DecodingOptions options = *streamDecodingOptions_;
  options.clipTimestamps = {lastConfirmedSegmentEnd_};
  engine_->transcribe(
      samples, options, task->cancelled,
      weak_.bind([task](WhisperKitService& self, TranscriptionOutcome outcome) {
        if (task->cancelled->load() || self.streamingTask_ != task) return;
        if (!outcome) {
          if (!outcome.error().cancelled)
            self.deps_.logger.system(std::string(kTag) + "Streaming transcription error: " +
                                     outcome.error().description);
          return;
        }
        self.applyStreamingResult(*outcome);
        self.deps_.loop.post(
            self.weak_.bind([task](WhisperKitService& self) { self.runStreamingPass(task); }));
      }));
}

void WhisperKitService::applyStreamingResult(const std::vector<TranscriptionResult>& results) {
  std::vector<TranscriptionSegment> segments;
  for (const auto& r : results)
    segments.insert(segments.end(), r.segments.begin(), r.segments.end());
  if (segments.empty()) return;
  if (segments.size() > 2) {
    std::vector<TranscriptionSegment> candidates(segments.begin(), segments.end() - 2);
    if (candidates.back().end > lastConfirmedSegmentEnd_) {
      lastConfirmedSegmentEnd_ = candidates.back().end;
      confirmedSegments_.insert(confirmedSegments_.end(), candidates.begin(), candidates.end());
    }
    unconfirmedSegments_.assign(segments.end() - 2, segments.end());
  } else {
    unconfirmedSegments_ = segments;
  }
  std::string confirmed = cleanTranscriptText(confirmedSegments_);
  std::string unconfirmed = cleanTranscriptText(unconfirmedSegments_);
  if (onStreamingUpdate) onStreamingUpdate(confirmed, unconfirmed);
  if (auto view = streamingWebView_.lock()) {
    std::string script = "window.__whisperKitStreamingUpdate?.('" + escapeForJS(confirmed) +
                         "', '" + escapeForJS(unconfirmed) + "');";
    deps_.loop.post([view, script] { view->evaluateJavaScript(script, nullptr); });
  }
}

void WhisperKitService::cancelStreaming() {
  if (!streamingTask_) return;
  streamingTask_->cancelled->store(true);
  streamingTask_->pause.cancel();
  streamingTask_.reset();
}

void WhisperKitService::stopRecording(std::optional<std::string> language, TranscriptDone done) {
  if (!isRecording_) {
    deps_.logger.system(std::string(kTag) + "Not recording, nothing to stop");
    return done(Transcript{"", 0});
  }
  deps_.logger.system(std::string(kTag) + "Stopping recording...");
  isRecording_ = false;
  cancelStreaming();
  streamingWebView_.reset();
  if (!engine_) {
    // The microphone must not stay open just because the model went away meanwhile.
    deps_.capture.stop();
    return done(tl::unexpected(error(WhisperKitServiceError::Kind::modelNotLoaded)));
  }
  SampleBuffer samples = deps_.capture.samples();
  deps_.capture.stop();
  if (!samples || samples->empty()) {
    deps_.logger.system(std::string(kTag) + "No audio samples captured");
    return done(Transcript{"", 0});
  }
  deps_.logger.system(std::string(kTag) + "Batch-transcribing " + std::to_string(samples->size()) +
                      " samples (" + formatSeconds(samples->size()) + ")...");
  engine_->transcribe(
      samples, decodingOptionsFor(DecodingPass::finalPass, language), nullptr,
      [&logger = deps_.logger, done = std::move(done)](TranscriptionOutcome outcome) {
        if (!outcome)
          return done(tl::unexpected(error(WhisperKitServiceError::Kind::transcriptionFailed,
                                           outcome.error().description)));
        std::vector<TranscriptionSegment> segments;
        for (const auto& r : *outcome)
          segments.insert(segments.end(), r.segments.begin(), r.segments.end());
        std::string text = cleanTranscriptText(segments);
        logger.system(std::string(kTag) + "Final transcription: \"" + firstCharacters(text, 80) +
                      "\"");
        done(Transcript{text, 1.0});
      });
}

void WhisperKitService::transcribe(const std::string& base64Audio,
                                   std::optional<std::string> language, TranscriptDone done) {
  if (!engine_) return done(tl::unexpected(error(WhisperKitServiceError::Kind::modelNotLoaded)));
  auto bytes = base64Decode(base64Audio);
  if (!bytes || bytes->empty())
    return done(tl::unexpected(error(WhisperKitServiceError::Kind::invalidAudioData)));
  fs::path path = deps_.tempDirectory / ("quibex_stt_" + newUuidString() + ".wav");
  if (auto written = writeNewPrivateFile(path, *bytes); !written) {
    std::error_code ec;
    fs::remove(path, ec);
    return done(
        tl::unexpected(error(WhisperKitServiceError::Kind::transcriptionFailed, written.error())));
  }
  deps_.logger.system(std::string(kTag) + "Transcribing " + std::to_string(bytes->size()) +
                      " bytes, language=" + language.value_or("auto"));
  engine_->transcribeFile(
      path, decodingOptionsFor(DecodingPass::file, language),
      [&logger = deps_.logger, path, done = std::move(done)](TranscriptionOutcome outcome) {
        std::error_code ec;
        fs::remove(path, ec);
        if (!outcome)
          return done(tl::unexpected(error(WhisperKitServiceError::Kind::transcriptionFailed,
                                           outcome.error().description)));
        std::vector<TranscriptionSegment> segments;
        for (const auto& r : *outcome)
          segments.insert(segments.end(), r.segments.begin(), r.segments.end());
        std::string text = cleanTranscriptText(segments);
        logger.system(std::string(kTag) + "Transcription result: \"" + firstCharacters(text, 80) +
                      "\"");
        done(Transcript{text, 1.0});
      });
}

void WhisperKitService::systemWillSleep() {
  if (!isRecording_) return;
  deps_.logger.system(std::string(kTag) +
                      "System going to sleep \xE2\x80\x94 force-stopping active recording");
  deps_.loop.post(weak_.bind([](WhisperKitService& self) {
    self.stopRecording(std::nullopt, [](tl::expected<Transcript, WhisperKitServiceError>) {});
  }));
}

}  // namespace quibex
