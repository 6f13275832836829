#include "voice/voice_hotkey_glue.h"

#include "base/js_escape.h"
#include "voice/whisper_stt_channel.h"

namespace quibex {

namespace {

const char* yesNo(bool b) { return b ? "yes" : "no"; }

void evaluate(MainLoop& loop, const std::shared_ptr<BridgeWebView>& view, std::string script) {
  if (!view) return;
  loop.post([view, script = std::move(script)] { view->evaluateJavaScript(script, nullptr); });
}

}  // namespace

// The task that loads a model if needed and starts recording; the stop path waits for it.
struct VoiceHotkeyGlue::StartTask {
  bool cancelled = false;
  bool finished = false;
  /// The recording this task started (the service's number for it); 0 when it started none.
  std::uint64_t recordingId = 0;
  std::vector<std::function<void()>> waiters;

  void finish() {
    finished = true;
    auto w = std::move(waiters);
    waiters.clear();
    for (auto& f : w) f();
  }
  void whenFinished(std::function<void()> f) {
    if (finished) return f();
    waiters.push_back(std::move(f));
  }
};

VoiceHotkeyGlue::VoiceHotkeyGlue(VoiceHotkeyGlueDeps deps) : deps_(std::move(deps)) {}

VoiceHotkeyGlue::~VoiceHotkeyGlue() {
  deps_.hotkey.onRecordingStart = nullptr;
  deps_.hotkey.onRecordingStop = nullptr;
  deps_.hotkey.onTapDisabled = nullptr;
}

void VoiceHotkeyGlue::appLog(const std::string& line) { deps_.logger.app("[VoiceHotkey] " + line); }

bool VoiceHotkeyGlue::focused() const { return deps_.isHostFocused && deps_.isHostFocused(); }

std::shared_ptr<BridgeWebView> VoiceHotkeyGlue::currentWebView() const {
  return deps_.webView ? deps_.webView() : nullptr;
}

void VoiceHotkeyGlue::setupVoiceHotkey() {
  deps_.hotkey.onRecordingStart =
      weak_.bind([](VoiceHotkeyGlue& self) { self.onRecordingStart(); });
  deps_.hotkey.onRecordingStop = weak_.bind([](VoiceHotkeyGlue& self) { self.onRecordingStop(); });
  deps_.hotkey.onTapDisabled = [&logger = deps_.logger] {
    logger.system(
        "[SidepanelWindow] Voice hotkey event tap was disabled by system \xE2\x80\x94 Input "
        "Monitoring permission may have been revoked");
  };
  deps_.hotkey.start();
  deps_.loop.post(weak_.bind([](VoiceHotkeyGlue& self) {
    auto status = self.deps_.speech.getStatus();
    if (status.isLoaded) {
      self.appLog("Model already loaded: " + status.currentModel.value_or("unknown"));
      return;
    }
    const std::string variant = self.deps_.defaultVariant;
    self.appLog("Pre-loading default model " + variant + "...");
    self.deps_.speech.loadModel(
        variant, nullptr,
        self.weak_.bind(
            [variant](VoiceHotkeyGlue& self, tl::expected<void, WhisperKitServiceError> outcome) {
              if (outcome)
                self.appLog("Default model " + variant + " loaded successfully");
              else
                self.appLog("Pre-load failed: " + outcome.error().errorDescription());
            }));
  }));
}

void VoiceHotkeyGlue::teardown() { deps_.hotkey.stop(); }

void VoiceHotkeyGlue::onRecordingStart() {
  holdIgnored_ = false;
  if (deps_.speech.isRecording()) {
    // The page is recording: the key neither shows its overlay over that recording nor
    // stops it when released.
    holdIgnored_ = true;
    appLog("Another recording is running \xE2\x80\x94 the hold key leaves it alone");
    return;
  }
  bool isFocused = focused();
  auto view = currentWebView();
  bool autoPaste = deps_.injector.canAutoPaste();
  appLog(std::string("Recording start \xE2\x80\x94 focused=") + yesNo(isFocused) +
         " webView=" + yesNo(view != nullptr) + " autoPaste=" + yesNo(autoPaste));
  bool clipboardMode = !isFocused && !autoPaste;
  deps_.loop.post(weak_.bind(
      [clipboardMode](VoiceHotkeyGlue& self) { self.deps_.overlay.show(clipboardMode); }));
  if (isFocused) evaluate(deps_.loop, view, "window.__voiceHotkeyStateChange?.('recording');");
  if (!view) return;
  auto task = std::make_shared<StartTask>();
  voiceHotkeyStartTask_ = task;
  deps_.loop.post(
      weak_.bind([task, view](VoiceHotkeyGlue& self) { self.runStartTask(task, view); }));
}

void VoiceHotkeyGlue::runStartTask(const std::shared_ptr<StartTask>& task,
                                   std::shared_ptr<BridgeWebView> view) {
  auto status = deps_.speech.getStatus();
  if (status.isLoaded) {
    if (task->cancelled) {
      appLog("Start cancelled \xE2\x80\x94 key released during model load");
      return task->finish();
    }
    return beginRecording(task, std::move(view));
  }
  std::string model = status.currentModel.value_or(deps_.defaultVariant);
  appLog("Auto-loading model " + model);
  deps_.speech.loadModel(
      model, nullptr,
      [ref = weak_.weakRef(), task, view](tl::expected<void, WhisperKitServiceError> outcome) {
        VoiceHotkeyGlue* self = ref.get();
        if (!self) return task->finish();
        if (!outcome) {
          self->appLog("startRecording failed: " + outcome.error().errorDescription());
          return task->finish();
        }
        if (task->cancelled) {
          self->appLog("Start cancelled \xE2\x80\x94 key released during model load");
          return task->finish();
        }
        self->beginRecording(task, view);
      });
}

void VoiceHotkeyGlue::beginRecording(const std::shared_ptr<StartTask>& task,
                                     std::shared_ptr<BridgeWebView> view) {
  deps_.speech.onStreamingUpdate = [&loop = deps_.loop, ref = weak_.weakRef()](
                                       const std::string& confirmed,
                                       const std::string& unconfirmed) {
    loop.post([ref, confirmed, unconfirmed] {
      if (auto* self = ref.get()) self->deps_.overlay.setTexts(confirmed, unconfirmed);
    });
  };
  deps_.speech.startRecordingInternal(
      std::nullopt, view, deps_.speech.selectedDeviceID,
      [ref = weak_.weakRef(), task](tl::expected<void, WhisperKitServiceError> outcome) {
        if (auto* self = ref.get()) {
          if (outcome) {
            task->recordingId = self->deps_.speech.recordingId();
          } else {
            self->appLog("startRecording failed: " + outcome.error().errorDescription());
            self->deps_.speech.onStreamingUpdate = nullptr;
          }
        }
        task->finish();
      });
}

void VoiceHotkeyGlue::onRecordingStop() {
  if (holdIgnored_) {
    holdIgnored_ = false;
    appLog("Hold key released \xE2\x80\x94 the other recording goes on");
    return;
  }
  bool isFocused = focused();
  auto view = currentWebView();
  appLog(std::string("Recording stop \xE2\x80\x94 focused=") + yesNo(isFocused) +
         " webView=" + yesNo(view != nullptr));
  deps_.loop.post(weak_.bind([](VoiceHotkeyGlue& self) { self.deps_.overlay.hide(); }));
  auto task = std::move(voiceHotkeyStartTask_);
  voiceHotkeyStartTask_.reset();
  if (task) task->cancelled = true;
  if (!view) return;
  deps_.loop.post(weak_.bind([task, isFocused, view](VoiceHotkeyGlue& self) {
    auto stop = [ref = self.weak_.weakRef(), task, isFocused, view] {
      if (auto* self = ref.get()) self->finishStop(task, isFocused, view);
    };
    if (task)
      task->whenFinished(stop);
    else
      stop();
  }));
}

void VoiceHotkeyGlue::finishStop(const std::shared_ptr<StartTask>& task, bool isFocused,
                                 std::shared_ptr<BridgeWebView> view) {
  // Only the recording this hold started is stopped. Any other (the page may have started
  // one while the model loaded, or stopped this one and started its own) belongs to its
  // starter, and so does its transcript.
  std::uint64_t own = task ? task->recordingId : 0;
  if (own == 0 || deps_.speech.recordingId() != own) {
    if (deps_.speech.isRecording())
      appLog("Hold key released \xE2\x80\x94 the running recording is not dictation's");
    deps_.speech.onStreamingUpdate = nullptr;
    evaluate(deps_.loop, view, "window.__voiceHotkeyStateChange?.('idle');");
    return;
  }
  deps_.speech.stopRecording(
      std::nullopt, [ref = weak_.weakRef(), isFocused,
                     view](tl::expected<Transcript, WhisperKitServiceError> outcome) {
        VoiceHotkeyGlue* self = ref.get();
        if (!self) return;
        MainLoop& loop = self->deps_.loop;
        self->deps_.speech.onStreamingUpdate = nullptr;
        if (!outcome) {
          self->appLog("stopRecording failed: " + outcome.error().errorDescription());
        } else if (!outcome->text.empty()) {
          if (isFocused) {
            evaluate(loop, view,
                     "window.__voiceHotkeyTranscription?.('" + escapeForJS(outcome->text) + "', " +
                         formatShortestDouble(outcome->confidence) + ");");
          } else {
            loop.post([ref, text = outcome->text] {
              if (auto* self = ref.get()) self->deps_.injector.typeText(text);
            });
          }
        }
        evaluate(loop, view, "window.__voiceHotkeyStateChange?.('idle');");
      });
}

}  // namespace quibex
