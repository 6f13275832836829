#include "voice_fakes.h"

#include <algorithm>

#include "base/uuid.h"

namespace quibex::testing {

namespace {
ModelCacheLayout layoutUnder(const std::filesystem::path& root) {
  XdgPaths xdg;
  xdg.home = root / "home";
  xdg.dataHome = root / "data";
  xdg.cacheHome = root / "cache";
  xdg.configHome = root / "config";
  xdg.stateHome = root / "state";
  return ModelCacheLayout::forXdg(xdg);
}
}  // namespace

ServiceRig::ServiceRig()
    : defaults(temp.path() / "config" / "defaults.json"), layout(layoutUnder(temp.path())) {
  std::filesystem::create_directories(temp.path() / "tmp");
  service = std::make_unique<WhisperKitService>(WhisperKitServiceDeps{
      loop, logger, downloader, engines, capture, defaults, layout, temp.path() / "tmp"});
}

ServiceRig::~ServiceRig() { service.reset(); }

std::shared_ptr<SimSpeechEngine> ServiceRig::loadModel(const std::string& variant) {
  std::size_t download = downloader.requests.size();
  std::size_t create = engines.requests.size();
  service->loadModel(variant, nullptr, nullptr);
  loop.runUntilIdle();
  if (downloader.requests.size() == download) return nullptr;
  downloader.finish(download);
  loop.runUntilIdle();
  if (engines.requests.size() == create) return nullptr;
  engines.finish(create);
  loop.runUntilIdle();
  return engines.engines.empty() ? nullptr : engines.engines.back();
}

tl::expected<void, WhisperKitServiceError> ServiceRig::startRecording(
    std::weak_ptr<BridgeWebView> view, std::optional<std::uint32_t> device,
    std::optional<std::string> language) {
  std::optional<tl::expected<void, WhisperKitServiceError>> outcome;
  service->startRecordingInternal(language, view, device, [&](auto r) { outcome = r; });
  loop.runUntilIdle();
  if (!outcome) {
    WhisperKitServiceError e;
    e.detail = "<no answer>";
    return tl::unexpected(e);
  }
  return *outcome;
}

std::optional<tl::expected<Transcript, WhisperKitServiceError>> ServiceRig::stopRecording(
    std::optional<std::string> language) {
  std::optional<tl::expected<Transcript, WhisperKitServiceError>> outcome;
  service->stopRecording(language, [&outcome](auto r) { outcome = r; });
  loop.runUntilIdle();
  return outcome;
}

bool ServiceRig::logged(const std::string& line) const {
  return std::find(logger.systemLines.begin(), logger.systemLines.end(), line) !=
         logger.systemLines.end();
}

TranscriptionOutcome resultOf(std::vector<TranscriptionSegment> segments) {
  return std::vector<TranscriptionResult>{{std::move(segments)}};
}

}  // namespace quibex::testing
