#include "platform/linux/x11_computer_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_support.h"

namespace quibex {

namespace {

constexpr std::uint32_t kShiftL = 0xffe1;
// Spare keys bound to missing symbols are unbound after this long without a job, late
// enough that every client has read the key events that used them.
constexpr auto kUnbindAfter = std::chrono::seconds(2);

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// XTest input on the worker's own connection, with the layout's key table and spare keys.
class XTestInput final : public SyntheticInput {
 public:
  explicit XTestInput(Display* display) : display_(display) {
    loadKeymap();
    // Our own raw button events tell when the server has delivered a button event.
    int event = 0, error = 0;
    if (XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) {
      int major = 2, minor = 2;
      if (XIQueryVersion(display_, &major, &minor) == Success) {
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {0};
        XISetMask(mask, XI_RawButtonPress);
        XISetMask(mask, XI_RawButtonRelease);
        XIEventMask m{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(display_, DefaultRootWindow(display_), &m, 1);
        ownDevices_ = x11::agentInputDevices(display_);
        confirmButtons_ = !ownDevices_.empty();
      }
    }
    XSync(display_, False);
  }

  // The server moves the pointer as soon as it reads a motion request but delivers button
  // events from its input queue later, at the pointer position of that moment. So before
  // the pointer moves, every button event sent so far must have been delivered.
  tl::expected<void, std::string> movePointer(ScreenPoint to) override {
    awaitButtons();
    if (!XTestFakeMotionEvent(display_, -1, to.x, to.y, CurrentTime))
      return tl::unexpected(std::string("XTestFakeMotionEvent failed"));
    XSync(display_, False);
    return {};
  }

  tl::expected<void, std::string> button(PointerButton b, bool press) override {
    unsigned number = static_cast<unsigned>(b);
    if (!XTestFakeButtonEvent(display_, number, press ? True : False, CurrentTime))
      return tl::unexpected(std::string("XTestFakeButtonEvent failed"));
    if (press)
      buttons_.insert(number);
    else
      buttons_.erase(number);
    if (confirmButtons_) ++unconfirmed_;
    XFlush(display_);
    return {};
  }

  /// Waits (up to a second) until the server has delivered every button event sent.
  void awaitButtons() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (unconfirmed_ > 0) {
      while (unconfirmed_ > 0 && XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (unconfirmed_ == 0) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        unconfirmed_ = 0;  // the server did not report them; go on rather than hang
        break;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  tl::expected<void, std::string> key(std::uint32_t keysym, bool press) override {
    auto code = keycodeFor(keysym, /*allowShifted=*/false);
    if (!code) return tl::unexpected(code.error());
    return sendKey(code->first, press);
  }

  tl::expected<void, std::string> typeKeysym(std::uint32_t keysym) override {
    auto code = keycodeFor(keysym, /*allowShifted=*/true);
    if (!code) return tl::unexpected(code.error());
    std::optional<KeyCode> shift;
    if (code->second) {
      auto s = keycodeFor(kShiftL, false);
      if (!s) return tl::unexpected(s.error());
      shift = s->first;
      if (auto r = sendKey(*shift, true); !r) return r;
    }
    auto down = sendKey(code->first, true);
    auto up = sendKey(code->first, false);
    if (shift) (void)sendKey(*shift, false);
    if (!down) return down;
    return up;
  }

  tl::expected<ScreenPoint, std::string> pointerPosition() override {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy,
                       &mask))
      return tl::unexpected(std::string("the pointer is on another screen"));
    return ScreenPoint{rx, ry};
  }

  /// Releases every key and button still held by the agent.
  void releaseAll() {
    for (KeyCode code : std::set<KeyCode>(keys_)) (void)sendKey(code, false);
    for (unsigned b : std::set<unsigned>(buttons_))
      XTestFakeButtonEvent(display_, b, False, CurrentTime);
    buttons_.clear();
    XSync(display_, False);
  }

  /// Called after each job: waits for its button events and notes keyboard mapping
  /// changes made by others.
  void noteMappingChanges() {
    awaitButtons();
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
  }

  /// Gives the spare keys back their empty binding once nothing has used them for a while.
  void unbindSpareKeys() {
    if (bound_.empty() || !keys_.empty()) return;
    for (const auto& [code, sym] : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, code, 2, none, 1);
      (void)sym;
    }
    bound_.clear();
    XSync(display_, False);
    stale_ = true;
  }
  bool hasBoundKeys() const { return !bound_.empty(); }

 private:
  void handle(XEvent& event) {
    if (event.type == MappingNotify && event.xmapping.request != MappingPointer) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (bound_.empty()) stale_ = true;
      return;
    }
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) return;
    if (!XGetEventData(display_, cookie)) return;
    auto* raw = static_cast<XIRawEvent*>(cookie->data);
    if ((cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) &&
        ownDevices_.count(raw->sourceid) && unconfirmed_ > 0)
      --unconfirmed_;
    XFreeEventData(display_, cookie);
  }

  tl::expected<void, std::string> sendKey(KeyCode code, bool press) {
    if (!XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime))
      return tl::unexpected(std::string("XTestFakeKeyEvent failed"));
    if (press)
      keys_.insert(code);
    else
      keys_.erase(code);
    XFlush(display_);
    return {};
  }

  void loadKeymap() {
    XDisplayKeycodes(display_, &minCode_, &maxCode_);
    int count = maxCode_ - minCode_ + 1;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode_), count, &perCode_);
    unshifted_.clear();
    shifted_.clear();
    spare_.clear();
    for (int i = 0; i < count; ++i) {
      KeyCode code = static_cast<KeyCode>(minCode_ + i);
      KeySym* row = syms + i * perCode_;
      bool empty = true;
      for (int level = 0; level < perCode_; ++level)
        if (row[level] != NoSymbol) empty = false;
      if (empty) {
        spare_.push_back(code);
        continue;
      }
      if (row[0] != NoSymbol) unshifted_.emplace(static_cast<std::uint32_t>(row[0]), code);
      if (perCode_ > 1 && row[1] != NoSymbol)
        shifted_.emplace(static_cast<std::uint32_t>(row[1]), code);
    }
    if (syms) XFree(syms);
    stale_ = false;
  }

  // The key code for a keysym and whether it needs Shift; binds a spare key when no key
  // of the layout has it.
  tl::expected<std::pair<KeyCode, bool>, std::string> keycodeFor(std::uint32_t keysym,
                                                                 bool allowShifted) {
    if (stale_) loadKeymap();
    for (const auto& [code, sym] : bound_)
      if (sym == keysym) return std::pair<KeyCode, bool>{code, false};
    if (auto it = unshifted_.find(keysym); it != unshifted_.end())
      return std::pair<KeyCode, bool>{it->second, false};
    if (allowShifted)
      if (auto it = shifted_.find(keysym); it != shifted_.end())
        return std::pair<KeyCode, bool>{it->second, true};
    // Bind a spare key: round robin, so a key is rebound only after every other spare was
    // used (clients read key events after the binding they were sent with).
    std::vector<KeyCode> candidates;
    for (KeyCode code : spare_)
      if (!keys_.count(code)) candidates.push_back(code);
    if (candidates.empty()) return tl::unexpected("no key can produce keysym " + hex(keysym));
    KeyCode code = candidates[nextSpare_++ % candidates.size()];
    KeySym both[2] = {static_cast<KeySym>(keysym), static_cast<KeySym>(keysym)};
    x11::ErrorTrap trap(display_);
    XChangeKeyboardMapping(display_, code, 2, both, 1);
    if (int error = trap.sync())
      return tl::unexpected("binding keysym " + hex(keysym) + " failed (X error " +
                            std::to_string(error) + ")");
    bound_[code] = keysym;
    return std::pair<KeyCode, bool>{code, false};
  }

  Display* display_;
  int minCode_ = 8, maxCode_ = 255, perCode_ = 1;
  std::map<std::uint32_t, KeyCode> unshifted_, shifted_;
  std::vector<KeyCode> spare_;
  std::map<KeyCode, std::uint32_t> bound_;
  std::size_t nextSpare_ = 0;
  bool stale_ = false;
  std::set<KeyCode> keys_;
  std::set<unsigned> buttons_;
  int xiOpcode_ = 0;
  std::set<int> ownDevices_;
  bool confirmButtons_ = false;
  int unconfirmed_ = 0;
};

// One frame of the root window through MIT-SHM (XGetImage when shared memory is not
// possible), converted to B, G, R, X bytes.
class RootCapture final : public ScreenCapture {
 public:
  explicit RootCapture(Display* display) : display_(display) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps);
  }
  ~RootCapture() override { dropShm(); }

  tl::expected<CapturedImage, std::string> capture(ScreenSize size) override {
    Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, root, &attributes))
      return tl::unexpected(std::string("cannot read the root window"));
    int width = std::min(size.width, attributes.width);
    int height = std::min(size.height, attributes.height);
    if (width < 1 || height < 1) return tl::unexpected(std::string("the display is empty"));
    XImage* image = nullptr;
    bool shared = false;
    if (shm_ && ensureShm(attributes.visual, attributes.depth, width, height)) {
      x11::ErrorTrap trap(display_);
      if (XShmGetImage(display_, root, shmImage_, 0, 0, AllPlanes) && trap.sync() == 0) {
        image = shmImage_;
        shared = true;
      }
    }
    if (!image) image = XGetImage(display_, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return tl::unexpected(std::string("XGetImage of the root window failed"));
    CapturedImage out = convert(image, width, height);
    if (!shared) XDestroyImage(image);
    return out;
  }

 private:
  bool ensureShm(Visual* visual, int depth, int width, int height) {
    if (shmImage_ && shmImage_->width == width && shmImage_->height == height) return true;
    dropShm();
    shmImage_ =
        XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shmImage_) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      shm_ = false;
      return false;
    }
    info_.shmaddr = shmImage_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    x11::ErrorTrap trap(display_);
    XShmAttach(display_, &info_);
    bool attached = trap.sync() == 0;
    // Removed now; the segment lives until both sides have detached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(info_.shmaddr);
      shmImage_->data = nullptr;
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      shm_ = false;  // a server on another machine: plain XGetImage from now on
      return false;
    }
    attached_ = true;
    return true;
  }

  void dropShm() {
    if (!shmImage_) return;
    if (attached_) XShmDetach(display_, &info_);
    XSync(display_, False);
    shmdt(info_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    attached_ = false;
  }

  static CapturedImage convert(XImage* image, int width, int height) {
    CapturedImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 4);
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                        image->byte_order == LSBFirst;
    if (direct) {
      for (int y = 0; y < height; ++y)
        std::memcpy(out.pixels.data() + static_cast<size_t>(y) * width * 4,
                    image->data + static_cast<size_t>(y) * image->bytes_per_line,
                    static_cast<size_t>(width) * 4);
      return out;
    }
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (!mask) return 0;
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    std::uint8_t* dst = out.pixels.data();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x, dst += 4) {
        unsigned long p = XGetPixel(image, x, y);
        dst[0] = channel(p, image->blue_mask);
        dst[1] = channel(p, image->green_mask);
        dst[2] = channel(p, image->red_mask);
        dst[3] = 0;
      }
    return out;
  }

  Display* display_;
  bool shm_ = false;
  XShmSegmentInfo info_{};
  XImage* shmImage_ = nullptr;
  bool attached_ = false;
};

// The process whose window is on top at a point, from _NET_WM_PID of that top-level or of
// the client window a window manager frame holds. The agent cursor is skipped.
std::optional<pid_t> pidAt(Display* display, ScreenPoint point) {
  Window root = DefaultRootWindow(display);
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom cursorAtom = XInternAtom(display, "_QUIBEX_AGENT_CURSOR", False);
  auto readPid = [&](Window w) -> std::optional<pid_t> {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success)
      return std::nullopt;
    std::optional<pid_t> pid;
    if (data && count == 1 && format == 32)
      pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    if (data) XFree(data);
    return pid;
  };
  auto hasProperty = [&](Window w, Atom atom) {
    int count = 0;
    Atom* atoms = XListProperties(display, w, &count);
    bool found = false;
    for (int i = 0; i < count; ++i)
      if (atoms[i] == atom) found = true;
    if (atoms) XFree(atoms);
    return found;
  };
  x11::ErrorTrap trap(display);  // windows may vanish while we look
  Window rootOut, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, root, &rootOut, &parent, &kids, &n)) return std::nullopt;
  std::optional<pid_t> found;
  for (unsigned i = n; i-- > 0 && !found;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, kids[i], &a)) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
    if (point.x < a.x || point.y < a.y || point.x >= a.x + a.width + 2 * a.border_width ||
        point.y >= a.y + a.height + 2 * a.border_width)
      continue;
    if (hasProperty(kids[i], cursorAtom)) continue;
    if (auto pid = readPid(kids[i])) {
      found = pid;
      break;
    }
    // A window manager frame: the client is one or two levels down.
    std::vector<Window> level{kids[i]};
    for (int depth = 0; depth < 2 && !found; ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        Window r, p;
        Window* sub = nullptr;
        unsigned m = 0;
        if (!XQueryTree(display, w, &r, &p, &sub, &m)) continue;
        for (unsigned k = 0; k < m && !found; ++k) {
          if (auto pid = readPid(sub[k])) found = pid;
          next.push_back(sub[k]);
        }
        if (sub) XFree(sub);
      }
      level = std::move(next);
    }
    break;  // the topmost window at the point decides, pid or not
  }
  if (kids) XFree(kids);
  trap.sync();
  return found;
}

}  // namespace

struct X11ComputerDesktop::Worker {
  std::unique_ptr<x11::Connection> connection;
  ScreenSize size;
  std::shared_ptr<AtspiBus> bus;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(DesktopWorkerContext&)>> jobs;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void loop() {
    XTestInput input(connection->display);
    RootCapture capture(connection->display);
    Display* display = connection->display;
    AtspiAccessibility accessibility(bus, [display](ScreenPoint p) { return pidAt(display, p); });
    DesktopWorkerContext context{input, accessibility, capture, stopping};
    for (;;) {
      std::function<void(DesktopWorkerContext&)> job;
      {
        std::unique_lock lock(mutex);
        bool ready = wake.wait_for(lock, kUnbindAfter, [&] { return !jobs.empty() || stopping; });
        if (!ready) {
          lock.unlock();
          if (!connection->broken) input.unbindSpareKeys();
          continue;
        }
        if (jobs.empty()) break;  // stopping, nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job(context);
      if (!connection->broken) input.noteMappingChanges();
    }
    if (!connection->broken) {
      input.releaseAll();
      input.unbindSpareKeys();
    }
  }
};

tl::expected<std::unique_ptr<X11ComputerDesktop>, std::string> X11ComputerDesktop::open(
    const X11DesktopOptions& options) {
  auto connection = x11::open(options.displayName);
  if (!connection)
    return tl::unexpected("cannot open X display \"" + x11::displayNameFor(options.displayName) +
                          "\"");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display, &event, &error, &major, &minor))
    return tl::unexpected(std::string("the X server has no XTEST extension"));
  XTestGrabControl(connection->display, True);  // input works while another client grabs
  auto worker = std::make_unique<Worker>();
  Screen* screen = DefaultScreenOfDisplay(connection->display);
  worker->size = {WidthOfScreen(screen), HeightOfScreen(screen)};
  worker->connection = std::move(connection);
  worker->bus =
      options.accessibilityBus ? options.accessibilityBus : std::make_shared<AtspiBus>("");
  Worker* w = worker.get();
  worker->thread = std::thread([w] { w->loop(); });
  return std::unique_ptr<X11ComputerDesktop>(new X11ComputerDesktop(std::move(worker)));
}

X11ComputerDesktop::X11ComputerDesktop(std::unique_ptr<Worker> worker)
    : worker_(std::move(worker)) {}

X11ComputerDesktop::~X11ComputerDesktop() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->wake.notify_all();
  worker_->thread.join();
}

ScreenSize X11ComputerDesktop::displaySize() const { return worker_->size; }

void X11ComputerDesktop::run(std::function<void(DesktopWorkerContext&)> job) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->wake.notify_one();
}

}  // namespace quibex
