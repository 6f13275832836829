#include <gtest/gtest.h>

#include "panel/sim/recording_bridge_web_view.h"
#include "platform/sim/sim_voice_desktop.h"
#include "voice/hold_key_source.h"
#include "voice/voice_hotkey_glue.h"
#include "voice/voice_hotkey_service.h"
#include "voice_fakes.h"

namespace quibex {
namespace {

using testing::resultOf;
using testing::ServiceRig;
using namespace std::chrono_literals;

constexpr std::uint32_t kRightControl = 105;
constexpr std::uint32_t kLeftControl = 37;

struct HotkeyRig {
  HotkeyRig() {
    hotkey.onStateChange = [this](VoiceHotkeyService::State s) {
      events.push_back(std::string("state ") + toString(s));
    };
    hotkey.onRecordingStart = [this] { events.push_back("start"); };
    hotkey.onRecordingStop = [this] { events.push_back("stop"); };
    hotkey.onTapDisabled = [this] { events.push_back("tap disabled"); };
  }
  bool appLogged(const std::string& line) const {
    return std::find(logger.appLines.begin(), logger.appLines.end(), line) != logger.appLines.end();
  }

  VirtualMainLoop loop;
  RecordingLogger logger;
  SimKeyWatch watch;
  bool verified = false;
  VoiceHotkeyService hotkey{
      loop, logger, watch,
      InputMonitoringBookkeeping{[this] { return verified; }, [this] { verified = true; }}};
  std::vector<std::string> events;
};

// Where no desktop-wide key watch exists (Wayland), the hold key is what a command reports:
// the same state machine runs, nothing is reported while hold-to-talk is off, and a
// reported key proves nothing about input monitoring. With a desktop watch (X11) both the
// watch and the reports drive it.
TEST(HoldKeySource, ReportsFromOutsideDriveTheSameStateMachine) {
  for (bool withDesktopWatch : {false, true}) {
    SCOPED_TRACE(withDesktopWatch ? "with the desktop's watch" : "reports only");
    VirtualMainLoop loop;
    RecordingLogger logger;
    SimKeyWatch desktop;
    HoldKeySource source(withDesktopWatch ? &desktop : nullptr);
    bool verified = false;
    VoiceHotkeyService hotkey{
        loop, logger, source,
        InputMonitoringBookkeeping{[&] { return verified; }, [&] { verified = true; }}};
    std::vector<std::string> events;
    hotkey.onRecordingStart = [&] { events.push_back("start"); };
    hotkey.onRecordingStop = [&] { events.push_back("stop"); };

    EXPECT_FALSE(source.report(true)) << "not listening before start";
    hotkey.start();
    ASSERT_TRUE(hotkey.isEnabled());
    EXPECT_TRUE(source.report(true));
    loop.advance(300ms);
    EXPECT_TRUE(source.report(false));
    loop.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(verified);
    hotkey.stop();
    EXPECT_FALSE(source.report(true)) << "not listening once stopped";
    loop.advance(1s);
    EXPECT_EQ(events.size(), 2u);
  }
}

// One step of a scenario: a key event, time passing, or stop().
struct Step {
  enum Kind { down, up, otherDown, wait, stopService, loseWatch } kind;
  std::chrono::milliseconds ms{0};
};

TEST(VoiceHotkeyService, StateMachine) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
    VoiceHotkeyService::State finalState;
  };
  using S = Step;
  const Case cases[] = {
      {"a tap shorter than the threshold records nothing",
       {{S::down}, {S::wait, 299ms}, {S::up}, {S::wait, 1000ms}},
       {"state holding", "state idle"},
       VoiceHotkeyService::State::idle},
      {"holding for the threshold records until release",
       {{S::down}, {S::wait, 300ms}, {S::wait, 2000ms}, {S::up}},
       {"state holding", "state recording", "start", "stop", "state idle"},
       VoiceHotkeyService::State::idle},
      {"presses while holding or recording are ignored",
       {{S::down}, {S::wait, 200ms}, {S::down}, {S::wait, 100ms}, {S::down}, {S::up}},
       {"state holding", "state recording", "start", "stop", "state idle"},
       VoiceHotkeyService::State::idle},
      {"a release without a press is ignored",
       {{S::up}, {S::wait, 500ms}},
       {},
       VoiceHotkeyService::State::idle},
      {"another key never triggers anything",
       {{S::otherDown}, {S::wait, 1000ms}},
       {},
       VoiceHotkeyService::State::idle},
      {"stop while recording ends the recording",
       {{S::down}, {S::wait, 300ms}, {S::stopService}, {S::up}, {S::wait, 500ms}},
       {"state holding", "state recording", "start", "stop", "state idle"},
       VoiceHotkeyService::State::idle},
      {"stop while holding records nothing",
       {{S::down}, {S::stopService}, {S::wait, 500ms}},
       {"state holding"},
       VoiceHotkeyService::State::idle},
      {"losing the watch while recording stops it, then reports",
       {{S::down}, {S::wait, 300ms}, {S::loseWatch}},
       {"state holding", "state recording", "start", "stop", "state idle", "tap disabled"},
       VoiceHotkeyService::State::idle},
      {"still holding at 299 ms",
       {{S::down}, {S::wait, 299ms}},
       {"state holding"},
       VoiceHotkeyService::State::holding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeyRig rig;
    rig.hotkey.start();
    ASSERT_TRUE(rig.hotkey.isEnabled());
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::down:
          rig.watch.key(kRightControl, true);
          break;
        case Step::up:
          rig.watch.key(kRightControl, false);
          break;
        case Step::otherDown:
          rig.watch.key(kLeftControl, true);
          break;
        case Step::wait:
          break;
        case Step::stopService:
          rig.hotkey.stop();
          break;
        case Step::loseWatch:
          rig.watch.lose("the connection to the X server ended");
          break;
      }
      rig.loop.runUntilIdle();
      rig.loop.advance(s.ms);
    }
    EXPECT_EQ(rig.events, c.expected);
    EXPECT_EQ(rig.hotkey.state(), c.finalState);
  }
}

TEST(VoiceHotkeyService, TheFirstEventVerifiesInputMonitoringOnce) {
  HotkeyRig rig;
  rig.hotkey.start();
  rig.watch.key(kLeftControl, true, 16);
  rig.watch.key(kLeftControl, false);
  rig.watch.key(kRightControl, true);
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.verified);
  int verifications = 0;
  for (const auto& line : rig.logger.appLines)
    verifications += line.find("VERIFIED") != std::string::npos;
  EXPECT_EQ(verifications, 1);
  EXPECT_TRUE(
      rig.appLogged("[VoiceHotkeyService] Input Monitoring VERIFIED \xE2\x80\x94 first event "
                    "received (keyCode=37 "
                    "flags=16)"));
  EXPECT_TRUE(rig.appLogged("[VoiceHotkeyService] Right Control DOWN"));

  HotkeyRig already;
  already.verified = true;
  already.hotkey.start();
  already.watch.key(kRightControl, true);
  for (const auto& line : already.logger.appLines)
    EXPECT_EQ(line.find("VERIFIED"), std::string::npos);
}

TEST(VoiceHotkeyService, StartAndStopBookkeeping) {
  HotkeyRig refused;
  refused.watch.startError = "the X server has no XInput extension";
  refused.hotkey.start();
  EXPECT_FALSE(refused.hotkey.isEnabled());
  EXPECT_TRUE(refused.appLogged(
      "[VoiceHotkeyService] FAILED to create event tap \xE2\x80\x94 Input Monitoring permission "
      "required (the X server has no XInput extension)"));

  VirtualMainLoop loop;
  RecordingLogger logger;
  SimKeyWatch watch;
  VoiceHotkeyService unknownKey(loop, logger, watch, {}, "NoSuchKey");
  unknownKey.start();
  EXPECT_FALSE(unknownKey.isEnabled());
  EXPECT_EQ(watch.startCount, 0);

  HotkeyRig rig;
  rig.hotkey.start();
  rig.hotkey.start();
  EXPECT_EQ(rig.watch.startCount, 1);
  EXPECT_TRUE(rig.appLogged("[VoiceHotkeyService] start() called but already enabled"));
  EXPECT_TRUE(rig.appLogged(
      "[VoiceHotkeyService] Event tap installed on main run loop \xE2\x80\x94 listening for Right "
      "Control"));
  rig.hotkey.stop();
  EXPECT_FALSE(rig.watch.watching());
  EXPECT_TRUE(rig.appLogged("[VoiceHotkeyService] Event tap removed"));
  rig.hotkey.start();
  EXPECT_TRUE(rig.hotkey.isEnabled()) << "start works again after stop";
}

// ---- the glue between hotkey, speech, overlays, injector and page ----

struct GlueRig : ServiceRig {
  GlueRig(bool focused, bool canPaste, bool withWebView = true) : isFocused(focused) {
    keystroke.isAvailable = canPaste;
    keystroke.clipboard = &clipboard;
    if (withWebView) view = std::make_shared<RecordingBridgeWebView>();
    glue = std::make_unique<VoiceHotkeyGlue>(VoiceHotkeyGlueDeps{
        loop, logger, *service, hotkey, injector, streaming, [this] { return isFocused; },
        [this] { return std::shared_ptr<BridgeWebView>(view); }, "en-us"});
  }

  void holdFor(std::chrono::milliseconds held, double speechSeconds = 0.5) {
    keys.key(kRightControl, true);
    loop.runUntilIdle();
    loop.advance(300ms);
    capture.feedTone(speechSeconds, 0.3f);
    loop.advance(held - 300ms);
    keys.key(kRightControl, false);
    loop.runUntilIdle();
  }
  bool appLogged(const std::string& line) const {
    return std::find(logger.appLines.begin(), logger.appLines.end(), line) != logger.appLines.end();
  }
  std::vector<std::string> pageScripts() const {
    return view ? view->scripts : std::vector<std::string>{};
  }

  bool isFocused;
  SimKeyWatch keys;
  SimClipboard clipboard;
  SimPasteKeystroke keystroke;
  SimOverlayToolkit overlays;
  StreamingOverlayWindow streaming{loop, overlays};
  CopiedOverlayWindow copied{loop, overlays};
  TextInjector injector{loop, logger, clipboard, keystroke, copied};
  VoiceHotkeyService hotkey{loop, logger, keys, {}};
  std::shared_ptr<RecordingBridgeWebView> view;
  std::unique_ptr<VoiceHotkeyGlue> glue;
};

const StreamingOverlayContent* streamingContent(const SimOverlayToolkit::Panel& p) {
  return std::get_if<StreamingOverlayContent>(&p.content);
}

TEST(VoiceHotkeyGlue, SetupStartsTheKeyAndPreloadsTheDefaultModel) {
  GlueRig rig(false, true);
  rig.glue->setupVoiceHotkey();
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.hotkey.isEnabled());
  ASSERT_EQ(rig.downloader.requests.size(), 1u);
  EXPECT_EQ(rig.downloader.requests[0].variant, "en-us");
  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  rig.engines.finish(0);
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.appLogged("[VoiceHotkey] Pre-loading default model en-us..."));
  EXPECT_TRUE(rig.appLogged("[VoiceHotkey] Default model en-us loaded successfully"));

  GlueRig loaded(false, true);
  loaded.loadModel("custom");
  loaded.glue->setupVoiceHotkey();
  loaded.loop.runUntilIdle();
  EXPECT_EQ(loaded.downloader.requests.size(), 1u);
  EXPECT_TRUE(loaded.appLogged("[VoiceHotkey] Model already loaded: custom"));

  loaded.keys.lose("the connection to the X server ended");
  loaded.loop.runUntilIdle();
  EXPECT_FALSE(loaded.hotkey.isEnabled());
  EXPECT_EQ(loaded.logger.systemLines.back(),
            "[SidepanelWindow] Voice hotkey event tap was disabled by system \xE2\x80\x94 Input "
            "Monitoring permission may have been revoked");
}

TEST(VoiceHotkeyGlue, WhenQuibexIsFocusedTheTranscriptGoesToThePage) {
  GlueRig rig(true, true);
  auto engine = rig.loadModel();
  rig.glue->setupVoiceHotkey();
  engine->responder = [](const SimSpeechEngine::Request& r) {
    return r.options.clipTimestamps.empty() ? resultOf({{"it's done", 0, 1}}) : resultOf({});
  };
  rig.holdFor(1500ms);
  rig.loop.advance(1s);
  EXPECT_EQ(rig.pageScripts(), (std::vector<std::string>{
                                   "window.__voiceHotkeyStateChange?.('recording');",
                                   "window.__voiceHotkeyTranscription?.('it\\'s done', 1.0);",
                                   "window.__voiceHotkeyStateChange?.('idle');",
                               }));
  EXPECT_TRUE(rig.clipboard.history.empty());
  EXPECT_TRUE(rig.keystroke.sentWhileClipboardHeld.empty());
  ASSERT_EQ(rig.overlays.panels.size(), 1u);
  EXPECT_FALSE(streamingContent(*rig.overlays.panels[0])->hintTitle.size()) << "no clipboard hint";
  EXPECT_TRUE(rig.overlays.panels[0]->destroyed) << "hidden after the release";
  EXPECT_FALSE(rig.service->getStatus().isRecording);
  EXPECT_FALSE(rig.service->onStreamingUpdate);
}

TEST(VoiceHotkeyGlue, OverAnotherApplicationTheTranscriptIsPastedOrCopied) {
  struct Case {
    const char* name;
    bool canPaste;
    bool expectHint;
  };
  for (const Case& c : {Case{"can paste", true, false}, Case{"cannot paste", false, true}}) {
    SCOPED_TRACE(c.name);
    GlueRig rig(false, c.canPaste);
    rig.clipboard.contents = {ClipboardItem{"image/png", "image/png", 8, "\x89PNG"}};
    auto engine = rig.loadModel();
    rig.glue->setupVoiceHotkey();
    engine->responder = [](const SimSpeechEngine::Request& r) {
      return r.options.clipTimestamps.empty() ? resultOf({{"hello world", 0, 1}})
                                              : resultOf({{"hello", 0, 0.5f}});
    };
    rig.keys.key(kRightControl, true);
    rig.loop.runUntilIdle();
    rig.loop.advance(300ms);
    rig.capture.feedTone(1.5, 0.3f);
    rig.loop.advance(200ms);
    ASSERT_TRUE(rig.overlays.visible());
    const auto* content = streamingContent(*rig.overlays.visible());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->unconfirmedText, "hello") << "live text reaches the overlay";
    EXPECT_EQ(!content->hintTitle.empty(), c.expectHint);
    rig.keys.key(kRightControl, false);
    rig.loop.runUntilIdle();
    rig.loop.advance(400ms);

    // Live text goes to the page too; the state goes there even when it does not get the text.
    EXPECT_EQ(rig.pageScripts(),
              (std::vector<std::string>{"window.__whisperKitStreamingUpdate?.('', 'hello');",
                                        "window.__voiceHotkeyStateChange?.('idle');"}));
    if (c.canPaste) {
      EXPECT_EQ(rig.keystroke.sentWhileClipboardHeld, std::vector<std::string>{"hello world"});
      EXPECT_EQ(rig.clipboard.contents,
                (ClipboardContents{{"image/png", "image/png", 8, "\x89PNG"}}));
    } else {
      EXPECT_EQ(rig.clipboard.text(), "hello world");
      EXPECT_TRUE(rig.copied.hasPanel());
    }
  }
}

TEST(VoiceHotkeyGlue, ReleasingDuringTheFirstModelLoadCancelsTheStart) {
  GlueRig rig(false, true);
  rig.hotkey.start();
  rig.glue->setupVoiceHotkey();  // the default-model pre-load is in flight
  rig.loop.runUntilIdle();
  rig.holdFor(500ms);
  ASSERT_EQ(rig.downloader.requests.size(), 1u) << "the start task attached to the running load";
  EXPECT_TRUE(rig.pageScripts().empty()) << "the stop path waits for the start task";

  rig.downloader.finish(0);
  rig.loop.runUntilIdle();
  rig.engines.finish(0);
  rig.loop.runUntilIdle();
  rig.loop.advance(1s);
  EXPECT_TRUE(
      rig.appLogged("[VoiceHotkey] Start cancelled \xE2\x80\x94 key released during model load"));
  EXPECT_TRUE(rig.capture.startedDevices.empty());
  EXPECT_TRUE(rig.keystroke.sentWhileClipboardHeld.empty());
  EXPECT_EQ(rig.pageScripts(),
            std::vector<std::string>{"window.__voiceHotkeyStateChange?.('idle');"});
  EXPECT_FALSE(rig.service->getStatus().isRecording);
  EXPECT_EQ(rig.hotkey.state(), VoiceHotkeyService::State::idle);
}

TEST(VoiceHotkeyGlue, AFailedAutoLoadIsLoggedAndNothingIsRecorded) {
  GlueRig rig(false, true);
  rig.hotkey.start();
  rig.glue->setupVoiceHotkey();
  rig.loop.runUntilIdle();
  rig.downloader.finish(0, "no route to the model repository");
  rig.loop.runUntilIdle();
  rig.keys.key(kRightControl, true);
  rig.loop.runUntilIdle();
  rig.loop.advance(300ms);
  ASSERT_EQ(rig.downloader.requests.size(), 2u) << "dictation loads the default model itself";
  rig.downloader.finish(1, "no route to the model repository");
  rig.loop.runUntilIdle();
  EXPECT_TRUE(
      rig.appLogged("[VoiceHotkey] startRecording failed: no route to the model repository"));
  rig.keys.key(kRightControl, false);
  rig.loop.runUntilIdle();
  EXPECT_TRUE(rig.capture.startedDevices.empty());
  EXPECT_EQ(rig.pageScripts(),
            std::vector<std::string>{"window.__voiceHotkeyStateChange?.('idle');"});
}

// The key stops only the recording it started: a recording the page runs (already running
// at the press, or started after the page stopped the key's own) goes on, and its words
// are neither pasted nor handed to the page as dictation.
TEST(VoiceHotkeyGlue, ReleasingTheKeyLeavesThePagesRecordingAlone) {
  struct Case {
    const char* name;
    bool pageRecordsBeforeThePress;
  };
  for (const Case& c : {Case{"the page records before the press", true},
                        Case{"the page takes over during the hold", false}}) {
    SCOPED_TRACE(c.name);
    GlueRig rig(false, true);
    auto engine = rig.loadModel();
    rig.glue->setupVoiceHotkey();
    engine->responder = [](const SimSpeechEngine::Request& r) {
      return r.options.clipTimestamps.empty() ? resultOf({{"the page's words", 0, 1}})
                                              : resultOf({});
    };
    if (c.pageRecordsBeforeThePress) {
      ASSERT_TRUE(rig.startRecording(rig.view));
    }
    std::uint64_t page = rig.service->recordingId();

    rig.keys.key(kRightControl, true);
    rig.loop.runUntilIdle();
    rig.loop.advance(300ms);
    rig.capture.feedTone(1.0, 0.3f);
    if (!c.pageRecordsBeforeThePress) {
      ASSERT_TRUE(rig.service->isRecording()) << "the key's own recording";
      auto taken = rig.stopRecording();
      ASSERT_TRUE(taken && *taken);
      ASSERT_TRUE(rig.startRecording(rig.view));
      page = rig.service->recordingId();
      rig.capture.feedTone(1.0, 0.3f);
    }
    ASSERT_NE(page, 0u);
    rig.loop.advance(500ms);
    rig.keys.key(kRightControl, false);
    rig.loop.runUntilIdle();
    rig.loop.advance(1s);

    EXPECT_TRUE(rig.service->isRecording());
    EXPECT_EQ(rig.service->recordingId(), page) << "the page's recording goes on";
    EXPECT_TRUE(rig.keystroke.sentWhileClipboardHeld.empty()) << "nothing pasted";
    EXPECT_TRUE(rig.clipboard.history.empty());
    for (const auto& script : rig.pageScripts())
      EXPECT_FALSE(script.starts_with("window.__voiceHotkeyTranscription")) << script;
    if (c.pageRecordsBeforeThePress) {
      EXPECT_TRUE(rig.overlays.panels.empty()) << "no dictation overlay over the page's recording";
      EXPECT_TRUE(rig.pageScripts().empty());
    }

    auto stopped = rig.stopRecording();
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ((*stopped)->text, "the page's words") << "the page gets its transcript";
    EXPECT_EQ(rig.hotkey.state(), VoiceHotkeyService::State::idle);
  }
}

TEST(VoiceHotkeyGlue, WithoutTheWebViewOnlyTheOverlayShows) {
  GlueRig rig(false, true, /*withWebView=*/false);
  rig.loadModel();
  rig.glue->setupVoiceHotkey();
  rig.holdFor(1000ms);
  EXPECT_EQ(rig.overlays.panels.size(), 1u);
  EXPECT_TRUE(rig.capture.startedDevices.empty());
  EXPECT_TRUE(rig.clipboard.history.empty());
}

TEST(VoiceHotkeyGlue, RecordsOnTheDeviceChosenThroughThePage) {
  GlueRig rig(false, true);
  rig.loadModel();
  rig.service->selectedDeviceID = 31;
  rig.glue->setupVoiceHotkey();
  rig.holdFor(600ms);
  EXPECT_EQ(rig.capture.startedDevices, (std::vector<std::optional<std::uint32_t>>{31}));
}

}  // namespace
}  // namespace quibex
