// The side panel on a real desktop: GTK window, WebKitGTK page served by the reference
// sidecar, X11 window manager (openbox), AT-SPI bus. One page load for the whole binary:
// the suite starts the panel before the sidecar listens (so the first loads fail and are
// retried), then every test works on that page, in order. Dialogs and the workspace are
// the in-memory ones so the test can answer dialogs and see what would have been opened.
// Runs inside tests/desktop/desktop-session.sh --atspi; waits are real time with generous
// limits, never timing assertions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/durable_file.h"
#include "free_port.h"
#include "panel/sidepanel_window_controller.h"
#include "platform/linux/dbus/atspi_probe.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/gtk/gtk_clipboard.h"
#include "platform/linux/gtk/gtk_panel_window.h"
#include "platform/linux/gtk/gtk_session.h"
#include "platform/linux/processes/process_linux.h"
#include "platform/linux/webkit/webkit_web_view.h"
#include "platform/linux/x11/x11_desktop.h"
#include "platform/sim/sim_desktop.h"
#include "x11_windows.h"

// Toolkit and X11 headers last: Xlib's macros (None, Status, ...) would break GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::freePort;
using test::outerFrame;
using test::sendClientMessage;
using ::testing::HasSubstr;

// Records every line and echoes it, so a failing run shows what the panel said.
class EchoLogger final : public Logger {
 public:
  void system(std::string_view line) override { add(line); }
  void app(std::string_view line) override { add(line); }
  void relay(std::string_view line) override { add(line); }
  bool has(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    std::cerr << line << "\n";
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs the GLib main context until `done` holds or `limit` passes.
template <typename F>
bool spinUntil(F done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spinFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  spinUntil([&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
}

struct Desktop {
  fs::path root;
  GlibMainLoop loop;
  EchoLogger log;
  X11Screens screens;
  X11WindowManager windows{loop};
  SimWorkspace workspace;
  X11GlobalHotkey hotkey{loop};
  SimDialogs dialogs;
  GtkClipboardAccess clipboard;
  AtspiAccessibilityProbe probe{loop};
  AccessibilityService accessibility{loop, log, probe, dialogs, workspace};
  WindowTilingService tiling{log, windows, screens, accessibility, false};
  GtkPanelWindowFactory windowFactory;
  std::unique_ptr<WebKitPanelWebViewFactory> webViews;
  std::unique_ptr<SidepanelWindowController> panel;
  LinuxProcessLauncher launcher;
  std::shared_ptr<ChildProcess> sidecar;
  std::string sidecarOut;
  std::mutex outMutex;
  int port = 0;
  Display* x = nullptr;  // the test's own X connection (another client, like a user's app)
};
Desktop* desk = nullptr;

// Runs `script` (the body of an async function) in the page and returns its value as JSON.
Json page(const std::string& script, std::chrono::milliseconds limit = 20s) {
  auto* view = static_cast<WebKitWebView*>(
      static_cast<WebKitPanelWebView*>(desk->panel->webView().get())->nativeView());
  struct Out {
    bool done = false;
    Json value;
    std::string error;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, ("return JSON.stringify(await (async () => {" + script + "})());").c_str(), -1, nullptr,
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* out = static_cast<Out*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (error) {
          out->error = error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(v);
          auto parsed = parseJson(text ? text : "null");
          out->value = parsed ? *parsed : Json("<unparsable>");
          g_free(text);
          g_object_unref(v);
        }
        out->done = true;
      },
      &out);
  EXPECT_TRUE(spinUntil([&] { return out.done; }, limit)) << script;
  EXPECT_EQ(out.error, "") << script;
  return out.value;
}

// Starts a console call in the page; `settled` reads its record once it arrives.
void startCall(const std::string& key, const std::string& channel, const std::string& action,
               const Json& args) {
  page("window.__t = window.__t || {}; window.__t[" + Json(key).dump() +
       "] = null; window.__quibexBridgeConsole.call(" + Json(channel).dump() + ", " +
       Json(action).dump() + ", " + args.dump() + ").then((r) => { window.__t[" + Json(key).dump() +
       "] = r; }); return true;");
}
Json settled(const std::string& key) {
  Json record;
  EXPECT_TRUE(spinUntil([&] {
    record = page("return window.__t[" + Json(key).dump() + "];");
    return !record.is_null();
  })) << key;
  return record;
}
Json call(const std::string& channel, const std::string& action, const Json& args = Json::array()) {
  startCall(channel + "." + action, channel, action, args);
  return settled(channel + "." + action);
}

Window panelXWindow() {
  auto* gtk =
      static_cast<GtkWidget*>(dynamic_cast<GtkPanelWindow*>(desk->panel->window())->nativeWindow());
  return GDK_WINDOW_XID(gtk_widget_get_window(gtk));
}

class PanelDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(openDesktopSession()) << "needs the desktop session (tests/desktop)";
    desk = new Desktop;
    char tmpl[] = "/tmp/quibex-panel-desktop-XXXXXX";
    desk->root = mkdtemp(tmpl);
    desk->x = XOpenDisplay(nullptr);
    // Saved settings as a user left them: everything at its default but the opacity.
    SidepanelState saved;
    saved.opacity = 0.8;
    fs::create_directories(desk->root / "data");
    ASSERT_TRUE(writeFileDurably(desk->root / "data" / std::string(kSidepanelStateFileName),
                                 saved.encode()));
    desk->webViews = std::make_unique<WebKitPanelWebViewFactory>(
        desk->log, desk->root / "webkit-data", desk->root / "webkit-cache",
        QUIBEX_WEB_EXTENSION_DIR);
    SidepanelServices services{
        desk->loop,
        desk->log,
        fixedEnvironment({{"QUIBEX_DATA_DIR", (desk->root / "data").string()}}),
        desk->root,
        desk->windowFactory,
        *desk->webViews,
        desk->screens,
        desk->windows,
        desk->workspace,
        desk->hotkey,
        desk->dialogs,
        desk->clipboard,
        desk->probe,
        desk->accessibility,
        desk->tiling,
        [] { return std::string(); },
        [] { return std::optional<std::string>(); },
        {"9.9'9", "1", "en"}};
    desk->panel = std::make_unique<SidepanelWindowController>(services, SidepanelChannels{});
    desk->port = freePort();
    desk->panel->setPort(desk->port);
    desk->panel->registerHotkey();
    desk->panel->registerAppTrackingObserver();
    desk->panel->show();
    // The sidecar starts late: the first two loads meet a closed port.
    ASSERT_TRUE(spinUntil([] { return desk->log.has("Retrying in 1.0s (attempt 2/10)"); }, 60s));
    LaunchOptions o;
    o.executable = NODE_EXECUTABLE;
    o.arguments = {std::string(QUIBEX_STAGED_RESOURCES) + "/relay/server-bundle.cjs"};
    o.workingDirectory = std::string(QUIBEX_STAGED_RESOURCES) + "/relay";
    o.environment = desk->launcher.inheritedEnvironment();
    o.environment["PORT"] = std::to_string(desk->port);
    o.environment["quibex_DATA_DIR"] = (desk->root / "relay").string();
    o.environment["QUIBEX_SIDECAR_POLL_INTERVAL_MS"] = "0";
    o.onStdout = [](std::string_view chunk) {
      std::lock_guard lock(desk->outMutex);
      desk->sidecarOut.append(chunk);
    };
    o.onStderr = [](std::string_view) {};
    o.onTermination = [](Termination) {};
    auto launched = desk->launcher.launch(std::move(o));
    ASSERT_TRUE(launched) << launched.error().description;
    desk->sidecar = *launched;
    ASSERT_TRUE(spinUntil([] { return desk->log.has("Finished loading"); }, 40s));
    ASSERT_TRUE(spinUntil([] {
      return page("return typeof window.__quibexBridgeConsole === 'object';") == Json(true);
    }));
  }
  static void TearDownTestSuite() {
    if (!desk) return;
    if (desk->panel) desk->panel->destroy();
    desk->panel.reset();
    if (desk->sidecar) desk->sidecar->sendSignal(ProcessSignal::kill);
    spinUntil([] { return !desk->sidecar || !desk->sidecar->isRunning(); }, 5s);
    if (desk->x) XCloseDisplay(desk->x);
    fs::path root = desk->root;
    delete desk;  // the web context goes first, so nothing writes into the folder after
    desk = nullptr;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST_F(PanelDesktop, LoadsAfterRetriesWhileTheSidecarStartsLateDockedRightFullHeight) {
  EXPECT_TRUE(desk->log.has("[SidepanelWindow] \U0001F504 Retrying in 1.0s (attempt 1/10)"));
  EXPECT_TRUE(desk->log.has("Retrying in 1.0s (attempt 2/10)"));
  EXPECT_TRUE(desk->log.has("Error domain: g-io-error-quark, code: 39"));  // connection refused
  EXPECT_FALSE(desk->log.has("Max retries reached"));
  EXPECT_EQ(desk->panel->retryCount(), 0);
  // Docked right, 425 wide, over the whole work area (openbox without panels: the screen).
  int sw = DisplayWidth(desk->x, 0), sh = DisplayHeight(desk->x, 0);
  EXPECT_EQ(outerFrame(desk->x, panelXWindow()), (Rect{double(sw - 425), 0, 425, double(sh)}));
  Json globals = page(
      "return [window.__QuibexNativeBridge, window.__QuibexNativePlatform, "
      "window.__QuibexNativeAppInfo.version, typeof window.__QuibexSetRelaySessionSecret];");
  EXPECT_EQ(globals, (Json{true, "linux", "9.9'9", "function"}));
}

TEST_F(PanelDesktop, EveryPanelChannelAnswersThroughThePage) {
  Json status = call("permissions", "getStatus");
  ASSERT_EQ(status["outcome"], "resolved") << status;
  for (const char* key : {"accessibility", "accessibilityVerified", "inputMonitoring",
                          "inputMonitoringVerified", "voiceHotkeyActive"})
    EXPECT_TRUE(status["result"][key].is_boolean()) << key;
  EXPECT_EQ(status["result"]["accessibility"], true) << "the AT-SPI bus of the session answers";
  EXPECT_EQ(status["result"]["inputMonitoring"], true) << "Xvfb has XInput 2";

  EXPECT_EQ(call("clipboard", "write", {"h\u00e9llo \u2713"})["result"], true);
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  char* text = gtk_clipboard_wait_for_text(board);
  EXPECT_STREQ(text, "h\u00e9llo \u2713");
  g_free(text);
  EXPECT_EQ(call("clipboard", "writeHtml", {"<b>bold</b>", "bold"})["result"], true);
  GtkSelectionData* html =
      gtk_clipboard_wait_for_contents(board, gdk_atom_intern_static_string("text/html"));
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(html)),
                        gtk_selection_data_get_length(html)),
            "<b>bold</b>");
  gtk_selection_data_free(html);
  text = gtk_clipboard_wait_for_text(board);
  EXPECT_STREQ(text, "bold");
  g_free(text);

  // Dialogs: the page waits while the dialog is open; the test answers it.
  startCall("save", "saveFile", "saveBinaryFile", {"AAEC/w==", "exports/pic.png"});
  ASSERT_TRUE(spinUntil([] { return !desk->dialogs.saves.empty(); }));
  EXPECT_EQ(desk->dialogs.saves.front().request.suggestedName, "pic.png");
  desk->dialogs.saves.front().done((desk->root / "pic.png").string());
  desk->dialogs.saves.pop_front();
  EXPECT_EQ(settled("save")["result"], true);
  EXPECT_EQ(readFile(desk->root / "pic.png"), std::string("\x00\x01\x02\xff", 4));

  // A result full of quotes, backslashes and line breaks arrives as it was.
  const std::string hostile = "/tmp/it's \"q\" \\ back\nline\u2028</script>";
  startCall("pick", "folderPicker", "pickFolder", Json::array());
  ASSERT_TRUE(spinUntil([] { return !desk->dialogs.folders.empty(); }));
  desk->dialogs.folders.front().done(hostile);
  desk->dialogs.folders.pop_front();
  Json picked = settled("pick");
  EXPECT_EQ(picked["result"]["path"], hostile);

  Json revealed = call("permissions", "revealAppInFinder");
  EXPECT_EQ(revealed["result"], desk->workspace.ownPath);

  page(
      "window.__quibexBridgeConsole.post('setBrowserType', 'Chrome');"
      "window.__quibexBridgeConsole.post('setBrowserType', 'firefox');"
      "window.__quibexBridgeConsole.post('openURL', 'https://example.org/from-page');"
      "return true;");
  EXPECT_TRUE(spinUntil([] { return !desk->workspace.openedWithDefault.empty(); }));
  EXPECT_EQ(desk->panel->selectedBrowserApp(), "Firefox");
  EXPECT_EQ(desk->workspace.openedWithDefault.back(), "https://example.org/from-page")
      << "no Firefox desktop file here: the default browser takes the link";
}

TEST_F(PanelDesktop, TheGateRefusesAndHostileTextsArriveIntact) {
  Json refused = call("saveFile", "delete");
  EXPECT_EQ(refused["outcome"], "rejected");
  EXPECT_EQ(refused["error"], "Unknown saveFile action: delete");
  EXPECT_TRUE(desk->log.has("[saveFile] Refused undisclosed action: delete"));

  // A call identifier the page chose with quotes, a backslash and a line break.
  const std::string id = "id 'a' \"b\" \\ \n\u2028 </script>";
  Json got = page(
      "const seen = []; const before = window.__QuibexBridgeReject;"
      "window.__QuibexBridgeReject = (i, m) => { seen.push([i, m]); };"
      "window.webkit.messageHandlers.clipboard.postMessage({callId: " +
      Json(id).dump() +
      ", action: 'writeHtml', args: ['x']});"
      "for (let i = 0; i < 200 && seen.length === 0; i++) await new Promise(r => setTimeout(r, "
      "25));"
      "window.__QuibexBridgeReject = before; return seen;");
  EXPECT_EQ(got, Json::array({Json::array({id, "Missing html/text arguments"})}));

  // A body nested 70,000 deep neither crashes nor stalls the host. (Depending on the
  // stack at hand WebKit refuses it in the page, drops it on the way, or hands it over and
  // the host finds no call identifier in it.)
  page(
      "let v = {}; for (let i = 0; i < 70000; i++) v = {a: v};"
      "try { window.webkit.messageHandlers.clipboard.postMessage(v); } catch (e) {}"
      "return true;");
  EXPECT_EQ(call("permissions", "getStatus")["outcome"], "resolved");

  // The relay secret reaches the page's module unchanged.
  const std::string secret = "s'e\\c\nret\u2029";
  page(
      "window.__QuibexRelayAuthModule = { setRelaySessionSecret: (s) => { window.__gotSecret = s; "
      "} };"
      "return true;");
  desk->panel->injectRelaySessionSecret(secret);
  Json received;
  EXPECT_TRUE(spinUntil([&] {
    received = page("return window.__gotSecret ?? null;");
    return !received.is_null();
  }));
  EXPECT_EQ(received, secret);

  // A hub install reaches the page's handler and is buffered as well.
  page(
      "window.__quibexHubInstallFromNative = (id, name) => { window.__hub = [id, name]; }; return "
      "true;");
  desk->panel->triggerHubInstall("pkg'1", "Na\nme");
  EXPECT_TRUE(
      spinUntil([] { return desk->log.has("triggerHubInstall JS evaluated successfully"); }));
  EXPECT_EQ(page("return [window.__hub, window.__quibexPendingHubInstall];"),
            (Json{{"pkg'1", "Na\nme"}, {{"packageId", "pkg'1"}, {"packageName", "Na\nme"}}}));
  EXPECT_TRUE(desk->log.has("\\\"calledNative\\\":true") || desk->log.has("\"calledNative\":true"));
}

TEST_F(PanelDesktop, PushMovesTheWindowTheUserWasWorkingIn) {
  Display* x = desk->x;
  Window editor = XCreateSimpleWindow(x, DefaultRootWindow(x), 200, 150, 500, 400, 0, 0, 0xdddddd);
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
  XSetClassHint(x, editor, &hint);
  long pid = getpid();
  XChangeProperty(x, editor, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(x, editor);
  XFlush(x);
  ASSERT_TRUE(spinUntil([&] {
    auto apps = desk->windows.runningApplications();
    return std::any_of(apps.begin(), apps.end(),
                       [](const RunningApplication& a) { return a.localizedName == "Editor"; });
  }));
  // The user activates the editor: the panel pushes it into the space on its left.
  sendClientMessage(x, editor, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
  int sw = DisplayWidth(x, 0), sh = DisplayHeight(x, 0);
  Rect expected{0, 0, double(sw - 425), double(sh)};
  EXPECT_TRUE(spinUntil([&] { return outerFrame(x, editor) == expected; }, 10s))
      << "editor at " << outerFrame(x, editor).x << "," << outerFrame(x, editor).y << " "
      << outerFrame(x, editor).width << "x" << outerFrame(x, editor).height;
  EXPECT_TRUE(desk->log.has("[SidepanelWindow] Pushed Editor window (push mode)"));
  EXPECT_EQ(desk->panel->lastActiveAppName(), "Editor");
  XDestroyWindow(x, editor);
  XFlush(x);
}

TEST_F(PanelDesktop, SuperShiftPTogglesThePanelEvenWithMoreModifiersDown) {
  Display* x = desk->x;
  auto press = [x](std::vector<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
    XFlush(x);
  };
  ASSERT_TRUE(desk->panel->isShown());
  press({XK_Super_L, XK_Shift_L, XK_p});
  EXPECT_TRUE(spinUntil([] { return !desk->panel->isShown(); }, 10s));
  press({XK_Super_L, XK_Alt_L, XK_Shift_L, XK_p});
  EXPECT_TRUE(spinUntil([] { return desk->panel->isShown(); }, 10s));
  press({XK_Shift_L, XK_p});  // not the hotkey
  spinFor(300ms);
  EXPECT_TRUE(desk->panel->isShown());
  EXPECT_EQ(page("return typeof window.__quibexBridgeConsole;"), "object") << "the same page";
}

TEST_F(PanelDesktop, TheSavedOpacityReachesTheWindowManager) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long opacity = -1;
  if (XGetWindowProperty(desk->x, panelXWindow(),
                         XInternAtom(desk->x, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1)
    opacity = *reinterpret_cast<long*>(data) & 0xffffffffL;
  if (data) XFree(data);
  EXPECT_NEAR(double(opacity) / 0xffffffffL, 0.8, 0.01);
}

TEST_F(PanelDesktop, ADockedPanelDraggedAwayDocksAgainWhenShownAndAMinimisedOneComesBack) {
  Display* x = desk->x;
  int sw = DisplayWidth(x, 0), sh = DisplayHeight(x, 0);
  const Rect docked{double(sw - 425), 0, 425, double(sh)};
  ASSERT_TRUE(spinUntil([&] { return outerFrame(x, panelXWindow()) == docked; }, 10s));
  // The user drags it to the middle of the screen.
  sendClientMessage(x, panelXWindow(), "_NET_MOVERESIZE_WINDOW",
                    {NorthWestGravity | (3L << 8) | (2L << 12), 300, 50, 0, 0});
  ASSERT_TRUE(spinUntil([&] { return outerFrame(x, panelXWindow()).x == 300; }, 10s));
  desk->panel->hide();
  ASSERT_TRUE(spinUntil([] { return !desk->panel->isShown(); }, 10s));
  desk->panel->show();
  EXPECT_TRUE(spinUntil([&] { return outerFrame(x, panelXWindow()) == docked; }, 10s))
      << outerFrame(x, panelXWindow()).x;
  // Minimised, it counts as hidden: showing brings it back.
  dynamic_cast<GtkPanelWindow*>(desk->panel->window())->miniaturize();
  EXPECT_TRUE(spinUntil([] { return !desk->panel->isShown(); }, 10s));
  desk->panel->show();
  EXPECT_TRUE(spinUntil([] { return desk->panel->isShown(); }, 10s));
}

TEST_F(PanelDesktop, TheTitleBarsModeButtonsFloatAndDockThePanel) {
  Display* x = desk->x;
  int sw = DisplayWidth(x, 0), sh = DisplayHeight(x, 0);
  // The mode buttons sit 142 and 86 pixels from the right edge, centred in the bar.
  auto click = [x](int rx, int ry) {
    XTestFakeMotionEvent(x, 0, rx, ry, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
  };
  // The panel as the test before left it: shown, docked at the right edge, full height.
  desk->panel->show();
  ASSERT_TRUE(spinUntil(
      [&] {
        return desk->panel->isShown() &&
               outerFrame(x, panelXWindow()) == Rect{double(sw - 425), 0, 425, double(sh)};
      },
      10s));
  // A click reaches the bar once the window manager has it on top; until the mode changes,
  // click again each second (a loaded machine can be slow to map and stack it).
  auto clickUntil = [&](int rx, int ry, SidepanelMode mode) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      click(rx, ry);
      if (spinUntil([&] { return desk->panel->state().mode == mode; }, 1s)) return true;
    }
    return false;
  };
  EXPECT_TRUE(clickUntil(sw - 142 + 10, 20, SidepanelMode::floating));
  // The floating frame (100, 100, 425, 700) from the bottom left is y 100 from the top.
  EXPECT_TRUE(spinUntil(
      [&] {
        return outerFrame(x, panelXWindow()) == Rect{100, double(sh - 800), 425, 700};
      },
      10s));
  Rect floating = outerFrame(x, panelXWindow());
  EXPECT_TRUE(clickUntil(int(floating.x) + 425 - 86 + 10, int(floating.y) + 20,
                         SidepanelMode::dockedRight));
  EXPECT_TRUE(spinUntil(
      [&] {
        return outerFrame(x, panelXWindow()) == Rect{double(sw - 425), 0, 425, double(sh)};
      },
      10s));
}

TEST_F(PanelDesktop, AResizeByTheWindowManagerIsSavedHalfASecondLater) {
  fs::path stateFile = desk->root / "data" / "sidepanel-window.json";
  int sw = DisplayWidth(desk->x, 0), sh = DisplayHeight(desk->x, 0);
  // What a drag on the inner edge does: the window manager makes the panel 600 wide.
  sendClientMessage(desk->x, panelXWindow(), "_NET_MOVERESIZE_WINDOW",
                    {NorthWestGravity | (0xfL << 8) | (2L << 12), sw - 600, 0, 600, sh});
  std::optional<SidepanelState> saved;
  EXPECT_TRUE(spinUntil(
      [&] {
        auto text = readFile(stateFile);
        if (text)
          if (auto s = SidepanelState::decode(*text)) saved = *s;
        return saved && saved->dockedWidth == 600;
      },
      10s));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->mode, SidepanelMode::dockedRight);
}

// Last: it navigates away from the interface.
TEST_F(PanelDesktop, APageThatIsNotTheLocalInterfaceHasNoBridgeAndIsReplaced) {
  auto* view = static_cast<WebKitWebView*>(
      static_cast<WebKitPanelWebView*>(desk->panel->webView().get())->nativeView());
  std::string origin = "http://127.0.0.2:" + std::to_string(desk->port) + "/";
  webkit_web_view_load_html(view,
                            "<script>window.webkit.messageHandlers.permissions.postMessage("
                            "{callId: 'x1', action: 'getStatus', args: []});</script>",
                            origin.c_str());
  EXPECT_TRUE(spinUntil([&] {
    return desk->log.has("[SidepanelWindow] The panel showed " + origin +
                         "; going back to the interface");
  }));
  // The interface comes back, with its bridge.
  EXPECT_TRUE(spinUntil([] {
    return page(
               "return typeof window.__quibexBridgeConsole === 'object' && "
               "typeof window.webkit.messageHandlers.permissions === 'object';") == Json(true);
  }));
  EXPECT_FALSE(desk->log.has("resolve callId=x1"));
}

}  // namespace
}  // namespace quibex
