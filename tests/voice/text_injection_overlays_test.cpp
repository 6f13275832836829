#include <gtest/gtest.h>

#include <algorithm>

#include "base/virtual_main_loop.h"
#include "platform/sim/sim_voice_desktop.h"
#include "voice/overlays.h"
#include "voice/text_injector.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;

struct InjectorRig {
  InjectorRig() { keystroke.clipboard = &clipboard; }
  VirtualMainLoop loop;
  RecordingLogger logger;
  SimClipboard clipboard;
  SimPasteKeystroke keystroke;
  SimOverlayToolkit overlays;
  CopiedOverlayWindow copied{loop, overlays};
  TextInjector injector{loop, logger, clipboard, keystroke, copied};
};

const ClipboardContents kImageWithItsFile = {
    {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
    {"text/uri-list", "text/uri-list", 8, "file:///home/u/shot.png\r\n"},
    {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8,
     "copy\nfile:///home/u/shot.png"},
};

TEST(TextInjector, PastesThenRestoresEveryRepresentation300MsLater) {
  InjectorRig rig;
  rig.clipboard.contents = kImageWithItsFile;
  rig.injector.typeText("dictated text");
  rig.loop.runUntilIdle();
  EXPECT_EQ(rig.clipboard.text(), "dictated text");
  rig.loop.advance(49ms);
  EXPECT_TRUE(rig.keystroke.sentWhileClipboardHeld.empty()) << "the paste waits 50 ms";
  rig.loop.advance(1ms);
  EXPECT_EQ(rig.keystroke.sentWhileClipboardHeld, std::vector<std::string>{"dictated text"});
  rig.loop.advance(299ms);
  EXPECT_EQ(rig.clipboard.text(), "dictated text") << "not restored before 0.3 s";
  rig.loop.advance(1ms);
  EXPECT_EQ(rig.clipboard.contents, kImageWithItsFile);
  EXPECT_FALSE(rig.copied.hasPanel());
}

// A way into the focused field that answers on the loop later, as the accessibility bus
// does from its own thread.
struct LaterInsertion final : FocusedTextInsertion {
  explicit LaterInsertion(MainLoop& loop) : loop(loop) {}
  void insert(const std::string& text, Done done) override {
    asked.push_back(text);
    loop.postDelayed(20ms, [this, done = std::move(done)] { done(way); });
  }
  MainLoop& loop;
  std::optional<std::string> way;
  std::vector<std::string> asked;
};

TEST(TextInjector, TextGoesStraightIntoTheFieldWhereItCanElsePastedOrCopied) {
  struct Row {
    const char* name;
    std::optional<std::string> way;  // how the field took it; nullopt: it did not
    bool canPaste;
    const char* clipboardAfter;  // 1 s later
    const char* logged;
  } rows[] = {
      {"inserted", "accessibility", true, "before",
       "[TextInjector] Text inserted into the focused field (accessibility)"},
      {"typed", "virtual keyboard", false, "before",
       "[TextInjector] Text inserted into the focused field (virtual keyboard)"},
      // Not taken: the paste runs as without insertion, and the clipboard comes back.
      {"pasted", std::nullopt, true, "before", nullptr},
      {"copied", std::nullopt, false, "dictated",
       "[TextInjector] Text copied to clipboard (no auto-paste permission)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualMainLoop loop;
    RecordingLogger logger;
    SimClipboard clipboard;
    SimPasteKeystroke keystroke;
    keystroke.clipboard = &clipboard;
    keystroke.isAvailable = row.canPaste;
    SimOverlayToolkit overlays;
    CopiedOverlayWindow copied{loop, overlays};
    LaterInsertion insertion(loop);
    insertion.way = row.way;
    clipboard.setText("before");
    TextInjector injector{loop, logger, clipboard, keystroke, copied, &insertion};
    injector.typeText("dictated");
    EXPECT_EQ(clipboard.text(), "before") << "nothing changes before the field answers";
    loop.advance(1s);
    EXPECT_EQ(insertion.asked, std::vector<std::string>{"dictated"});
    EXPECT_EQ(clipboard.text(), row.clipboardAfter);
    bool pasted = !keystroke.sentWhileClipboardHeld.empty();
    EXPECT_EQ(pasted, !row.way && row.canPaste);
    EXPECT_EQ(copied.hasPanel(), !row.way && !row.canPaste);
    if (row.logged) {
      EXPECT_NE(std::find(logger.systemLines.begin(), logger.systemLines.end(), row.logged),
                logger.systemLines.end());
    }
  }
}

TEST(TextInjector, AnAnswerAfterTheInjectorIsGoneDoesNothing) {
  VirtualMainLoop loop;
  RecordingLogger logger;
  SimClipboard clipboard;
  SimPasteKeystroke keystroke;
  keystroke.clipboard = &clipboard;
  SimOverlayToolkit overlays;
  CopiedOverlayWindow copied{loop, overlays};
  LaterInsertion insertion(loop);
  {
    TextInjector injector{loop, logger, clipboard, keystroke, copied, &insertion};
    injector.typeText("dictated");
  }
  loop.advance(1s);
  EXPECT_TRUE(keystroke.sentWhileClipboardHeld.empty());
  EXPECT_TRUE(clipboard.text().empty());
}

TEST(TextInjector, WaitsForTheSavedClipboardBeforeReplacingIt) {
  InjectorRig rig;
  rig.clipboard.contents = kImageWithItsFile;
  rig.clipboard.holdReads = true;
  rig.injector.typeText("later");
  rig.loop.advance(500ms);
  EXPECT_EQ(rig.clipboard.contents, kImageWithItsFile);
  EXPECT_TRUE(rig.keystroke.sentWhileClipboardHeld.empty());
  rig.clipboard.answerReads();
  rig.loop.advance(350ms);
  EXPECT_EQ(rig.keystroke.sentWhileClipboardHeld, std::vector<std::string>{"later"});
  EXPECT_EQ(rig.clipboard.contents, kImageWithItsFile);
}

TEST(TextInjector, AnEmptyClipboardKeepsTheTranscript) {
  InjectorRig rig;
  rig.injector.typeText("kept");
  rig.loop.advance(2s);
  EXPECT_EQ(rig.clipboard.text(), "kept");
  EXPECT_EQ(rig.keystroke.sentWhileClipboardHeld.size(), 1u);
}

TEST(TextInjector, AFailedKeystrokeLeavesTheTextForAManualPaste) {
  struct Case {
    PasteKeystroke::Result result;
    const char* log;
  };
  for (const Case& c : {Case{PasteKeystroke::Result::sourceUnavailable,
                             "[TextInjector] Failed to create event source"},
                        Case{PasteKeystroke::Result::keysUnavailable,
                             "[TextInjector] Failed to create key events"}}) {
    SCOPED_TRACE(c.log);
    InjectorRig rig;
    rig.clipboard.contents = kImageWithItsFile;
    rig.keystroke.result = c.result;
    rig.injector.typeText("manual");
    rig.loop.advance(2s);
    EXPECT_EQ(rig.clipboard.text(), "manual");
    EXPECT_EQ(rig.logger.systemLines, std::vector<std::string>{c.log});
  }
}

TEST(TextInjector, WithoutAutomaticPasteItCopiesAndShowsTheNoticeFor2Point5Seconds) {
  InjectorRig rig;
  rig.keystroke.isAvailable = false;
  rig.clipboard.contents = kImageWithItsFile;
  rig.injector.typeText("copied text");
  EXPECT_EQ(rig.clipboard.text(), "copied text");
  EXPECT_EQ(rig.clipboard.readCount, 0) << "nothing is saved, so nothing is restored";
  EXPECT_EQ(rig.logger.systemLines,
            std::vector<std::string>{
                "[TextInjector] Text copied to clipboard (no auto-paste permission)"});
  ASSERT_EQ(rig.overlays.panels.size(), 1u);
  const auto& panel = *rig.overlays.panels[0];
  EXPECT_EQ(std::get<CopiedOverlayContent>(panel.content),
            (CopiedOverlayContent{"Copied!", "Press Ctrl+V to paste"}));

  rig.loop.advance(2000ms);
  rig.injector.typeText("second");  // extends the notice
  rig.loop.advance(2499ms);
  EXPECT_FALSE(panel.out);
  rig.loop.advance(1ms + kOverlayFadeDuration);
  rig.loop.runUntilIdle();
  EXPECT_TRUE(panel.out);
  EXPECT_EQ(rig.overlays.panels.size(), 1u) << "the same notice was kept, not a second one";
  rig.loop.advance(10s);
  EXPECT_EQ(rig.clipboard.text(), "second");
}

TEST(Overlays, StreamingOverlayGeometryForScreensOfDifferentShapes) {
  struct Case {
    OverlayRect visible;
    OverlayRect expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {740, 420, 440, 600}},
      {{0, 24, 1920, 1056}, {740, 432, 440, 600}},     // a top panel shifts the middle down
      {{1920, 0, 1280, 1024}, {2340, 392, 440, 600}},  // a second monitor to the right
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamingOverlayWindow::frameFor(c.visible), c.expected);
  }
  EXPECT_EQ(CopiedOverlayWindow::frameFor({0, 24, 1920, 1056}), (OverlayRect{850, 492, 220, 120}));
}

TEST(Overlays, StreamingOverlayShowsListeningUntilTextAndTheHintOnlyInClipboardMode) {
  VirtualMainLoop loop;
  SimOverlayToolkit toolkit;
  StreamingOverlayWindow overlay(loop, toolkit, OverlayTexts{"Ctrl+Shift+V", "No XTEST"});
  overlay.show(true);
  ASSERT_EQ(toolkit.panels.size(), 1u);
  const auto& panel = *toolkit.panels[0];
  EXPECT_EQ(panel.frame, StreamingOverlayWindow::frameFor(*toolkit.screen));
  EXPECT_TRUE(panel.front);
  EXPECT_EQ(std::get<StreamingOverlayContent>(panel.content),
            (StreamingOverlayContent{"", "", "Listening...",
                                     "Ctrl+Shift+V to paste after recording", "No XTEST"}));
  overlay.setTexts("Hello", "wor");
  EXPECT_EQ(std::get<StreamingOverlayContent>(panel.content),
            (StreamingOverlayContent{"Hello", "wor", "", "Ctrl+Shift+V to paste after recording",
                                     "No XTEST"}));
  overlay.show(false);  // a second show changes nothing
  EXPECT_EQ(toolkit.panels.size(), 1u);
  EXPECT_EQ(overlay.textModel().confirmedText, "Hello");
  EXPECT_TRUE(overlay.textModel().isClipboardMode);

  SimOverlayToolkit toolkit2;
  StreamingOverlayWindow plain(loop, toolkit2);
  plain.show(false);
  EXPECT_EQ(std::get<StreamingOverlayContent>(toolkit2.panels[0]->content),
            (StreamingOverlayContent{"", "", "Listening...", "", ""}));
}

TEST(Overlays, StreamingOverlayFadesInAndOutOver150Ms) {
  VirtualMainLoop loop;
  SimOverlayToolkit toolkit;
  StreamingOverlayWindow overlay(loop, toolkit);
  overlay.show(false);
  const auto& panel = *toolkit.panels[0];
  EXPECT_EQ(panel.alphas.front(), 0.0);
  loop.advance(149ms);
  EXPECT_LT(panel.alphas.back(), 1.0);
  loop.advance(1ms);
  EXPECT_EQ(panel.alphas.back(), 1.0);

  overlay.setTexts("a", "b");
  overlay.hide();
  loop.advance(149ms);
  EXPECT_FALSE(panel.out);
  EXPECT_GT(panel.alphas.back(), 0.0);
  loop.advance(1ms);
  loop.runUntilIdle();
  EXPECT_EQ(panel.alphas.back(), 0.0);
  EXPECT_TRUE(panel.out);
  EXPECT_TRUE(panel.destroyed);
  EXPECT_FALSE(overlay.hasPanel());
  EXPECT_EQ(overlay.textModel().confirmedText, "");
  EXPECT_EQ(overlay.textModel().unconfirmedText, "");

  overlay.show(false);
  EXPECT_EQ(toolkit.panels.size(), 2u) << "shown again after it was hidden";
}

TEST(Overlays, WithoutAScreenNothingIsShown) {
  VirtualMainLoop loop;
  SimOverlayToolkit toolkit;
  toolkit.screen.reset();
  StreamingOverlayWindow streaming(loop, toolkit);
  CopiedOverlayWindow copied(loop, toolkit);
  streaming.show(true);
  copied.show();
  streaming.hide();
  copied.hide();
  loop.advance(5s);
  EXPECT_TRUE(toolkit.panels.empty());
}

}  // namespace
}  // namespace quibex
