#include "voice/whisper_stt_channel.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/js_escape.h"

namespace quibex {

namespace {

constexpr const char* kTag = "[WhisperSTT] ";

// The first argument, or null.
const Json& firstArgument(const BridgeRequest& request) {
  static const Json kNull;
  return request.args.empty() ? kNull : request.args[0];
}

// Options given as a JSON text in the first argument; anything else means none.
Json optionsOf(const BridgeRequest& request) {
  const Json& first = firstArgument(request);
  if (!first.is_string()) return Json::object();
  auto parsed = parseJson(first.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

// An exact unsigned 32-bit reading of a JSON number (never of a boolean or a text).
std::optional<std::uint32_t> asDeviceId(const Json& value) {
  auto n = asInt(value);
  if (!n || *n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

Json transcriptJson(const Transcript& t) {
  return Json{{"text", t.text}, {"confidence", t.confidence}};
}

}  // namespace

std::string formatShortestDouble(double value) {
  if (!std::isfinite(value)) value = 0;
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string out(text, ec == std::errc() ? end : text);
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

WhisperSTTChannel::WhisperSTTChannel(MainLoop& loop, Logger& logger, WhisperKitService& service,
                                     AudioCapture& capture)
    : loop_(loop), logger_(logger), service_(service), capture_(capture) {}

const std::set<std::string>& WhisperSTTChannel::acceptedActions() {
  static const std::set<std::string> kActions{
      "deleteModelCache",    "getStatus",  "getSupportedModels", "isModelCached",
      "listAudioDevices",    "loadModel",  "setAudioDevice",     "startNativeRecording",
      "stopNativeRecording", "transcribe", "unloadModel"};
  return kActions;
}

void WhisperSTTChannel::didReceiveScriptMessage(const BridgeMessage& message) {
  if (auto request = BridgeHelper::parseBridgeMessage(message, "WhisperSTT", logger_))
    handleWhisperSTT(*request);
}

void WhisperSTTChannel::answer(const BridgeRequest& request,
                               tl::expected<Json, std::string> outcome) {
  if (outcome)
    BridgeHelper::resolve(request.callId, *outcome, request.webView, logger_);
  else
    BridgeHelper::reject(request.callId, outcome.error(), request.webView, logger_);
}

void WhisperSTTChannel::handleWhisperSTT(const BridgeRequest& request) {
  const std::string& action = request.action;
  const Json& first = firstArgument(request);
  // Work that finishes later answers on a later turn of the loop, after any progress
  // script it caused; the request (and with it the web view) is kept until then.
  auto later = [&loop = loop_, ref = weak_.weakRef(),
                request](tl::expected<Json, std::string> outcome) {
    loop.post([ref, request, outcome = std::move(outcome)] {
      if (auto* self = ref.get()) self->answer(request, outcome);
    });
  };

  if (action == "loadModel") {
    if (!first.is_string())
      return answer(request, tl::unexpected(std::string("Missing model variant")));
    std::weak_ptr<BridgeWebView> view = request.webView;
    auto progress = [&loop = loop_, view, callId = request.callId](const std::string& status,
                                                                   double fraction) {
      std::string script = "window.__whisperKitProgress?.('" + escapeForJS(callId) + "', '" +
                           escapeForJS(status) + "', " + formatShortestDouble(fraction) + ");";
      loop.post([view, script] {
        if (auto v = view.lock()) v->evaluateJavaScript(script, nullptr);
      });
    };
    service_.loadModel(first.get_ref<const std::string&>(), progress,
                       [later](tl::expected<void, WhisperKitServiceError> outcome) {
                         if (outcome) return later(Json(nullptr));
                         later(tl::unexpected(outcome.error().errorDescription()));
                       });
    return;
  }
  if (action == "transcribe") {
    std::optional<Json> options;
    if (first.is_string()) {
      auto parsed = parseJson(first.get_ref<const std::string&>());
      if (parsed && parsed->is_object()) options = *parsed;
    }
    auto audio = options ? getString(*options, "audioBase64") : std::nullopt;
    if (!audio)
      return answer(request, tl::unexpected(std::string("Missing or invalid audioBase64")));
    service_.transcribe(*audio, getString(*options, "language"),
                        [later](tl::expected<Transcript, WhisperKitServiceError> outcome) {
                          if (outcome) return later(transcriptJson(*outcome));
                          later(tl::unexpected(outcome.error().errorDescription()));
                        });
    return;
  }
  if (action == "getStatus") return answer(request, service_.getStatus().toJson());
  if (action == "isModelCached") {
    if (!first.is_string())
      return answer(request, tl::unexpected(std::string("Missing model variant")));
    return answer(request, Json(service_.isModelCached(first.get_ref<const std::string&>())));
  }
  if (action == "unloadModel") {
    service_.unloadModel();
    return answer(request, Json(nullptr));
  }
  if (action == "startNativeRecording") {
    Json options = optionsOf(request);
    std::optional<std::uint32_t> device = service_.selectedDeviceID;
    if (options.contains("deviceId")) {
      if (auto id = asDeviceId(options["deviceId"])) device = id;
    }
    service_.startRecordingInternal(getString(options, "language"), request.webView, device,
                                    [later](tl::expected<void, WhisperKitServiceError> outcome) {
                                      if (outcome) return later(Json(nullptr));
                                      later(tl::unexpected(outcome.error().errorDescription()));
                                    });
    return;
  }
  if (action == "stopNativeRecording") {
    Json options = optionsOf(request);
    service_.stopRecording(getString(options, "language"),
                           [later](tl::expected<Transcript, WhisperKitServiceError> outcome) {
                             if (outcome) return later(transcriptJson(*outcome));
                             later(tl::unexpected(outcome.error().errorDescription()));
                           });
    return;
  }
  if (action == "deleteModelCache") {
    if (!first.is_string())
      return answer(request, tl::unexpected(std::string("Missing model variant")));
    auto deleted = service_.deleteModelCache(first.get_ref<const std::string&>());
    if (!deleted) return answer(request, tl::unexpected(deleted.error().errorDescription()));
    return answer(request, Json(nullptr));
  }
  if (action == "listAudioDevices") {
    Json list = Json::array();
    auto devices = capture_.inputDevices();
    if (!devices) {
      logger_.system(std::string(kTag) + "listInputAudioDevices: " + devices.error());
    } else {
      for (const auto& d : *devices) list.push_back(Json{{"id", d.id}, {"name", d.name}});
    }
    return answer(request, list);
  }
  if (action == "setAudioDevice") {
    if (auto id = asDeviceId(first)) {
      service_.selectedDeviceID = id;
      logger_.system(std::string(kTag) + "Audio device set to " + std::to_string(*id));
    } else {
      service_.selectedDeviceID.reset();
      logger_.system(std::string(kTag) + "Audio device reset to system default");
    }
    return answer(request, Json(nullptr));
  }
  if (action == "getSupportedModels") {
    Json list = Json::array();
    for (const auto& m : service_.loadableModels()) list.push_back(m);
    return answer(request, list);
  }
  answer(request, tl::unexpected("Unknown action: " + action));
}

}  // namespace quibex
