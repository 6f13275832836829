// Computer use on Wayland, on the compositor in $WAYLAND_DISPLAY (run it through
// wayland_bench.sh, which starts headless sway): the screenshot action's work (wlr-screencopy
// capture, PNG, Base64, the result line) alternating with `grim - | base64 -w0` on the same
// screen in the same run, and a click's round trip on the GTK test window (native Wayland):
// from the action entering the dispatcher to its result, and to the window reporting the
// press. Prints medians and bests in milliseconds and the screenshot ratio.
// Usage: computer_use_wayland_bench RUNS GTK_TEST_APP
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "computer_use/dispatcher.h"
#include "computer_use/png_encoder.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/wayland/wayland_computer_desktop.h"
#include "platform/linux/wayland/wayland_input_watch.h"
#include "platform/sim/sim_computer_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, std::vector<double> times, std::size_t bytes) {
  std::sort(times.begin(), times.end());
  std::printf("%-48s median %7.2f ms  best %7.2f ms", name, times[times.size() / 2], times.front());
  if (bytes) std::printf("  png %zu bytes", bytes);
  std::printf("\n");
}

// The GTK test window, read line by line on a thread of its own.
struct TestWindow {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<quibex::Json> layout;
  int presses = 0;
  Clock::time_point lastPress;

  explicit TestWindow(const std::string& program) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    setenv("GDK_BACKEND", "wayland", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fdopen(fds[0], "r");
    reader = std::thread([this] {
      char line[4096];
      while (std::fgets(line, sizeof line, out)) {
        auto json = quibex::parseJson(line);
        if (!json) continue;
        std::lock_guard lock(mutex);
        if (json->contains("ready")) layout = *json;
        if (json->value("event", "") == "press") {
          ++presses;
          lastPress = Clock::now();
        }
        changed.notify_all();
      }
    });
  }
  ~TestWindow() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    reader.join();
    if (out) std::fclose(out);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quibex;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS GTK_TEST_APP\n", argv[0]);
    return 2;
  }
  auto desktop = WaylandComputerDesktop::open({"", nullptr, ""});
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  const ScreenSize size = (*desktop)->displaySize();
  TestWindow window(argv[2]);
  {
    std::unique_lock lock(window.mutex);
    if (!window.changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return window.layout.has_value(); })) {
      std::fprintf(stderr, "the GTK test window did not come up\n");
      return 1;
    }
  }
  std::printf("display %dx%d (sway, pixman renderer), %d runs, the GTK test window full screen\n",
              size.width, size.height, runs);

  std::vector<double> ours, captureOnly, grimTimes;
  std::size_t ourBytes = 0, grimBytes = 0;
  for (int i = 0; i < runs; ++i) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Clock::duration capture{};
    auto start = Clock::now();
    (*desktop)->run([&](DesktopWorkerContext& context) {
      auto t0 = Clock::now();
      auto frame = context.capture.capture(size);
      capture = Clock::now() - t0;
      if (!frame) {
        std::fprintf(stderr, "capture failed: %s\n", frame.error().c_str());
        std::exit(1);
      }
      auto png = encodePng(*frame);
      ourBytes = png->size();
      ComputerActionResult result;
      result.base64Image = base64Encode(*png);
      result.width = frame->width;
      result.height = frame->height;
      std::string line = computerUseResultCommand("bench", result).encodeLine();
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
    }
    ours.push_back(ms(Clock::now() - start));
    captureOnly.push_back(ms(capture));

    auto t2 = Clock::now();
    FILE* pipe = popen("grim - | base64 -w0", "r");
    std::string encoded;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) encoded.append(buf, n);
    pclose(pipe);
    grimTimes.push_back(ms(Clock::now() - t2));
    grimBytes = encoded.size() * 3 / 4;
  }
  report("screenshot action (screencopy, PNG, Base64, line)", ours, ourBytes);
  report("  of which the screencopy capture", captureOnly, 0);
  report("grim - | base64 -w0", grimTimes, grimBytes);
  std::printf("screenshot action / grim (medians): %.2f (below 1: faster than grim)\n",
              median(ours) / median(grimTimes));

  // Clicks on the pad through the dispatcher and backend, as the host runs them.
  GlibMainLoop loop;
  SimCursorOverlayWindow overlay;
  WaylandUserInputWatch watch("", (*desktop)->agentActivity());
  ComputerUseSessionController controller(loop, watch, overlay);
  DesktopComputerUseBackend backend(loop, **desktop, controller,
                                    ComputerUseAccessibilityAccess{[] { return false; }, {}});
  ComputerUseActionGate gate(loop);
  std::optional<ComputerActionResult> last;
  ComputerUseDispatcher dispatcher(loop, gate, backend,
                                   [&](const std::string&, ComputerActionResult r) {
                                     last = std::move(r);
                                     loop.quit();
                                   });
  const Json& pad = (*window.layout)["pad"];
  int x = pad[0].get<int>() + pad[2].get<int>() / 2, y = pad[1].get<int>() + pad[3].get<int>() / 2;
  std::string action = R"({"action":"left_click","coordinate":[)" + std::to_string(x) + "," +
                       std::to_string(y) + "]}";
  std::vector<double> toResult, toWindow;
  for (int i = 0; i < runs; ++i) {
    int before;
    {
      std::lock_guard lock(window.mutex);
      before = window.presses;
    }
    last.reset();
    auto start = Clock::now();
    dispatcher.handleComputerUseAction("bench", action);
    if (!last) loop.run();
    toResult.push_back(ms(Clock::now() - start));
    if (last->error) {
      std::fprintf(stderr, "click failed: %s\n", last->error->c_str());
      return 1;
    }
    std::unique_lock lock(window.mutex);
    if (!window.changed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return window.presses > before; })) {
      std::fprintf(stderr, "the window saw no press\n");
      return 1;
    }
    toWindow.push_back(ms(window.lastPress - start));
    lock.unlock();
    // Clicks further apart than a double-click, so each is a single press.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  report("click: action in, result out", toResult, 0);
  report("click: action in, the window reports the press", toWindow, 0);
  return 0;
}
