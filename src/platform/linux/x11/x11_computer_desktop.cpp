#include "platform/linux/x11/x11_computer_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/x11/x11_input_watch.h"
#include "platform/linux/x11/x11_support.h"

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

// What is on top at a point: the top-level window (a window manager frame, or the client
// itself) and the process of its client from _NET_WM_PID. The agent cursor is skipped.
struct TopWindow {
  Window window = 0;
  std::optional<pid_t> pid;
};

std::optional<pid_t> readPid(Display* display, Window w) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::optional<pid_t> pid;
  if (data && count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
  if (data) XFree(data);
  return pid;
}

bool hasProperty(Display* display, Window w, Atom atom) {
  int count = 0;
  Atom* atoms = XListProperties(display, w, &count);
  bool found = false;
  for (int i = 0; i < count; ++i)
    if (atoms[i] == atom) found = true;
  if (atoms) XFree(atoms);
  return found;
}

// The process of a top-level: its own _NET_WM_PID, or that of the client a window manager
// frame holds one or two levels down.
std::optional<pid_t> pidOfTopLevel(Display* display, Window top) {
  if (auto pid = readPid(display, top)) return pid;
  std::vector<Window> level{top};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window r, p;
      Window* sub = nullptr;
      unsigned m = 0;
      if (!XQueryTree(display, w, &r, &p, &sub, &m)) continue;
      std::optional<pid_t> found;
      for (unsigned k = 0; k < m && !found; ++k) {
        found = readPid(display, sub[k]);
        next.push_back(sub[k]);
      }
      if (sub) XFree(sub);
      if (found) return found;
    }
    level = std::move(next);
  }
  return std::nullopt;
}

struct TopLevel {
  Window window;
  XWindowAttributes attributes;
  bool agentCursor;
};

// The viewable top-levels, bottom to top.
std::vector<TopLevel> topLevels(Display* display) {
  Window root = DefaultRootWindow(display);
  Atom cursorAtom = XInternAtom(display, "_QUIBEX_AGENT_CURSOR", False);
  Window rootOut, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  std::vector<TopLevel> out;
  if (!XQueryTree(display, root, &rootOut, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, kids[i], &a)) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
    out.push_back({kids[i], a, hasProperty(display, kids[i], cursorAtom)});
  }
  if (kids) XFree(kids);
  return out;
}

bool covers(const XWindowAttributes& a, int x, int y) {
  return x >= a.x && y >= a.y && x < a.x + a.width + 2 * a.border_width &&
         y < a.y + a.height + 2 * a.border_width;
}

// The topmost window at a point in screen coordinates; the topmost one decides, pid or not.
std::optional<TopWindow> topWindowAt(Display* display, int x, int y) {
  x11::ErrorTrap trap(display);  // windows may vanish while we look
  auto levels = topLevels(display);
  std::optional<TopWindow> found;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (it->agentCursor || !covers(it->attributes, x, y)) continue;
    found = TopWindow{it->window, pidOfTopLevel(display, it->window)};
    break;
  }
  trap.sync();
  return found;
}

// XTest input on the worker's own connection. Every event is noted in the ledger first, so
// the input watch can tell it from other XTest clients' events. Typing looks each keysym up
// in the keyboard's present state (group, held and locked modifiers) and binds what the
// layout lacks to a run of spare key codes, as many keysyms per mapping change as the run
// holds.
class XTestInput final : public SyntheticInput {
 public:
  XTestInput(Display* display, X11DisplayArea area, std::shared_ptr<X11AgentEventLedger> ledger)
      : display_(display), area_(area), ledger_(std::move(ledger)) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor);
    loadKeymap();
    // Our own raw button events tell when the server has delivered a button event.
    if (XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) {
      major = 2;
      minor = 2;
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
  ~XTestInput() override {
    if (desc_) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
  }

  // The server moves the pointer as soon as it reads a motion request but delivers button
  // events from its input queue later, at the pointer position of that moment. So before
  // the pointer moves, every button event sent so far must have been delivered.
  tl::expected<void, std::string> movePointer(ScreenPoint to) override {
    awaitButtons();
    ledger_->expect(X11AgentEventLedger::Kind::motion, 0);
    if (!XTestFakeMotionEvent(display_, -1, area_.x + to.x, area_.y + to.y, CurrentTime))
      return tl::unexpected(std::string("XTestFakeMotionEvent failed"));
    XSync(display_, False);
    return {};
  }

  tl::expected<void, std::string> button(PointerButton b, bool press) override {
    unsigned number = static_cast<unsigned>(b);
    ledger_->expect(
        press ? X11AgentEventLedger::Kind::buttonPress : X11AgentEventLedger::Kind::buttonRelease,
        static_cast<int>(number));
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
    if (stale_) loadKeymap();
    if (auto it = bound_.find(keysym); it != bound_.end() && !it->second.shift)
      return sendKey(it->second.code, press);
    if (auto it = unshifted_.find(keysym); it != unshifted_.end())
      return sendKey(it->second, press);
    auto bound = bindSpares({keysym}, /*levels=*/false);
    if (!bound) return tl::unexpected(bound.error());
    return sendKey(bound_.at(keysym).code, press);
  }

  tl::expected<void, std::string> beginTyping(const std::vector<std::uint32_t>& keysyms) override {
    if (stale_) loadKeymap();
    text_ = keysyms;
    position_ = 0;
    saved_.reset();
    if (xkb_) {
      // Caps Lock and latched modifiers would change what the keys type: set aside until
      // endTyping. Held keys stay as they are and are taken into account below.
      XkbStateRec state{};
      if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
        saved_ = SavedState{static_cast<unsigned>(state.locked_mods & LockMask),
                            static_cast<unsigned>(state.latched_mods)};
        if (saved_->locked) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        if (saved_->latched) XkbLatchModifiers(display_, XkbUseCoreKbd, saved_->latched, 0);
        XSync(display_, False);
      }
    }
    buildTypingTable();
    return {};
  }

  void endTyping() override {
    if (saved_) {
      if (saved_->locked) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, saved_->locked);
      if (saved_->latched)
        XkbLatchModifiers(display_, XkbUseCoreKbd, saved_->latched, saved_->latched);
      XSync(display_, False);
    }
    saved_.reset();
    text_.clear();
    typing_.clear();
  }

  tl::expected<void, std::string> typeKeysym(std::uint32_t keysym) override {
    if (text_.empty()) {
      // Outside beginTyping: as one character of its own.
      if (auto r = beginTyping({keysym}); !r) return r;
      auto typed = typeKeysym(keysym);
      endTyping();
      return typed;
    }
    std::size_t at = position_ < text_.size() && text_[position_] == keysym ? position_ : SIZE_MAX;
    if (at != SIZE_MAX) ++position_;
    KeyCode code = 0;
    bool shift = false;
    auto bound = bound_.find(keysym);
    // With Shift held down, a spare key's first level is out of reach when it has two.
    if (bound != bound_.end() && !bound->second.shift && (heldMods_ & ShiftMask) &&
        std::any_of(bound_.begin(), bound_.end(), [&](const auto& b) {
          return b.second.code == bound->second.code && b.second.shift;
        }))
      bound = bound_.end();
    if (bound != bound_.end()) {
      code = bound->second.code;
      shift = bound->second.shift;
    } else if (auto it = typing_.find(keysym); it != typing_.end()) {
      code = it->second.first;
      shift = it->second.second;
    } else {
      // Bind this one and the next missing ones of the text in one change.
      // A second level (with Shift) doubles what one change binds, unless Shift is held
      // down already.
      const bool levels = desc_ && !(heldMods_ & ShiftMask);
      const std::size_t room = spare_.size() * (levels ? 2 : 1);
      std::vector<std::uint32_t> wanted{keysym};
      if (at != SIZE_MAX)
        for (std::size_t i = at + 1; i < text_.size() && wanted.size() < room; ++i)
          if (!typing_.count(text_[i]) &&
              std::find(wanted.begin(), wanted.end(), text_[i]) == wanted.end())
            wanted.push_back(text_[i]);
      auto r = bindSpares(wanted, levels);
      if (!r) return r;
      code = bound_.at(keysym).code;
      shift = bound_.at(keysym).shift;
    }
    std::optional<KeyCode> shiftCode;
    if (shift) {
      auto s = unshifted_.find(kShiftL);
      if (s == unshifted_.end()) return tl::unexpected(std::string("the layout has no Shift key"));
      shiftCode = s->second;
      if (auto r = sendKey(*shiftCode, true); !r) return r;
    }
    auto down = sendKey(code, true);
    auto up = sendKey(code, false);
    if (shiftCode) (void)sendKey(*shiftCode, false);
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
    return ScreenPoint{rx - area_.x, ry - area_.y};
  }

  bool isHostWindowAt(ScreenPoint point) override {
    auto top = topWindowAt(display_, area_.x + point.x, area_.y + point.y);
    return top && top->pid == ::getpid();
  }

  /// Releases every key and button still held by the agent.
  void releaseAll() {
    for (KeyCode code : std::set<KeyCode>(keys_)) (void)sendKey(code, false);
    for (unsigned b : std::set<unsigned>(buttons_)) {
      ledger_->expect(X11AgentEventLedger::Kind::buttonRelease, static_cast<int>(b));
      XTestFakeButtonEvent(display_, b, False, CurrentTime);
    }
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

  /// Gives the spare keys back their empty binding, in one change, once nothing has used
  /// them for a while.
  void unbindSpareKeys() {
    if (bound_.empty() || !keys_.empty()) return;
    (void)writeSpares({});
    bound_.clear();
    XSync(display_, False);
    stale_ = true;
  }
  bool hasBoundKeys() const { return !bound_.empty(); }
  /// How many keyboard-mapping changes the agent has made.
  int mappingChanges() const { return mappingChanges_; }

 private:
  struct SavedState {
    unsigned locked = 0;
    unsigned latched = 0;
  };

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
    // A release of a key that is not down makes no event.
    if (press || keys_.count(code))
      ledger_->expect(
          press ? X11AgentEventLedger::Kind::keyPress : X11AgentEventLedger::Kind::keyRelease,
          code);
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
    int perCode = 1;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode_), count, &perCode);
    unshifted_.clear();
    std::vector<KeyCode> spare;
    for (int i = 0; i < count; ++i) {
      KeyCode code = static_cast<KeyCode>(minCode_ + i);
      KeySym* row = syms + i * perCode;
      bool empty = true;
      for (int level = 0; level < perCode; ++level)
        if (row[level] != NoSymbol) empty = false;
      if (empty) {
        spare.push_back(code);
        continue;
      }
      if (row[0] != NoSymbol) unshifted_.emplace(static_cast<std::uint32_t>(row[0]), code);
    }
    if (syms) XFree(syms);
    // The spare codes stay those of the keymap as it was before the agent bound any.
    if (bound_.empty()) spare_ = spare;
    if (xkb_) {
      if (desc_) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
      desc_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    }
    stale_ = false;
  }

  // What each key types in the keyboard's present state, alone or with Shift: keysym ->
  // (key code, needs Shift). Keys that need no Shift win.
  void buildTypingTable() {
    typing_.clear();
    unsigned mods = 0, group = 0;
    XkbStateRec state{};
    if (xkb_ && XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
      mods = state.mods;
      group = state.group;
    }
    heldMods_ = mods;
    for (bool shift : {false, true}) {
      for (int c = minCode_; c <= maxCode_; ++c) {
        KeyCode code = static_cast<KeyCode>(c);
        if (std::find(spare_.begin(), spare_.end(), code) != spare_.end()) continue;
        KeySym sym = NoSymbol;
        if (desc_) {
          unsigned consumed = 0;
          unsigned with = XkbBuildCoreState(mods | (shift ? ShiftMask : 0), group);
          if (!XkbTranslateKeyCode(desc_, code, with, &consumed, &sym)) continue;
        } else {
          // No XKB: the core table's first two columns.
          sym = XkbKeycodeToKeysym(display_, code, 0, shift ? 1 : 0);
        }
        if (sym != NoSymbol)
          typing_.emplace(static_cast<std::uint32_t>(sym), std::pair{code, shift});
      }
    }
  }

  struct Slot {
    KeyCode code;
    bool shift;
    friend bool operator==(const Slot&, const Slot&) = default;
  };

  // Binds the keysyms (as many as there is room for; the first is the one needed now) to
  // spare codes, one or two levels each, in one mapping change. Codes whose keysyms change
  // are rebound only after a pause, so that the clients have read the key events sent with
  // the old binding.
  tl::expected<void, std::string> bindSpares(std::vector<std::uint32_t> wanted, bool levels) {
    std::vector<Slot> slots;
    for (KeyCode code : spare_) {
      if (keys_.count(code)) continue;
      slots.push_back({code, false});
      if (levels) slots.push_back({code, true});
    }
    if (slots.empty())
      return tl::unexpected("no spare key code to bind keysym " + hex(wanted.front()));
    if (wanted.size() > slots.size()) wanted.resize(slots.size());
    // What is bound and wanted keeps its place; the free slots take the rest.
    std::map<std::uint32_t, Slot> next;
    for (auto sym : wanted)
      if (auto it = bound_.find(sym);
          it != bound_.end() && std::find(slots.begin(), slots.end(), it->second) != slots.end())
        next[sym] = it->second;
    auto slot = slots.begin();
    for (auto sym : wanted) {
      if (next.count(sym)) continue;
      while (slot != slots.end() && std::any_of(next.begin(), next.end(),
                                                [&](const auto& n) { return n.second == *slot; }))
        ++slot;
      if (slot == slots.end()) break;
      next[sym] = *slot++;
    }
    bool rebinding = false;
    for (const auto& [sym, where] : bound_)
      if (auto it = next.find(sym); it == next.end() || !(it->second == where)) rebinding = true;
    if (rebinding) {
      XSync(display_, False);
      std::this_thread::sleep_for(kRebindPause);
    }
    if (auto written = writeSpares(next); !written) return written;
    bound_ = std::move(next);
    if (!bound_.count(wanted.front()))
      return tl::unexpected("no spare key code to bind keysym " + hex(wanted.front()));
    return {};
  }

  // Gives every spare code the keysyms `bindings` assign it (none: empty again): one XKB
  // request over the codes from the first spare to the last (the keys between are written
  // back as they are), or, without XKB, one core request per code.
  tl::expected<void, std::string> writeSpares(const std::map<std::uint32_t, Slot>& bindings) {
    if (spare_.empty()) return {};
    std::map<KeyCode, std::pair<KeySym, KeySym>> perCode;
    for (KeyCode code : spare_) perCode[code] = {NoSymbol, NoSymbol};
    for (const auto& [sym, where] : bindings)
      (where.shift ? perCode[where.code].second : perCode[where.code].first) =
          static_cast<KeySym>(sym);
    x11::ErrorTrap trap(display_);
    if (desc_) {
      for (const auto& [code, syms] : perCode) {
        XkbSymMapPtr map = &desc_->map->key_sym_map[code];
        int count = syms.first == NoSymbol ? 0 : syms.second == NoSymbol ? 1 : 2;
        KeySym* out = XkbResizeKeySyms(desc_, code, count);
        if (count > 0 && !out) return tl::unexpected(std::string("out of memory"));
        map->kt_index[0] = count == 2 ? XkbTwoLevelIndex : XkbOneLevelIndex;
        map->group_info = XkbSetNumGroups(map->group_info, count > 0 ? 1 : 0);
        map->width = static_cast<unsigned char>(count);
        if (count > 0) out[0] = syms.first;
        if (count > 1) out[1] = syms.second;
      }
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = spare_.front();
      changes.num_key_syms = static_cast<unsigned char>(spare_.back() - spare_.front() + 1);
      XkbChangeMap(display_, desc_, &changes);
    } else {
      for (const auto& [code, syms] : perCode) {
        KeySym both[2] = {syms.first, syms.second == NoSymbol ? syms.first : syms.second};
        XChangeKeyboardMapping(display_, code, 2, both, 1);
      }
    }
    ++mappingChanges_;
    if (int error = trap.sync())
      return tl::unexpected("binding spare keys failed (X error " + std::to_string(error) + ")");
    return {};
  }

  static constexpr auto kRebindPause = std::chrono::milliseconds(150);

  Display* display_;
  X11DisplayArea area_;
  std::shared_ptr<X11AgentEventLedger> ledger_;
  bool xkb_ = false;
  XkbDescPtr desc_ = nullptr;
  int minCode_ = 8, maxCode_ = 255;
  std::map<std::uint32_t, KeyCode> unshifted_;
  std::map<std::uint32_t, std::pair<KeyCode, bool>> typing_;
  std::vector<KeyCode> spare_;
  std::map<std::uint32_t, Slot> bound_;
  unsigned heldMods_ = 0;
  std::vector<std::uint32_t> text_;
  std::size_t position_ = 0;
  std::optional<SavedState> saved_;
  int mappingChanges_ = 0;
  bool stale_ = false;
  std::set<KeyCode> keys_;
  std::set<unsigned> buttons_;
  int xiOpcode_ = 0;
  std::set<int> ownDevices_;
  bool confirmButtons_ = false;
  int unconfirmed_ = 0;
};

// One frame of the main display through MIT-SHM (XGetImage when shared memory is not
// possible), converted to B, G, R, X bytes. When windows of this process are on it, the
// frame is put together from the other windows' own pixmaps (Composite keeps every
// top-level's contents off screen once the worker has redirected them), bottom to top,
// leaving ours out; without Composite their area is black.
class RootCapture final : public ScreenCapture {
 public:
  RootCapture(Display* display, X11DisplayArea area, bool composite)
      : display_(display), area_(area), composite_(composite) {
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
    int left = std::clamp(area_.x, 0, attributes.width);
    int top = std::clamp(area_.y, 0, attributes.height);
    int width = std::min({size.width, area_.width, attributes.width - left});
    int height = std::min({size.height, area_.height, attributes.height - top});
    if (width < 1 || height < 1) return tl::unexpected(std::string("the display is empty"));
    if (auto composed = withoutOwnWindows(attributes, left, top, width, height))
      return std::move(*composed);
    XImage* image = nullptr;
    bool shared = false;
    if (shm_ && ensureShm(attributes.visual, attributes.depth, width, height)) {
      x11::ErrorTrap trap(display_);
      if (XShmGetImage(display_, root, shmImage_, left, top, AllPlanes) && trap.sync() == 0) {
        image = shmImage_;
        shared = true;
      }
    }
    if (!image) image = XGetImage(display_, root, left, top, width, height, AllPlanes, ZPixmap);
    if (!image) return tl::unexpected(std::string("XGetImage of the root window failed"));
    CapturedImage out = convert(image, width, height);
    if (!shared) XDestroyImage(image);
    return out;
  }

 private:
  // The frame without this process's windows, or nullopt when none is on the area.
  std::optional<CapturedImage> withoutOwnWindows(const XWindowAttributes& rootAttributes, int left,
                                                 int top, int width, int height) {
    const pid_t self = ::getpid();
    x11::ErrorTrap trap(display_);
    auto levels = topLevels(display_);
    Region own = XCreateRegion();
    std::vector<bool> ours(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const auto& a = levels[i].attributes;
      ours[i] = levels[i].agentCursor || pidOfTopLevel(display_, levels[i].window) == self;
      if (!ours[i]) continue;
      XRectangle r{static_cast<short>(a.x - left), static_cast<short>(a.y - top),
                   static_cast<unsigned short>(a.width + 2 * a.border_width),
                   static_cast<unsigned short>(a.height + 2 * a.border_width)};
      XUnionRectWithRegion(&r, own, own);
    }
    XRectangle frame{0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
    Region inside = XCreateRegion();
    XUnionRectWithRegion(&frame, inside, inside);
    XIntersectRegion(own, inside, own);
    XDestroyRegion(inside);
    if (XEmptyRegion(own)) {
      XDestroyRegion(own);
      trap.sync();
      return std::nullopt;
    }
    Window root = DefaultRootWindow(display_);
    unsigned depth = static_cast<unsigned>(rootAttributes.depth);
    Pixmap canvas = XCreatePixmap(display_, root, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), depth);
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    values.foreground = BlackPixel(display_, DefaultScreen(display_));
    GC gc = XCreateGC(display_, canvas, GCSubwindowMode | GCForeground, &values);
    XCopyArea(display_, root, canvas, gc, left, top, static_cast<unsigned>(width),
              static_cast<unsigned>(height), 0, 0);
    XSetRegion(display_, gc, own);
    XFillRectangle(display_, canvas, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    if (composite_) {
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& a = levels[i].attributes;
        if (ours[i] || static_cast<unsigned>(a.depth) != depth) continue;
        Pixmap contents = XCompositeNameWindowPixmap(display_, levels[i].window);
        XCopyArea(display_, contents, canvas, gc, 0, 0,
                  static_cast<unsigned>(a.width + 2 * a.border_width),
                  static_cast<unsigned>(a.height + 2 * a.border_width), a.x - left, a.y - top);
        XFreePixmap(display_, contents);
      }
    }
    XFreeGC(display_, gc);
    XDestroyRegion(own);
    XImage* image = XGetImage(display_, canvas, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XFreePixmap(display_, canvas);
    trap.sync();  // a window that vanished meanwhile leaves its error here, nothing more
    if (!image) return std::nullopt;
    // A pixmap has no visual: its pixels are the root visual's.
    if (!image->red_mask) {
      image->red_mask = rootAttributes.visual->red_mask;
      image->green_mask = rootAttributes.visual->green_mask;
      image->blue_mask = rootAttributes.visual->blue_mask;
    }
    CapturedImage out = convert(image, width, height);
    XDestroyImage(image);
    return out;
  }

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
  X11DisplayArea area_;
  bool composite_ = false;
  bool shm_ = false;
  XShmSegmentInfo info_{};
  XImage* shmImage_ = nullptr;
  bool attached_ = false;
};

}  // namespace

X11DisplayArea x11MainDisplayArea(Display* display) {
  Screen* screen = DefaultScreenOfDisplay(display);
  X11DisplayArea whole{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5))
    return whole;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return whole;
  int pick = -1;
  for (int i = 0; i < count && pick < 0; ++i)
    if (monitors[i].primary) pick = i;
  for (int i = 0; i < count && pick < 0; ++i)
    if (monitors[i].x == 0 && monitors[i].y == 0) pick = i;
  if (pick < 0 && count > 0) pick = 0;
  X11DisplayArea area = whole;
  if (pick >= 0 && monitors[pick].width > 0 && monitors[pick].height > 0)
    area = {monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
  XRRFreeMonitors(monitors);
  return area;
}

struct X11ComputerDesktop::Worker {
  std::unique_ptr<x11::Connection> connection;
  ScreenSize size;
  X11DisplayArea area;
  bool composite = false;
  std::shared_ptr<X11AgentEventLedger> ledger = std::make_shared<X11AgentEventLedger>();
  std::shared_ptr<AtspiBus> bus;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(DesktopWorkerContext&)>> jobs;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void loop() {
    Display* display = connection->display;
    XTestInput input(display, area, ledger);
    RootCapture capture(display, area, composite);
    // Only the application whose window is on top answers; this process's own windows are
    // never the agent's to use (the backend refuses points on them first).
    X11DisplayArea at = area;
    AtspiAccessibility accessibility(bus, [display, at](ScreenPoint p) -> std::optional<pid_t> {
      auto top = topWindowAt(display, at.x + p.x, at.y + p.y);
      if (!top || top->pid == ::getpid()) return std::nullopt;
      return top->pid;
    });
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
  worker->area = x11MainDisplayArea(connection->display);
  worker->size = {worker->area.width, worker->area.height};
  // Every top-level keeps its contents off screen from now on, so that a capture can leave
  // out the host's own windows and show what is under them.
  int compositeEvent = 0, compositeError = 0, compositeMajor = 0, compositeMinor = 2;
  if (XCompositeQueryExtension(connection->display, &compositeEvent, &compositeError) &&
      XCompositeQueryVersion(connection->display, &compositeMajor, &compositeMinor) &&
      (compositeMajor > 0 || compositeMinor >= 2)) {
    XCompositeRedirectSubwindows(connection->display, DefaultRootWindow(connection->display),
                                 CompositeRedirectAutomatic);
    XSync(connection->display, False);
    worker->composite = true;
  }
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

const std::shared_ptr<X11AgentEventLedger>& X11ComputerDesktop::agentEvents() const {
  return worker_->ledger;
}

void X11ComputerDesktop::run(std::function<void(DesktopWorkerContext&)> job) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->wake.notify_one();
}

}  // namespace quibex
