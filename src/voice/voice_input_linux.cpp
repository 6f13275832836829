#include "voice/voice_input_linux.h"

#include <vector>

#include "platform/linux/audio/alsa_audio_capture.h"
#include "platform/linux/audio/pocketsphinx_engine.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/gtk/gtk_voice_desktop.h"
#include "platform/linux/wayland/wayland_paste_keystroke.h"
#include "platform/linux/x11/x11_voice_input.h"
#include "voice/hold_key_source.h"
#include "voice/model_downloader.h"
#include "voice/overlays.h"
#include "voice/text_injector.h"
#include "voice/voice_hotkey_glue.h"
#include "voice/voice_hotkey_service.h"
#include "voice/whisper_kit_service.h"
#include "voice/whisper_stt_channel.h"

namespace quibex {

namespace {

// The first of several ways into the focused field that takes the text. The ways must
// outlive it.
class FirstTextInsertion final : public FocusedTextInsertion {
 public:
  explicit FirstTextInsertion(std::vector<FocusedTextInsertion*> ways) : ways_(std::move(ways)) {}
  void insert(const std::string& text, Done done) override { tryFrom(0, text, std::move(done)); }

 private:
  void tryFrom(std::size_t i, const std::string& text, Done done) {
    if (i >= ways_.size()) return done(std::nullopt);
    ways_[i]->insert(
        text, [this, i, text, done = std::move(done)](std::optional<std::string> way) mutable {
          if (way) return done(std::move(way));
          tryFrom(i + 1, text, std::move(done));
        });
  }
  std::vector<FocusedTextInsertion*> ways_;
};

PocketSphinxOptions engineOptions(const VoiceSettings& settings) {
  PocketSphinxOptions o;
  if (settings.grammarFile) o.grammarFile = *settings.grammarFile;
  return o;
}
}  // namespace

struct LinuxVoiceInput::Parts {
  Parts(MainLoop& loop, Logger& logger, UserDefaults& defaults, const XdgPaths& xdg,
        VoiceSettings s)
      : loop(loop),
        logger(logger),
        settings(std::move(s)),
        downloader(loop, http, settings.modelRepository),
        engines(loop, engineOptions(settings)),
        speech(WhisperKitServiceDeps{
            loop, logger, downloader, engines, capture, defaults, ModelCacheLayout::forXdg(xdg),
            std::filesystem::temp_directory_path(), settings.defaultVariant}),
        channel(std::make_shared<WhisperSTTChannel>(loop, logger, speech, capture)) {}

  MainLoop& loop;
  Logger& logger;
  VoiceSettings settings;
  CurlHttpClient http;
  RepositoryModelDownloader downloader;
  PocketSphinxEngineFactory engines;
  AlsaAudioCapture capture;
  WhisperKitService speech;
  std::shared_ptr<WhisperSTTChannel> channel;

  std::function<bool()> isFocused;
  std::function<std::shared_ptr<BridgeWebView>()> webView;
  bool ownInputMonitoringVerified = false;
  std::function<bool()> isVerified;
  std::function<void()> markVerified;

  // The desktop pieces, when there is a display.
  std::unique_ptr<XInputKeyWatch> keyWatch;
  std::unique_ptr<HoldKeySource> holdKey;
  std::unique_ptr<PasteKeystroke> keystroke;
  std::unique_ptr<FocusedTextInsertion> accessibleInsertion;
  std::unique_ptr<FocusedTextInsertion> typing;
  std::unique_ptr<FocusedTextInsertion> insertion;
  std::unique_ptr<GtkOverlayToolkit> overlays;
  std::unique_ptr<StreamingOverlayWindow> streamingOverlay;
  std::unique_ptr<CopiedOverlayWindow> copiedOverlay;
  std::unique_ptr<TextInjector> injector;
  std::unique_ptr<VoiceHotkeyService> hotkey;
  std::unique_ptr<VoiceHotkeyGlue> glue;
  TimerHandle prewarm;
  bool launched = false;
  bool hotkeySetUp = false;

  // Hold-to-talk needs the panel's page (dictation reports its state there), so it starts
  // once both the launch and the panel's web view are there.
  void setUpHotkeyWhenReady() {
    if (!glue || hotkeySetUp || !launched || !webView) return;
    hotkeySetUp = true;
    glue->setupVoiceHotkey();
  }
};

LinuxVoiceInput::LinuxVoiceInput(MainLoop& loop, Logger& logger, UserDefaults& defaults,
                                 const XdgPaths& xdg, VoiceSettings settings, Clipboard* clipboard,
                                 bool wayland)
    : parts_(std::make_unique<Parts>(loop, logger, defaults, xdg, std::move(settings))) {
  Parts& p = *parts_;
  if (!clipboard) return;
  if (!ensureGtkDisplay()) {
    logger.system("[VoiceHotkey] No display: hold-to-talk is off");
    return;
  }
  OverlayTexts texts;
  texts.pasteShortcut = p.settings.pasteShortcutLabel();
  if (wayland) {
    // No program sees the keys of another on Wayland, and XTest would type into XWayland
    // windows only.
    p.holdKey = std::make_unique<HoldKeySource>(nullptr);
    p.keystroke = std::make_unique<WaylandPasteKeystroke>(p.settings.pasteWithShift);
    p.accessibleInsertion = std::make_unique<AtspiTextInsertion>(
        std::make_shared<AtspiBus>(std::string()),
        [&loop](std::function<void()> task) { loop.post(std::move(task)); });
    p.typing = std::make_unique<WaylandVirtualKeyboardTyping>();
    p.insertion = std::make_unique<FirstTextInsertion>(
        std::vector<FocusedTextInsertion*>{p.accessibleInsertion.get(), p.typing.get()});
  } else {
    p.keyWatch = std::make_unique<XInputKeyWatch>();
    p.holdKey = std::make_unique<HoldKeySource>(p.keyWatch.get());
    p.keystroke = std::make_unique<XTestPasteKeystroke>(p.settings.pasteWithShift);
  }
  p.overlays = std::make_unique<GtkOverlayToolkit>();
  p.streamingOverlay = std::make_unique<StreamingOverlayWindow>(loop, *p.overlays, texts);
  p.copiedOverlay = std::make_unique<CopiedOverlayWindow>(loop, *p.overlays, texts);
  p.injector = std::make_unique<TextInjector>(loop, logger, *clipboard, *p.keystroke,
                                              *p.copiedOverlay, p.insertion.get());
  Parts* raw = parts_.get();
  p.hotkey = std::make_unique<VoiceHotkeyService>(
      loop, logger, *p.holdKey,
      InputMonitoringBookkeeping{
          [raw] { return raw->isVerified ? raw->isVerified() : raw->ownInputMonitoringVerified; },
          [raw] {
            if (raw->markVerified)
              raw->markVerified();
            else
              raw->ownInputMonitoringVerified = true;
          }},
      p.settings.holdKey);
  p.glue = std::make_unique<VoiceHotkeyGlue>(VoiceHotkeyGlueDeps{
      loop, logger, p.speech, *p.hotkey, *p.injector, *p.streamingOverlay,
      [raw] { return raw->isFocused && raw->isFocused(); },
      [raw] { return raw->webView ? raw->webView() : nullptr; }, p.settings.defaultVariant});
}

LinuxVoiceInput::~LinuxVoiceInput() {
  parts_->prewarm.cancel();
  teardown();
}

WhisperKitService& LinuxVoiceInput::speech() { return parts_->speech; }
std::shared_ptr<WhisperSTTChannel> LinuxVoiceInput::whisperSTT() { return parts_->channel; }
VoiceHotkeyService* LinuxVoiceInput::hotkey() { return parts_->hotkey.get(); }

void LinuxVoiceInput::setHostFocusQuery(std::function<bool()> isFocused) {
  parts_->isFocused = std::move(isFocused);
}
void LinuxVoiceInput::setWebViewProvider(std::function<std::shared_ptr<BridgeWebView>()> webView) {
  parts_->webView = std::move(webView);
  parts_->setUpHotkeyWhenReady();
}
void LinuxVoiceInput::setInputMonitoringFlag(std::function<bool()> isVerified,
                                             std::function<void()> markVerified) {
  parts_->isVerified = std::move(isVerified);
  parts_->markVerified = std::move(markVerified);
}

void LinuxVoiceInput::applicationDidFinishLaunching() {
  Parts& p = *parts_;
  p.launched = true;
  if (p.glue && !p.webView)
    p.logger.system("[VoiceHotkey] Hold-to-talk waits for the side panel's page");
  p.setUpHotkeyWhenReady();
  p.prewarm = p.loop.postDelayed(std::chrono::seconds(4), [raw = parts_.get()] {
    raw->speech.prewarmLastUsedModelIfCached();
  });
}

bool LinuxVoiceInput::reportHoldKey(bool pressed) {
  return parts_->holdKey && parts_->holdKey->report(pressed);
}

void LinuxVoiceInput::systemWillSleep() { parts_->speech.systemWillSleep(); }

void LinuxVoiceInput::teardown() {
  if (parts_->glue) parts_->glue->teardown();
}

}  // namespace quibex
