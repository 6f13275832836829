// The screenshot action's work (capture of the root, PNG, Base64, the result line) against a
// naive XGetImage + libpng at its default settings + Base64, on the display in $DISPLAY, in
// one run. Prints the median and best of each in milliseconds, and the PNG sizes.
// Usage: computer_use_screenshot_bench [RUNS] [busy]
#include <png.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "computer_use/dispatcher.h"
#include "computer_use/png_encoder.h"
#include "platform/linux/x11/x11_computer_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> times, std::size_t bytes) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %7.2f ms  best %7.2f ms  png %zu bytes\n", name,
              times[times.size() / 2], times.front(), bytes);
}

void writeToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// What a straightforward implementation does: XGetImage, then libpng with its defaults.
std::size_t naive(Display* display, std::string& line) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes a;
  XGetWindowAttributes(display, root, &a);
  XImage* image = XGetImage(display, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, writeToString, nullptr);
  png_set_IHDR(png, info, a.width, a.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(a.width) * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      row[x * 3] = (p >> 16) & 255;
      row[x * 3 + 1] = (p >> 8) & 255;
      row[x * 3 + 2] = p & 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  XDestroyImage(image);
  line = quibex::base64Encode(out);
  return out.size();
}

}  // namespace

// Covers the screen with a busy picture: gradients, and small dark marks like lines of
// text, so the encoders work on something closer to a real desktop than a plain root.
Window coverWithBusyPicture(Display* display) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes a;
  XGetWindowAttributes(display, root, &a);
  XSetWindowAttributes set{};
  set.override_redirect = True;
  Window w = XCreateWindow(display, root, 0, 0, a.width, a.height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &set);
  XMapRaised(display, w);
  XImage* image = XGetImage(display, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  unsigned seed = 12345;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = ((x * 255 / a.width) << 16) | ((y * 255 / a.height) << 8) | 0x80;
      if ((y / 14) % 2 == 0 && (x / 7) % 3 != 0) {
        seed = seed * 1103515245 + 12345;
        if ((seed >> 16) % 3 == 0) p = 0x202020;
      }
      XPutPixel(image, x, y, p);
    }
  GC gc = XCreateGC(display, w, 0, nullptr);
  XSync(display, False);
  XPutImage(display, w, gc, image, 0, 0, 0, 0, a.width, a.height);
  XFreeGC(display, gc);
  XDestroyImage(image);
  XSync(display, False);
  return w;
}

int main(int argc, char** argv) {
  using namespace quibex;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const bool busy = argc > 2 && std::string(argv[2]) == "busy";
  auto desktop = X11ComputerDesktop::open({});
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  const ScreenSize size = (*desktop)->displaySize();
  Window cover = busy ? coverWithBusyPicture(display) : None;
  std::printf("display %dx%d, %s, %d runs\n", size.width, size.height,
              busy ? "covered with a busy picture" : "as it is", runs);

  std::vector<double> ours, captureOnly, naiveTimes, importTimes;
  std::size_t ourBytes = 0, naiveBytes = 0, importBytes = 0;
  for (int i = 0; i < runs; ++i) {
    // The action's work as the worker does it, then the command line the host writes.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string line;
    Clock::duration capture{};
    auto start = Clock::now();
    (*desktop)->run([&](DesktopWorkerContext& context) {
      auto t0 = Clock::now();
      auto frame = context.capture.capture(size);
      capture = Clock::now() - t0;
      auto png = encodePng(*frame);
      ourBytes = png->size();
      ComputerActionResult result;
      result.base64Image = base64Encode(*png);
      result.width = frame->width;
      result.height = frame->height;
      line = computerUseResultCommand("bench", result).encodeLine();
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    ours.push_back(ms(Clock::now() - start));
    captureOnly.push_back(ms(capture));

    auto t1 = Clock::now();
    std::string naiveLine;
    naiveBytes = naive(display, naiveLine);
    naiveTimes.push_back(ms(Clock::now() - t1));

    auto t2 = Clock::now();
    FILE* pipe = popen("import -window root png:- | base64 -w0", "r");
    std::string encoded;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) encoded.append(buf, n);
    pclose(pipe);
    importTimes.push_back(ms(Clock::now() - t2));
    importBytes = encoded.size() * 3 / 4;
  }
  report("screenshot action (SHM, PNG, Base64, line)", ours, ourBytes);
  report("  of which the SHM capture", captureOnly, 0);
  report("naive XGetImage + default libpng + Base64", naiveTimes, naiveBytes);
  report("import -window root png:- | base64", importTimes, importBytes);
  std::sort(ours.begin(), ours.end());
  std::sort(importTimes.begin(), importTimes.end());
  std::printf("speed-up over import (medians): %.1fx\n",
              importTimes[importTimes.size() / 2] / ours[ours.size() / 2]);
  if (cover != None) XDestroyWindow(display, cover);
  XCloseDisplay(display);
  return 0;
}
