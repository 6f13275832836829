// Figures for the side panel, run on a private desktop:
//
//   tests/desktop/desktop-session.sh --atspi -- build/release/bench/panel_bench [LAUNCHES]
//
// 1. Bridge round trip in a real WebKitGTK page served by the reference sidecar: the page
//    calls permissions.getStatus (resolve) and saveFile without arguments (reject) 1,000
//    times each, timing each call from post to answer in the page; median and p99. The
//    floor is WebKit's own host-page-host trip (an evaluated "1", timed in the host).
// 2. `quibex` with the reference sidecar, LAUNCHES times: launch to READY (the host's line
//    on standard output) against launch to first paint (the page's first pixels in the
//    panel, read from the X server), and the resident memory of the host with the panel
//    shown, its web processes reported apart.
//
// In a Wayland session (tests/desktop/desktop-session.sh --wayland, headless sway) only the
// launches run: the panel is a layer surface there, so its pixels are read with grim from
// the panel's strip at the output's right edge (one capture takes a few tens of ms, which
// bounds the resolution of the paint time).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/durable_file.h"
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

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps nothing but the load state and, while `stamping`, the time of every answer the
// host sends (resolve and reject each log one line as they start).
class QuietLogger final : public Logger {
 public:
  void system(std::string_view line) override { note(line); }
  void app(std::string_view line) override { note(line); }
  void relay(std::string_view) override {}
  bool finished = false;
  bool stamping = false;
  std::vector<Clock::time_point> answers;

 private:
  void note(std::string_view line) {
    if (line.find("Finished loading") != std::string_view::npos) finished = true;
    if (stamping && (line.starts_with("[BridgeHelper] resolve callId=") ||
                     line.starts_with("[BridgeHelper] reject callId=")))
      answers.push_back(Clock::now());
  }
};

template <typename F>
bool spinUntil(F done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

Json evalAsync(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    Json value;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* out = static_cast<Out*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (error) {
          std::cerr << "page error: " << error->message << "\n";
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(v, 0);
          out->value = parseJson(text ? text : "null").value_or(Json(nullptr));
          g_free(text);
          g_object_unref(v);
        }
        out->done = true;
      },
      &out);
  spinUntil([&] { return out.done; }, 600s);
  return out.value;
}

int roundTrips(const fs::path& root) {
  GlibMainLoop loop;
  QuietLogger log;
  X11Screens screens;
  X11WindowManager windows(loop);
  SimWorkspace workspace;
  X11GlobalHotkey hotkey(loop);
  SimDialogs dialogs;
  GtkClipboardAccess clipboard;
  AtspiAccessibilityProbe probe(loop);
  AccessibilityService accessibility(loop, log, probe, dialogs, workspace);
  WindowTilingService tiling(log, windows, screens, accessibility);
  GtkPanelWindowFactory windowFactory;
  WebKitPanelWebViewFactory webViews(log, root / "webkit-data", root / "webkit-cache",
                                     QUIBEX_WEB_EXTENSION_DIR);
  SidepanelServices services{loop,
                             log,
                             fixedEnvironment({{"QUIBEX_DATA_DIR", (root / "data").string()}}),
                             root,
                             windowFactory,
                             webViews,
                             screens,
                             windows,
                             workspace,
                             hotkey,
                             dialogs,
                             clipboard,
                             probe,
                             accessibility,
                             tiling,
                             [] { return std::string(); },
                             [] { return std::optional<std::string>(); },
                             {"bench", "bench", "en"}};
  SidepanelWindowController panel(services, {});

  LinuxProcessLauncher launcher;
  LaunchOptions o;
  o.executable = NODE_EXECUTABLE;
  o.arguments = {std::string(QUIBEX_STAGED_RESOURCES) + "/relay/server-bundle.cjs"};
  o.environment = launcher.inheritedEnvironment();
  o.environment["PORT"] = "0";
  o.environment["quibex_DATA_DIR"] = (root / "relay").string();
  o.environment["QUIBEX_SIDECAR_POLL_INTERVAL_MS"] = "0";
  std::mutex m;
  std::string out;
  o.onStdout = [&](std::string_view c) {
    std::lock_guard lock(m);
    out.append(c);
  };
  o.onStderr = [](std::string_view) {};
  o.onTermination = [](Termination) {};
  auto sidecar = launcher.launch(std::move(o));
  if (!sidecar) return 1;
  int port = 0;
  spinUntil(
      [&] {
        std::lock_guard lock(m);
        auto pos = out.find("\"port\":");
        if (pos == std::string::npos) return false;
        port = std::atoi(out.c_str() + pos + 7);
        return port > 0;
      },
      30s);
  panel.setPort(port);
  panel.show();
  if (!spinUntil([&] { return log.finished; }, 60s)) {
    std::cerr << "the page did not load\n";
    return 1;
  }
  auto* view = static_cast<WebKitWebView*>(
      static_cast<WebKitPanelWebView*>(panel.webView().get())->nativeView());
  spinUntil(
      [&] { return evalAsync(view, "return typeof window.__quibexBridgeConsole;") == "object"; },
      30s);

  // The bridge alone: the page posts the next envelope from inside its answer function,
  // so the time between two answers leaving the host is one whole round trip (host
  // answers, page receives, page posts, host parses and answers), on the host's clock.
  const char* bridgeJs =
      "const before = [window.__QuibexBridgeResolve, window.__QuibexBridgeReject];"
      "let n = 0;"
      "await new Promise((done) => {"
      "  const next = () => {"
      "    if (n++ === 1101) {"
      "      [window.__QuibexBridgeResolve, window.__QuibexBridgeReject] = before; done(); return; "
      "}"
      "    window.webkit.messageHandlers[CH].postMessage({callId: 'b' + n, action: AC, args: []});"
      "  };"
      "  window.__QuibexBridgeResolve = next; window.__QuibexBridgeReject = next; next();"
      "});"
      "return n;";
  // The same through the page's own console client (its bookkeeping and on-page log).
  const char* consoleJs =
      "const c = window.__quibexBridgeConsole; const t = performance.now();"
      "for (let i = 0; i < 1000; i++) {"
      "  const r = await c.call(CH, AC, []);"
      "  if (r.outcome !== WANT) throw new Error(JSON.stringify(r)); }"
      "return performance.now() - t;";
  auto script = [](std::string body, const char* channel, const char* action, const char* want) {
    auto replace = [&](const std::string& key, const std::string& value) {
      for (auto pos = body.find(key); pos != std::string::npos; pos = body.find(key, pos + 1))
        body.replace(pos, key.size(), value);
    };
    replace("CH", Json(channel).dump());
    replace("AC", Json(action).dump());
    replace("WANT", Json(want).dump());
    return body;
  };
  auto run = [&](const char* label, const char* channel, const char* action, const char* want) {
    log.answers.clear();
    log.stamping = true;
    evalAsync(view, script(bridgeJs, channel, action, want));
    log.stamping = false;
    std::vector<double> v;
    for (size_t i = 101; i < log.answers.size(); ++i)
      v.push_back(
          std::chrono::duration<double, std::milli>(log.answers[i] - log.answers[i - 1]).count());
    if (v.size() < 1000) {
      std::cerr << label << ": only " << v.size() << " round trips\n";
      return;
    }
    v.resize(1000);
    Json total = evalAsync(view, script(consoleJs, channel, action, want));
    std::printf(
        "round trip %-32s median %.3f ms  p99 %.3f ms  (1,000 calls; through the page's "
        "console client %.3f ms a call)\n",
        label, percentile(v, 0.5), percentile(v, 0.99),
        total.is_number() ? total.get<double>() / 1000 : -1.0);
  };
  run("resolve (permissions.getStatus)", "permissions", "getStatus", "resolved");
  run("reject (saveFile, no arguments)", "saveFile", "saveFile", "rejected");

  // The floor: one evaluated script there and back, timed in the host.
  std::vector<double> floor;
  for (int i = 0; i < 1000; ++i) {
    bool done = false;
    auto t = Clock::now();
    webkit_web_view_evaluate_javascript(
        view, "1", -1, nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer p) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(s), r, nullptr);
          if (v) g_object_unref(v);
          *static_cast<bool*>(p) = true;
        },
        &done);
    spinUntil([&] { return done; }, 10s);
    floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::printf("floor: WebKit host-page-host script trip        median %.3f ms  p99 %.3f ms\n",
              percentile(floor, 0.5), percentile(floor, 0.99));
  Json resolution = evalAsync(
      view,
      "let a = performance.now(), b = a; while (b === a) b = performance.now(); return b - a;");
  std::printf("page clock resolution (performance.now): %.3f ms\n",
              resolution.is_number() ? resolution.get<double>() : -1.0);
  panel.destroy();
  (*sidecar)->sendSignal(ProcessSignal::kill);
  return 0;
}

// ---- launches ----

std::optional<Window> quibexWindow(Display* x, int pid) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::optional<Window> found;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST", False), 0,
                         1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* ids = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(x, ids[i], &hint)) continue;
      if (hint.res_class && std::string(hint.res_class) == "Quibex") {
        unsigned char* p = nullptr;
        Atom t;
        int f;
        unsigned long c, rest;
        if (XGetWindowProperty(x, ids[i], XInternAtom(x, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &t, &f, &c, &rest, &p) == Success &&
            p && c == 1 && *reinterpret_cast<long*>(p) == pid)
          found = ids[i];
        if (p) XFree(p);
      }
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (data) XFree(data);
  return found;
}

// Whether the panel's web area shows page content: text and borders make many colours,
// while an empty area (the window's background, or a view that has not painted) is one.
// Nullopt while the window is not on screen.
std::optional<bool> pagePainted(Display* x, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable) return std::nullopt;
  int left = 8, top = 40, width = a.width - 16, height = std::min(a.height - 48, 300);
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(x, w, left, top, width, height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::set<unsigned long> colours;
  for (int yy = 0; yy < height && colours.size() < 8; ++yy)
    for (int xx = 0; xx < width && colours.size() < 8; ++xx)
      colours.insert(XGetPixel(image, xx, yy) & 0xffffff);
  XDestroyImage(image);
  return colours.size() >= 8;
}

// The same question on Wayland, asked of the screen: the web area of a panel docked right,
// `panelWidth` wide on an output `outputWidth` wide, read with grim (PPM).
// The RGB bytes of a screen region read with grim, or empty.
std::string grimRgb(const std::string& geometry) {
  FILE* p = ::popen(("grim -t ppm -g '" + geometry + "' - 2>/dev/null").c_str(), "r");
  if (!p) return {};
  std::string ppm;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) ppm.append(buffer, n);
  if (::pclose(p) != 0 || ppm.compare(0, 2, "P6") != 0) return {};
  size_t at = 0;  // past "P6 W H 255" and one whitespace byte
  for (int fields = 0; fields < 4 && at < ppm.size(); ++fields) {
    while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
    while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
  }
  return at + 1 < ppm.size() ? ppm.substr(at + 1) : std::string();
}

std::optional<bool> waylandPagePainted(int outputWidth, int panelWidth) {
  std::string rgb = grimRgb(std::to_string(outputWidth - panelWidth + 8) + ",40 " +
                            std::to_string(panelWidth - 16) + "x300");
  if (rgb.empty()) return std::nullopt;
  std::set<unsigned long> colours;
  for (size_t at = 0; at + 3 <= rgb.size() && colours.size() < 8; at += 3)
    colours.insert((static_cast<unsigned char>(rgb[at]) << 16) |
                   (static_cast<unsigned char>(rgb[at + 1]) << 8) |
                   static_cast<unsigned char>(rgb[at + 2]));
  return colours.size() >= 8;
}

// Whether the panel itself is on screen: its title bar's colour between the window buttons
// and the title.
bool waylandPanelShown(int outputWidth, int panelWidth) {
  return grimRgb(std::to_string(outputWidth - panelWidth + 100) + ",16 1x1") ==
         std::string("\x1f\x1f\x1f", 3);
}

int outputWidth() {
  GdkRectangle g{0, 0, 0, 0};
  if (GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0))
    gdk_monitor_get_geometry(m, &g);
  return g.width;
}

std::map<std::string, long> residentByName(int pid) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string s = e.path().filename();
    if (s.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile(e.path() / "stat");
    if (!stat) continue;
    auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int p = std::stoi(s);
    name[p] = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent[p] = ppid;
  }
  std::map<std::string, long> out;
  for (auto& [p, n] : name) {
    bool mine = p == pid;
    for (int q = parent[p]; !mine && q > 1; q = parent.count(q) ? parent[q] : 0) mine = q == pid;
    if (!mine) continue;
    auto status = readFile("/proc/" + std::to_string(p) + "/status");
    if (!status) continue;
    auto pos = status->find("VmRSS:");
    if (pos == std::string::npos) continue;
    out[p == pid ? "quibex (host)" : n] += std::stol(status->substr(pos + 6));
  }
  return out;
}

int launches(const fs::path& root, int count) {
  const bool wayland = desktopOnWayland();
  Display* x = wayland ? nullptr : XOpenDisplay(nullptr);
  const int screenWidth = wayland ? outputWidth() : 0;
  std::vector<double> ready, paint, gap, shownGap;
  std::map<std::string, std::vector<long>> memory;
  for (int run = 0; run < count; ++run) {
    fs::path home = root / ("run" + std::to_string(run));
    for (const char* d : {"data", "config", "state", "cache", "runtime", "logs", "relay"})
      fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    LinuxProcessLauncher launcher;
    LaunchOptions o;
    o.executable = QUIBEX_BINARY;
    o.environment = launcher.inheritedEnvironment();
    auto& env = o.environment;
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_STATE_HOME"] = (home / "state").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
    env["QUIBEX_LOG_DIR"] = (home / "logs").string();
    env["QUIBEX_DATA_DIR"] = (home / "relay").string();
    env["QUIBEX_RESOURCES_DIR"] = QUIBEX_STAGED_RESOURCES;
    env["QUIBEX_NODE_PATH"] = NODE_EXECUTABLE;
    env["QUIBEX_RELAY_PORT"] = "0";
    env["QUIBEX_RELAY_HTTPS_PORT"] = "0";
    env["QUIBEX_SIDECAR_POLL_INTERVAL_MS"] = "0";
    if (const char* display = getenv("WAYLAND_DISPLAY"); wayland && display) {
      // Under the run's runtime folder by a bare name, where WebKit's sandbox looks for it.
      fs::path socket(display);
      if (socket.is_relative()) socket = fs::path(getenv("XDG_RUNTIME_DIR")) / socket;
      fs::create_symlink(fs::canonical(socket), home / "runtime" / "wayland-1");
      env["WAYLAND_DISPLAY"] = "wayland-1";
    }
    std::mutex m;
    std::optional<Clock::time_point> readyAt;
    std::string outText;
    bool ended = false;
    o.onStdout = [&](std::string_view c) {
      std::lock_guard lock(m);
      outText.append(c);
      if (!readyAt && outText.find("[AppDelegate] Server ready on port") != std::string::npos)
        readyAt = Clock::now();
    };
    o.onStderr = [](std::string_view) {};
    o.onTermination = [&](Termination) {
      std::lock_guard lock(m);
      ended = true;
    };
    auto start = Clock::now();
    auto launched = launcher.launch(std::move(o));
    if (!launched) return 1;
    auto host = *launched;
    std::optional<Clock::time_point> paintedAt, shownAt;
    auto end = start + 60s;
    while (Clock::now() < end && !paintedAt) {
      if (wayland) {
        // Before READY the panel is not shown; there is nothing to read yet.
        bool ready;
        {
          std::lock_guard lock(m);
          ready = readyAt.has_value();
        }
        if (ready && !shownAt && waylandPanelShown(screenWidth, 425)) shownAt = Clock::now();
        auto painted = shownAt ? waylandPagePainted(screenWidth, 425) : std::nullopt;
        if (painted && *painted) paintedAt = Clock::now();
      } else if (auto w = quibexWindow(x, host->pid())) {
        auto painted = pagePainted(x, *w);
        if (painted && *painted) paintedAt = Clock::now();
      }
      std::this_thread::sleep_for(3ms);
    }
    std::this_thread::sleep_for(3s);
    for (auto& [n, kb] : residentByName(host->pid())) memory[n].push_back(kb);
    host->sendSignal(ProcessSignal::terminate);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(m);
        if (ended) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(m);
    if (!readyAt || !paintedAt) {
      std::cerr << "run " << run << ": " << (readyAt ? "" : "no READY ")
                << (paintedAt ? "" : "no paint") << "\n";
      continue;
    }
    auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    ready.push_back(ms(*readyAt - start));
    paint.push_back(ms(*paintedAt - start));
    gap.push_back(ms(*paintedAt - *readyAt));
    if (shownAt) shownGap.push_back(ms(*shownAt - *readyAt));
  }
  if (x) XCloseDisplay(x);
  if (ready.empty()) return 1;
  std::printf("display                   %s\n", desktopSessionDescription().c_str());
  std::printf("launch to READY           median %.0f ms (%zu runs)\n", percentile(ready, 0.5),
              ready.size());
  std::printf("launch to first paint     median %.0f ms\n", percentile(paint, 0.5));
  if (!shownGap.empty())
    std::printf("panel on screen after READY median %.0f ms, worst %.0f ms\n",
                percentile(shownGap, 0.5), percentile(shownGap, 1.0));
  std::printf("first paint after READY   median %.0f ms, worst %.0f ms\n", percentile(gap, 0.5),
              percentile(gap, 1.0));
  for (auto& [n, kbs] : memory) {
    std::vector<double> v(kbs.begin(), kbs.end());
    std::printf("resident  %-18s median %.1f MB\n", n.c_str(), percentile(v, 0.5) / 1024);
  }
  return 0;
}

}  // namespace
}  // namespace quibex

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!quibex::openDesktopSession()) {
    std::cerr << "panel_bench needs a display: run it inside tests/desktop/desktop-session.sh\n";
    return 2;
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/quibex-panel-bench-XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  // The bridge's round trips do not depend on the display; on Wayland only the launches run.
  int status = quibex::desktopOnWayland() ? 0 : quibex::roundTrips(root);
  if (status == 0) status = quibex::launches(root, count);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
