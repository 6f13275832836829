// Dictation on a real X desktop (Xvfb + openbox): the hold key pressed through XTest, a
// phrase played into the capture device, PocketSphinx with a small grammar, and the text
// pasted into another program's text field, whose clipboard comes back afterwards. Also the
// overlays: where they appear, that they never take the focus and that clicks go through.
// Set QUIBEX_VOICE_SHOTS to a folder to keep screenshots of the overlays.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/user_defaults.h"
#include "desktop_fixture.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk/gtk_clipboard.h"
#include "platform/linux/gtk/gtk_voice_desktop.h"
#include "speech_fixture.h"
#include "voice/overlays.h"
#include "voice/voice_hotkey_service.h"
#include "voice/voice_input_linux.h"
#include "voice/whisper_kit_service.h"
#include "voice_fakes.h"

// Last: Xlib's macros (None, Status, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

// fontconfig keeps its font caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LineProcess;
using testing::SpeechDevice;
using testing::TempDir;
using testing::XvfbSession;

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pump();
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("QUIBEX_VOICE_SHOTS");
  if (!dir || !*dir) return;
  std::string command = "import -window root '" + std::string(dir) + "/" + name + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << command;
}

// What the X server says about the desktop, through a connection of the test's own.
class XView {
 public:
  XView() : dpy_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  Window activeWindow() {
    Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    Window w = None;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), active, 0, 1, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) == Success &&
        items == 1)
      w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
  }

  /// The viewable client window titled `title` (searched below the window manager's frames).
  Window findViewable(const std::string& title) { return find(DefaultRootWindow(dpy_), title); }

  OverlayRect rootGeometry(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  bool acceptsFocus(Window w) {
    XWMHints* hints = XGetWMHints(dpy_, w);
    bool accepts = !hints || !(hints->flags & InputHint) || hints->input;
    if (hints) XFree(hints);
    return accepts;
  }

  void key(const char* keysym, bool press) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XStringToKeysym(keysym)), press, CurrentTime);
    XFlush(dpy_);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
  }

 private:
  Window find(Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, parent, &root, &up, &children, &count)) return None;
    Window found = None;
    for (unsigned i = 0; i < count && found == None; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(dpy_, children[i], &name) && name && title == name &&
          XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable)
        found = children[i];
      if (name) XFree(name);
      if (found == None) found = find(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* dpy_;
};

class HoldToTalkE2E : public ::testing::Test {
 protected:
  // One desktop for the whole program: GTK keeps its connection to it until the end.
  static void SetUpTestSuite() { x = new XvfbSession; }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(x->display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(ensureGtkDisplay());
    helper = std::make_unique<LineProcess>(std::vector<std::string>{QUIBEX_TEXT_FIELD_HELPER});
    ASSERT_TRUE(helper->waitForLine("READY", pump, 20s)) << "the text field never got the focus";
  }

  /// The helper's view of its text field and the clipboard.
  Json report() {
    helper->writeLine("report");
    auto line = helper->waitForLine("REPORT ", pump, 20s);
    if (!line) return Json();
    return parseJson(line->substr(7)).value_or(Json());
  }

  static XvfbSession* x;
  std::unique_ptr<LineProcess> helper;
};
XvfbSession* HoldToTalkE2E::x = nullptr;

TEST_F(HoldToTalkE2E, OverlaysFloatWithoutTakingTheFocusAndLetClicksThrough) {
  XView view;
  Window before = None;
  ASSERT_TRUE(pumpUntil([&] { return (before = view.activeWindow()) != None; }, 5s));
  GlibMainLoop loop;
  GtkOverlayToolkit toolkit;
  auto screen = toolkit.mainScreenVisibleFrame();
  ASSERT_TRUE(screen);
  StreamingOverlayWindow streaming(loop, toolkit);
  streaming.show(true);
  pumpFor(300ms);
  streaming.setTexts("Open the calendar and", "show tomorrow");
  Window overlay = None;
  ASSERT_TRUE(
      pumpUntil([&] { return (overlay = view.findViewable("Quibex dictation")) != None; }, 5s));
  pumpFor(200ms);
  EXPECT_EQ(view.rootGeometry(overlay), StreamingOverlayWindow::frameFor(*screen));
  EXPECT_FALSE(view.acceptsFocus(overlay));
  EXPECT_EQ(view.activeWindow(), before) << "the overlay took the focus";
  screenshot("voice-streaming-overlay.png");

  auto frame = StreamingOverlayWindow::frameFor(*screen);
  int rects = -1, ordering = 0;
  XFree(XShapeGetRectangles(view.dpy(), overlay, ShapeInput, &rects, &ordering));
  EXPECT_EQ(rects, 0) << "the overlay takes no input";
  view.click(50, 700);
  ASSERT_TRUE(helper->waitForLine("CLICK", pump, 5s)) << "the helper does not see clicks at all";
  view.click(frame.x + frame.width / 2, frame.y + 30);
  EXPECT_TRUE(helper->waitForLine("CLICK", pump, 5s)) << "the click did not go through the overlay";

  streaming.hide();
  ASSERT_TRUE(pumpUntil([&] { return view.findViewable("Quibex dictation") == None; }, 5s));

  CopiedOverlayWindow copied(loop, toolkit);
  copied.show();
  ASSERT_TRUE(
      pumpUntil([&] { return (overlay = view.findViewable("Quibex dictation")) != None; }, 5s));
  pumpFor(200ms);
  EXPECT_EQ(view.rootGeometry(overlay), CopiedOverlayWindow::frameFor(*screen));
  EXPECT_EQ(view.activeWindow(), before);
  screenshot("voice-copied-overlay.png");
  EXPECT_TRUE(pumpUntil([&] { return view.findViewable("Quibex dictation") == None; }, 5s))
      << "the notice goes away by itself";
}

TEST_F(HoldToTalkE2E, HoldingTheKeyDictatesIntoTheFocusedTextFieldAndRestoresTheClipboard) {
  Json clipboardBefore = report()["clipboard"];
  ASSERT_EQ(clipboardBefore.size(), 3u) << dumpCompact(clipboardBefore);

  SpeechDevice speech;
  TempDir temp;
  fs::path grammar = temp.path() / "commands.jsgf";
  std::ofstream(grammar) << "#JSGF V1.0;\ngrammar commands;\n"
                            "public <command> = [please] (open | close | show) the (window | door "
                            "| calendar | mail) [please];\n";
  VoiceSettings settings;
  settings.grammarFile = grammar.string();
  XdgPaths xdg;
  xdg.dataHome = temp.path() / "data";
  xdg.cacheHome = temp.path() / "cache";
  xdg.configHome = temp.path() / "config";
  UserDefaults defaults(temp.path() / "config" / "defaults.json");
  GlibMainLoop loop;
  RecordingLogger logger;
  auto page = std::make_shared<RecordingBridgeWebView>();
  GtkClipboardAccess clipboard;
  LinuxVoiceInput voice(loop, logger, defaults, xdg, settings, &clipboard);
  voice.setWebViewProvider([page] { return page; });
  voice.setHostFocusQuery([] { return false; });
  voice.applicationDidFinishLaunching();
  ASSERT_TRUE(voice.hotkey() && voice.hotkey()->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return voice.speech().getStatus().isLoaded; }, 60s))
      << "the default model was not pre-loaded";

  XView view;
  Window target = view.activeWindow();
  view.key("Control_R", true);
  ASSERT_TRUE(pumpUntil([&] { return voice.speech().isRecording(); }, 5s));
  speech.play(testing::speak("open the window please"));
  ASSERT_TRUE(pumpUntil([&] { return speech.finishedPlaying(); }, 10s));
  pumpFor(600ms);
  EXPECT_NE(view.findViewable("Quibex dictation"), static_cast<Window>(None)) << "overlay shown";
  EXPECT_EQ(view.activeWindow(), target);
  screenshot("voice-dictation-overlay.png");
  view.key("Control_R", false);

  const std::string idle = "window.__voiceHotkeyStateChange?.('idle');";
  ASSERT_TRUE(
      pumpUntil([&] { return !page->scripts.empty() && page->scripts.back() == idle; }, 20s));
  // The paste comes 50 ms later, the clipboard is restored 0.3 s after that.
  Json after;
  pumpUntil(
      [&] {
        after = report();
        return after["text"] == "open the window please" && after["clipboard"] == clipboardBefore &&
               view.findViewable("Quibex dictation") == static_cast<Window>(None);
      },
      10s);
  EXPECT_EQ(after["text"], "open the window please");
  EXPECT_EQ(after["clipboard"], clipboardBefore) << "the clipboard was not restored";
  EXPECT_EQ(view.findViewable("Quibex dictation"), static_cast<Window>(None)) << "overlay hidden";
  screenshot("voice-dictated-text.png");
  bool verified =
      std::any_of(logger.appLines.begin(), logger.appLines.end(), [](const std::string& l) {
        return l.starts_with("[VoiceHotkeyService] Input Monitoring VERIFIED");
      });
  EXPECT_TRUE(verified);
}

}  // namespace
}  // namespace quibex
