// Shared pieces of the voice tests: a model downloader the test drives by hand, temporary
// folders, and a speech service wired to simulated parts on virtual time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/user_defaults.h"
#include "base/virtual_main_loop.h"
#include "platform/sim/sim_audio_capture.h"
#include "platform/sim/sim_speech_engine.h"
#include "temp_dir.h"
#include "voice/model_downloader.h"
#include "voice/whisper_kit_service.h"

namespace quibex::testing {

class ScriptedDownloader final : public ModelDownloader {
 public:
  explicit ScriptedDownloader(MainLoop& loop) : loop_(loop) {}
  struct Request {
    std::string variant;
    std::filesystem::path destination;
    Progress progress;
    Done done;
  };
  void download(const std::string& variant, const std::filesystem::path& destination,
                Progress progress, Done done) override {
    requests.push_back({variant, destination, std::move(progress), std::move(done)});
  }
  std::vector<std::string> offeredVariants() const override { return offered; }
  /// Completes request `i`: creates its folder and posts success, or posts `error`.
  void finish(std::size_t i, std::optional<std::string> error = std::nullopt) {
    Request& r = requests.at(i);
    if (error) {
      loop_.post([done = r.done, e = *error] { done(tl::unexpected(e)); });
      return;
    }
    auto folder = r.destination / modelFolderName(r.variant);
    std::filesystem::create_directories(folder);
    loop_.post([done = r.done, folder] { done(folder); });
  }
  std::vector<Request> requests;
  std::vector<std::string> offered;

 private:
  MainLoop& loop_;
};

/// A fresh folder under the system's temporary folder, removed with the object.
using TempDir = ::quibex::test::TempDir;

/// A speech service on virtual time over simulated parts.
struct ServiceRig {
  ServiceRig();
  ~ServiceRig();

  /// Loads `variant` through the whole path (download, engine) and returns its engine.
  std::shared_ptr<SimSpeechEngine> loadModel(const std::string& variant = "en-us");
  /// Starts a recording and returns its outcome.
  tl::expected<void, WhisperKitServiceError> startRecording(
      std::weak_ptr<BridgeWebView> view = {}, std::optional<std::uint32_t> device = std::nullopt,
      std::optional<std::string> language = std::nullopt);
  std::optional<tl::expected<Transcript, WhisperKitServiceError>> stopRecording(
      std::optional<std::string> language = std::nullopt);
  bool logged(const std::string& line) const;

  TempDir temp;
  VirtualMainLoop loop;
  RecordingLogger logger;
  ScriptedDownloader downloader{loop};
  SimSpeechEngineFactory engines{loop};
  SimAudioCapture capture;
  UserDefaults defaults;
  ModelCacheLayout layout;
  std::unique_ptr<WhisperKitService> service;
};

/// Segments of one result, for engine answers.
TranscriptionOutcome resultOf(std::vector<TranscriptionSegment> segments);

}  // namespace quibex::testing
