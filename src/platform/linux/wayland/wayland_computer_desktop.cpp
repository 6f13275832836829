#include "platform/linux/wayland/wayland_computer_desktop.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/wayland/sway_windows.h"
#include "platform/linux/wayland/wayland_support.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quibex {

void WaylandAgentActivity::note() {
  std::lock_guard lock(mutex_);
  last_ = Clock::now();
}

std::optional<WaylandAgentActivity::Clock::time_point> WaylandAgentActivity::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

namespace {

// Modifiers come first in every keymap, so a modifier held across a keymap change keeps its
// key code.
constexpr std::uint32_t kBaseModifiers[] = {0xffe1 /* Shift_L */, 0xffe3 /* Control_L */,
                                            0xffe9 /* Alt_L */, 0xffeb /* Super_L */};
// X11 key codes stop at 255, and XWayland programs see the same keymap: 247 keys.
constexpr std::size_t kMaxKeys = 255 - 8;

std::vector<std::uint32_t> baseKeysyms() {
  std::vector<std::uint32_t> keys(std::begin(kBaseModifiers), std::end(kBaseModifiers));
  for (std::uint32_t c = 0x20; c <= 0x7e; ++c) keys.push_back(c);
  for (std::uint32_t k : {0xff0dU, 0xff8dU, 0xff09U, 0xff08U, 0xffffU, 0xff1bU, 0xff50U, 0xff51U,
                          0xff52U, 0xff53U, 0xff54U, 0xff55U, 0xff56U, 0xff57U})
    keys.push_back(k);
  for (std::uint32_t f = 0xffbe; f <= 0xffc9; ++f) keys.push_back(f);  // F1 to F12
  return keys;
}

std::uint32_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

namespace {

struct Output {
  wl_output* output = nullptr;
  std::uint32_t name = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;  // current mode, in pixels
  int scale = 1;
};

constexpr ScreenPoint kUnknownPosition{INT_MIN, INT_MIN};

// Input through the compositor's virtual devices. The pointer's absolute motion spans the
// whole output layout; points of the main output are mapped onto it.
class VirtualInput final : public SyntheticInput {
 public:
  VirtualInput(WaylandConnection& wl, const Output& main, const std::vector<Output>& outputs,
               zwlr_virtual_pointer_v1* pointer, zwp_virtual_keyboard_v1* keyboard,
               std::shared_ptr<WaylandAgentActivity> activity,
               std::function<std::optional<SwayWindow>(ScreenPoint)> windowAt)
      : wl_(wl),
        main_(main),
        pointer_(pointer),
        keyboard_(keyboard),
        activity_(std::move(activity)),
        windowAt_(std::move(windowAt)),
        start_(std::chrono::steady_clock::now()) {
    // The layout's bounding box in logical coordinates.
    bool first = true;
    for (const auto& o : outputs) {
      int scale = std::max(1, o.scale);
      int x2 = o.x + o.width / scale, y2 = o.y + o.height / scale;
      if (first) {
        left_ = o.x;
        top_ = o.y;
        right_ = x2;
        bottom_ = y2;
        first = false;
      } else {
        left_ = std::min(left_, o.x);
        top_ = std::min(top_, o.y);
        right_ = std::max(right_, x2);
        bottom_ = std::max(bottom_, y2);
      }
    }
    base_ = baseKeysyms();
  }

  tl::expected<void, std::string> movePointer(ScreenPoint to) override {
    if (!pointer_) return tl::unexpected(std::string(WaylandTexts::noPointer));
    // Putting the pointer back where nobody knows it was does nothing.
    if (to == kUnknownPosition) return {};
    int scale = std::max(1, main_.scale);
    long x = main_.x + to.x / scale - left_;
    long y = main_.y + to.y / scale - top_;
    x = std::clamp<long>(x, 0, right_ - left_ - 1);
    y = std::clamp<long>(y, 0, bottom_ - top_ - 1);
    activity_->note();
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, now(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
        static_cast<std::uint32_t>(right_ - left_), static_cast<std::uint32_t>(bottom_ - top_));
    zwlr_virtual_pointer_v1_frame(pointer_);
    position_ = to;
    return wl_.sync();
  }

  tl::expected<void, std::string> button(PointerButton b, bool press) override {
    if (!pointer_) return tl::unexpected(std::string(WaylandTexts::noPointer));
    activity_->note();
    int n = static_cast<int>(b);
    if (n >= 4) {
      // The wheel: one notch per press, nothing on release.
      if (!press) return {};
      std::uint32_t axis =
          n <= 5 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
      // Up is a negative step; sideways the sign is the one native clients on sway read as
      // left (positive) and right (negative), as the Wayland desktop test checks.
      int step = (n == 4 || n == 7) ? -1 : 1;
      std::uint32_t t = now();
      zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, t, axis, wl_fixed_from_int(15 * step), step);
      zwlr_virtual_pointer_v1_frame(pointer_);
      return wl_.sync();
    }
    std::uint32_t code = b == PointerButton::left    ? BTN_LEFT
                         : b == PointerButton::right ? BTN_RIGHT
                                                     : BTN_MIDDLE;
    zwlr_virtual_pointer_v1_button(
        pointer_, now(), code,
        press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    if (press)
      heldButtons_.insert(b);
    else
      heldButtons_.erase(b);
    return wl_.sync();
  }

  tl::expected<void, std::string> key(std::uint32_t keysym, bool press) override {
    if (!keyboard_) return tl::unexpected(std::string(WaylandTexts::noKeyboard));
    auto code = keyFor({keysym});
    if (!code) return tl::unexpected(code.error());
    auto index = indexOf(keysym);
    activity_->note();
    zwp_virtual_keyboard_v1_key(
        keyboard_, now(), static_cast<std::uint32_t>(*index + 1),
        press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (press)
      heldKeys_.insert(keysym);
    else
      heldKeys_.erase(keysym);
    // The compositor takes the modifier state from the device, not from its keys.
    if (std::uint32_t mask = modifierMask(keysym)) {
      depressed_ = press ? depressed_ | mask : depressed_ & ~mask;
      zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed_, 0, 0, 0);
    }
    return wl_.sync();
  }

  tl::expected<void, std::string> typeKeysym(std::uint32_t keysym) override {
    if (auto down = key(keysym, true); !down) return down;
    return key(keysym, false);
  }

  tl::expected<void, std::string> beginTyping(const std::vector<std::uint32_t>& keysyms) override {
    if (!keyboard_) return tl::unexpected(std::string(WaylandTexts::noKeyboard));
    // Bind as many of the text's symbols at once as fit, so a long text needs few keymaps.
    std::vector<std::uint32_t> unique;
    std::set<std::uint32_t> seen;
    for (auto k : keysyms)
      if (seen.insert(k).second) unique.push_back(k);
    if (unique.size() > kMaxKeys - base_.size()) unique.resize(kMaxKeys - base_.size());
    auto bound = keyFor(unique);
    if (!bound) return tl::unexpected(bound.error());
    return {};
  }

  bool isHostWindowAt(ScreenPoint point) override {
    auto window = windowAt_ ? windowAt_(point) : std::nullopt;
    return window && window->pid == ::getpid();
  }

  tl::expected<ScreenPoint, std::string> pointerPosition() override {
    // Wayland tells no program where the pointer is: this is where the agent left it, or
    // (before its first move) a point that moving back to leaves the pointer alone.
    return position_.value_or(kUnknownPosition);
  }

  void releaseAll() {
    for (auto k : std::vector<std::uint32_t>(heldKeys_.begin(), heldKeys_.end()))
      (void)key(k, false);
    for (auto b : std::vector<PointerButton>(heldButtons_.begin(), heldButtons_.end()))
      (void)button(b, false);
  }

 private:
  std::uint32_t now() const { return millisecondsSince(start_); }

  // The real modifiers' bits, which every keymap numbers alike.
  static std::uint32_t modifierMask(std::uint32_t keysym) {
    switch (keysym) {
      case 0xffe1:
      case 0xffe2:
        return 1U << 0;  // Shift
      case 0xffe3:
      case 0xffe4:
        return 1U << 2;  // Control
      case 0xffe9:
      case 0xffea:
        return 1U << 3;  // Mod1
      case 0xffeb:
      case 0xffec:
        return 1U << 6;  // Mod4
    }
    return 0;
  }

  std::optional<std::size_t> indexOf(std::uint32_t keysym) const {
    auto it = std::find(keys_.begin(), keys_.end(), keysym);
    if (it == keys_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys_.begin());
  }

  // Makes sure every one of `wanted` has a key, uploading a new keymap when one lacks it:
  // the present keys plus the new ones, or (when they do not fit) the base keys plus the
  // wanted ones.
  tl::expected<void, std::string> keyFor(const std::vector<std::uint32_t>& wanted) {
    std::vector<std::uint32_t> missing;
    if (keys_.empty()) missing = base_;
    for (auto k : wanted)
      if (!indexOf(k) && std::find(missing.begin(), missing.end(), k) == missing.end())
        missing.push_back(k);
    if (missing.empty()) return {};
    std::vector<std::uint32_t> next = keys_;
    if (next.size() + missing.size() > kMaxKeys) {
      next = base_;
      for (auto k : wanted)
        if (std::find(next.begin(), next.end(), k) == next.end()) next.push_back(k);
      // Keys held down keep a key.
      for (auto k : heldKeys_)
        if (std::find(next.begin(), next.end(), k) == next.end()) next.push_back(k);
    } else {
      next.insert(next.end(), missing.begin(), missing.end());
    }
    if (next.size() > kMaxKeys)
      return tl::unexpected(std::string("too many distinct keys at once"));
    if (auto uploaded = uploadVirtualKeyboardKeymap(keyboard_, waylandKeymapText(next)); !uploaded)
      return tl::unexpected(uploaded.error());
    keys_ = std::move(next);
    return wl_.sync();
  }

  WaylandConnection& wl_;
  Output main_;
  zwlr_virtual_pointer_v1* pointer_;
  zwp_virtual_keyboard_v1* keyboard_;
  std::shared_ptr<WaylandAgentActivity> activity_;
  std::function<std::optional<SwayWindow>(ScreenPoint)> windowAt_;
  std::chrono::steady_clock::time_point start_;
  int left_ = 0, top_ = 0, right_ = 1, bottom_ = 1;
  std::optional<ScreenPoint> position_;
  std::vector<std::uint32_t> base_;
  std::vector<std::uint32_t> keys_;
  std::set<std::uint32_t> heldKeys_;
  std::set<PointerButton> heldButtons_;
  std::uint32_t depressed_ = 0;
};

// DRM four-character codes.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
         static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// One frame of the main output through wlr-screencopy into a shared-memory buffer that is
// kept between captures of the same size.
class ScreencopyCapture final : public ScreenCapture {
 public:
  ScreencopyCapture(WaylandConnection& wl, wl_shm* shm, zwlr_screencopy_manager_v1* manager,
                    wl_output* output)
      : wl_(wl), shm_(shm), manager_(manager), output_(output) {}
  ~ScreencopyCapture() override { dropBuffer(); }

  tl::expected<CapturedImage, std::string> capture(ScreenSize size) override {
    if (!manager_ || !shm_) return tl::unexpected(std::string(WaylandTexts::noCapture));
    Frame frame;
    zwlr_screencopy_frame_v1* handle =
        zwlr_screencopy_manager_v1_capture_output(manager_, 0, output_);
    static const zwlr_screencopy_frame_v1_listener listener = {
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
           std::uint32_t height, std::uint32_t stride) {
          auto* f = static_cast<Frame*>(data);
          f->format = format;
          f->width = width;
          f->height = height;
          f->stride = stride;
          f->described = true;
        },
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
          static_cast<Frame*>(data)->yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
        },
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
          static_cast<Frame*>(data)->ready = true;
        },
        [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
    };
    zwlr_screencopy_frame_v1_add_listener(handle, &listener, &frame);
    struct Destroy {
      zwlr_screencopy_frame_v1* h;
      ~Destroy() { zwlr_screencopy_frame_v1_destroy(h); }
    } destroy{handle};

    auto described = wl_.dispatchUntil([&] { return frame.described || frame.failed; });
    if (!described) return tl::unexpected(described.error());
    if (frame.failed) return tl::unexpected(std::string("the compositor refused the capture"));
    auto buffer = bufferFor(frame);
    if (!buffer) return tl::unexpected(buffer.error());
    zwlr_screencopy_frame_v1_copy(handle, *buffer);
    auto copied = wl_.dispatchUntil([&] { return frame.ready || frame.failed; });
    if (!copied) return tl::unexpected(copied.error());
    if (frame.failed)
      return tl::unexpected(std::string("the compositor failed to copy the screen"));

    CapturedImage image;
    image.width = std::min<int>(size.width, static_cast<int>(frame.width));
    image.height = std::min<int>(size.height, static_cast<int>(frame.height));
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    bool swap = frame.format == kXBGR || frame.format == kABGR;
    const auto* src = static_cast<const std::uint8_t*>(map_);
    for (int row = 0; row < image.height; ++row) {
      int from = frame.yInvert ? static_cast<int>(frame.height) - 1 - row : row;
      const std::uint8_t* in = src + static_cast<std::size_t>(from) * frame.stride;
      std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(row) * image.width * 4;
      if (!swap) {
        std::memcpy(out, in, static_cast<std::size_t>(image.width) * 4);
      } else {
        for (int x = 0; x < image.width; ++x) {
          out[x * 4 + 0] = in[x * 4 + 2];
          out[x * 4 + 1] = in[x * 4 + 1];
          out[x * 4 + 2] = in[x * 4 + 0];
          out[x * 4 + 3] = 0;
        }
      }
    }
    return image;
  }

 private:
  // The buffer event names wl_shm formats, which number ARGB8888 and XRGB8888 0 and 1 and
  // every other format by its DRM code.
  static constexpr std::uint32_t kARGB = WL_SHM_FORMAT_ARGB8888;
  static constexpr std::uint32_t kXRGB = WL_SHM_FORMAT_XRGB8888;
  static constexpr std::uint32_t kXBGR = fourcc('X', 'B', '2', '4');
  static constexpr std::uint32_t kABGR = fourcc('A', 'B', '2', '4');

  struct Frame {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    bool described = false, yInvert = false, ready = false, failed = false;
  };

  tl::expected<wl_buffer*, std::string> bufferFor(const Frame& frame) {
    std::uint32_t shmFormat = frame.format;
    if (frame.format != kXRGB && frame.format != kARGB && frame.format != kXBGR &&
        frame.format != kABGR)
      return tl::unexpected(
          "the compositor offers the screen in a pixel format Quibex does not "
          "read (" +
          std::to_string(frame.format) + ")");
    if (frame.stride < frame.width * 4 || frame.height == 0)
      return tl::unexpected(std::string("the compositor described an impossible frame"));
    if (buffer_ && bufferFormat_ == shmFormat && bufferWidth_ == frame.width &&
        bufferHeight_ == frame.height && bufferStride_ == frame.stride)
      return buffer_;
    dropBuffer();
    std::size_t bytes = static_cast<std::size_t>(frame.stride) * frame.height;
    auto fd = WaylandConnection::sharedMemory(bytes);
    if (!fd) return tl::unexpected(fd.error());
    map_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      return tl::unexpected(std::string("cannot map the capture buffer"));
    }
    mapBytes_ = bytes;
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd->get(), static_cast<std::int32_t>(bytes));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(frame.width),
                                        static_cast<std::int32_t>(frame.height),
                                        static_cast<std::int32_t>(frame.stride), shmFormat);
    wl_shm_pool_destroy(pool);
    bufferFormat_ = shmFormat;
    bufferWidth_ = frame.width;
    bufferHeight_ = frame.height;
    bufferStride_ = frame.stride;
    return buffer_;
  }

  void dropBuffer() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (map_) munmap(map_, mapBytes_);
    buffer_ = nullptr;
    map_ = nullptr;
  }

  WaylandConnection& wl_;
  wl_shm* shm_;
  zwlr_screencopy_manager_v1* manager_;
  wl_output* output_;
  wl_buffer* buffer_ = nullptr;
  void* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  std::uint32_t bufferFormat_ = 0, bufferWidth_ = 0, bufferHeight_ = 0, bufferStride_ = 0;
};

}  // namespace

struct WaylandComputerDesktop::Worker {
  std::unique_ptr<WaylandConnection> wl;
  std::vector<Output> outputs;
  Output main;
  wl_seat* seat = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  WaylandFacilities facilities;
  std::shared_ptr<WaylandAgentActivity> activity = std::make_shared<WaylandAgentActivity>();
  std::shared_ptr<AtspiBus> bus;
  std::string swaySocket;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(DesktopWorkerContext&)>> jobs;
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Worker() {
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    if (keyboardManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager));
    if (screencopy) zwlr_screencopy_manager_v1_destroy(screencopy);
    for (auto& o : outputs) wl_output_destroy(o.output);
    if (shm) wl_shm_destroy(shm);
    if (seat) wl_seat_destroy(seat);
    if (wl) wl->flush();
  }

  // The window on top at a point of the main output, in the main output's coordinates;
  // nullopt where the compositor does not say.
  std::optional<SwayWindow> windowAt(ScreenPoint p) const {
    if (swaySocket.empty()) return std::nullopt;
    auto tree = swayTree(swaySocket);
    if (!tree) return std::nullopt;
    auto w = swayWindowAt(*tree, {main.x + p.x, main.y + p.y});
    if (w) {
      w->x -= main.x;
      w->y -= main.y;
    }
    return w;
  }

  void loop() {
    auto at = [this](ScreenPoint p) { return windowAt(p); };
    VirtualInput input(*wl, main, outputs, pointer, keyboard, activity, at);
    ScreencopyCapture capture(*wl, shm, screencopy, main.output);
    // Wayland says no client which window is on top at a point, and GTK on Wayland reports
    // positions relative to its window; the window's place from the compositor maps the
    // point into them. Where the compositor does not say, there is no accessible hit test
    // (it could press something hidden under another window) and clicks use the pointer.
    // This process's own windows are never the agent's to use.
    AtspiAccessibility accessibility(
        bus, [this](ScreenPoint p) -> std::optional<AccessibleWindowAt> {
          auto w = windowAt(p);
          if (!w || w->pid == ::getpid()) return std::nullopt;
          // XWayland clients know their place on the X screen, which is the layout.
          if (w->xwayland) return AccessibleWindowAt{w->pid, ScreenPoint{-main.x, -main.y}};
          return AccessibleWindowAt{w->pid, ScreenPoint{w->x, w->y}};
        });
    DesktopWorkerContext context{input, accessibility, capture, stopping};
    for (;;) {
      std::function<void(DesktopWorkerContext&)> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !jobs.empty() || stopping; });
        if (jobs.empty()) break;  // stopping, nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job(context);
    }
    if (wl->usable()) input.releaseAll();
  }
};

tl::expected<std::unique_ptr<WaylandComputerDesktop>, std::string> WaylandComputerDesktop::open(
    const WaylandDesktopOptions& options) {
  auto wl = WaylandConnection::connect(options.waylandDisplay);
  if (!wl) return tl::unexpected(wl.error());
  auto worker = std::make_unique<Worker>();
  worker->wl = std::move(*wl);
  Worker* w = worker.get();
  auto globals = worker->wl->globals();
  if (!globals) return tl::unexpected(globals.error());
  for (const auto& g : *globals) {
    wl_registry* registry = worker->wl->registry();
    if (g.interface == wl_seat_interface.name && !w->seat) {
      w->seat = static_cast<wl_seat*>(
          wl_registry_bind(registry, g.name, &wl_seat_interface, std::min(g.version, 5u)));
    } else if (g.interface == wl_shm_interface.name) {
      w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, g.name, &wl_shm_interface, 1));
    } else if (g.interface == wl_output_interface.name) {
      Output o;
      o.name = g.name;
      o.output = static_cast<wl_output*>(
          wl_registry_bind(registry, g.name, &wl_output_interface, std::min(g.version, 2u)));
      w->outputs.push_back(o);
    } else if (g.interface == zwlr_screencopy_manager_v1_interface.name) {
      w->screencopy = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, g.name, &zwlr_screencopy_manager_v1_interface, 1));
    } else if (g.interface == zwlr_virtual_pointer_manager_v1_interface.name) {
      w->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, g.name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    } else if (g.interface == zwp_virtual_keyboard_manager_v1_interface.name) {
      w->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, g.name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (g.interface == "ext_idle_notifier_v1" || g.interface == "org_kde_kwin_idle") {
      w->facilities.idleNotify = true;
    }
  }
  // Output geometry and modes arrive as events on the bound outputs.
  static const wl_output_listener outputListener = {
      [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
         std::int32_t, const char*, const char*, std::int32_t) {
        auto* o = static_cast<Output*>(data);
        o->x = x;
        o->y = y;
      },
      [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
         std::int32_t) {
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* o = static_cast<Output*>(data);
        o->width = width;
        o->height = height;
      },
      [](void*, wl_output*) {},
      [](void* data, wl_output*, std::int32_t scale) { static_cast<Output*>(data)->scale = scale; },
      [](void*, wl_output*, const char*) {},
      [](void*, wl_output*, const char*) {},
  };
  for (auto& o : w->outputs) wl_output_add_listener(o.output, &outputListener, &o);
  if (auto synced = w->wl->sync(); !synced) return tl::unexpected(synced.error());
  if (w->outputs.empty() || !w->seat)
    return tl::unexpected(std::string("the Wayland compositor has no output or no seat"));
  w->main = w->outputs.front();
  for (const auto& o : w->outputs)
    if (o.x == 0 && o.y == 0) {
      w->main = o;
      break;
    }
  w->facilities.screencopy = w->screencopy != nullptr;
  w->facilities.virtualPointer = w->pointerManager != nullptr;
  w->facilities.virtualKeyboard = w->keyboardManager != nullptr;
  if (w->pointerManager)
    w->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(w->pointerManager, w->seat);
  if (w->keyboardManager)
    w->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(w->keyboardManager, w->seat);
  if (auto synced = w->wl->sync(); !synced) return tl::unexpected(synced.error());
  w->bus = options.accessibilityBus ? options.accessibilityBus : std::make_shared<AtspiBus>("");
  w->swaySocket = options.swaySocket;
  // From here on only the worker thread touches the connection.
  worker->thread = std::thread([w] { w->loop(); });
  return std::unique_ptr<WaylandComputerDesktop>(new WaylandComputerDesktop(std::move(worker)));
}

WaylandComputerDesktop::WaylandComputerDesktop(std::unique_ptr<Worker> worker)
    : worker_(std::move(worker)) {}

WaylandComputerDesktop::~WaylandComputerDesktop() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->wake.notify_all();
  worker_->thread.join();
}

ScreenSize WaylandComputerDesktop::displaySize() const {
  return {worker_->main.width, worker_->main.height};
}

void WaylandComputerDesktop::run(std::function<void(DesktopWorkerContext&)> job) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->wake.notify_one();
}

std::string WaylandComputerDesktop::rawInputUnavailable() const {
  const WaylandFacilities& f = worker_->facilities;
  if (!f.virtualPointer && !f.virtualKeyboard) return std::string(WaylandTexts::noRemoteInput);
  if (!f.idleNotify) return std::string(WaylandTexts::noInputWatch);
  return {};
}

const WaylandFacilities& WaylandComputerDesktop::facilities() const { return worker_->facilities; }

const std::shared_ptr<WaylandAgentActivity>& WaylandComputerDesktop::agentActivity() const {
  return worker_->activity;
}

}  // namespace quibex
