#include "platform/linux/x11/x11_input_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/x11/x11_support.h"

namespace quibex {

namespace {

// How long a sent event may go unreported before it no longer matches anything, and how
// far ahead a reported event may match (events the server dropped are skipped).
constexpr auto kUnreportedFor = std::chrono::seconds(3);
constexpr std::size_t kLookAhead = 8;
// Entries are forgotten after this long whether read or not.
constexpr auto kKeepFor = std::chrono::seconds(10);

X11AgentEventLedger::Kind kindOf(int rawType) {
  switch (rawType) {
    case XI_RawKeyPress:
      return X11AgentEventLedger::Kind::keyPress;
    case XI_RawKeyRelease:
      return X11AgentEventLedger::Kind::keyRelease;
    case XI_RawButtonPress:
      return X11AgentEventLedger::Kind::buttonPress;
    case XI_RawButtonRelease:
      return X11AgentEventLedger::Kind::buttonRelease;
    default:
      return X11AgentEventLedger::Kind::motion;
  }
}

bool hasXInput22(Display* display, int* opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  return XIQueryVersion(display, &major, &minor) == Success &&
         (major > 2 || (major == 2 && minor >= 2));
}

}  // namespace

void X11AgentEventLedger::expect(Kind kind, int detail) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  while (!entries_.empty() && now - entries_.front().at > kKeepFor) {
    entries_.pop_front();
    ++firstSequence_;
  }
  entries_.push_back({kind, detail, now});
}

X11AgentEventLedger::Reader::Reader(std::shared_ptr<X11AgentEventLedger> ledger)
    : ledger_(std::move(ledger)) {
  std::lock_guard lock(ledger_->mutex_);
  next_ = ledger_->firstSequence_ + ledger_->entries_.size();
}

bool X11AgentEventLedger::Reader::matches(Kind kind, int detail) {
  X11AgentEventLedger& l = *ledger_;
  std::lock_guard lock(l.mutex_);
  auto now = Clock::now();
  std::uint64_t end = l.firstSequence_ + l.entries_.size();
  if (next_ < l.firstSequence_) next_ = l.firstSequence_;
  // Events sent long ago that were never reported will not be.
  while (next_ < end && now - l.entries_[next_ - l.firstSequence_].at > kUnreportedFor) ++next_;
  for (std::uint64_t i = next_; i < end && i < next_ + kLookAhead; ++i) {
    const Entry& e = l.entries_[i - l.firstSequence_];
    if (e.kind == kind && (kind == Kind::motion || e.detail == detail)) {
      next_ = i + 1;
      return true;
    }
  }
  return false;
}

struct X11UserInputWatch::State {
  std::unique_ptr<x11::Connection> connection;
  int opcode = 0;
  int stopFd = -1;
  std::thread thread;
  std::atomic<bool> ended{false};

  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)::write(stopFd, &one, sizeof one);
      thread.join();
    }
    if (stopFd >= 0) ::close(stopFd);
  }
};

X11UserInputWatch::X11UserInputWatch(std::string displayName,
                                     std::shared_ptr<X11AgentEventLedger> agentEvents)
    : displayName_(std::move(displayName)), agentEvents_(std::move(agentEvents)) {}

X11UserInputWatch::~X11UserInputWatch() = default;

bool X11UserInputWatch::isAvailable() {
  auto connection = x11::open(displayName_);
  int opcode = 0;
  return connection && hasXInput22(connection->display, &opcode);
}

bool X11UserInputWatch::start(std::int64_t agentTag,
                              std::function<void(std::int64_t sourceTag)> onEvent,
                              std::function<void()> onDisrupted) {
  if (state_ && !state_->ended) return true;
  state_.reset();  // a watch that lost its connection: joined, then started afresh
  auto state = std::make_unique<State>();
  state->connection = x11::open(displayName_);
  if (!state->connection || !hasXInput22(state->connection->display, &state->opcode)) return false;
  Display* display = state->connection->display;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {0};
  for (int type :
       {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
    XISetMask(mask, type);
  XIEventMask rawMask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(hierarchy, XI_HierarchyChanged);
  XIEventMask hierarchyMask{XIAllDevices, static_cast<int>(sizeof hierarchy), hierarchy};
  XIEventMask masks[2] = {rawMask, hierarchyMask};
  x11::ErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), masks, 2);
  if (trap.sync() != 0) return false;
  state->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stopFd < 0) return false;

  State* s = state.get();
  std::optional<X11AgentEventLedger::Reader> reader;
  if (agentEvents_) reader.emplace(agentEvents_);
  s->thread = std::thread([s, agentTag, reader = std::move(reader), onEvent = std::move(onEvent),
                           onDisrupted = std::move(onDisrupted)]() mutable {
    Display* d = s->connection->display;
    std::set<int> xtest = x11::agentInputDevices(d);
    auto disrupted = [&] {
      s->ended = true;
      onDisrupted();
    };
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {s->stopFd, POLLIN, 0}};
    for (;;) {
      while (!s->connection->broken && XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != s->opcode) continue;
        if (!XGetEventData(d, cookie)) continue;
        if (cookie->evtype == XI_HierarchyChanged) {
          xtest = x11::agentInputDevices(d);
        } else {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          bool agents = reader && xtest.count(raw->sourceid) &&
                        reader->matches(kindOf(cookie->evtype), raw->detail);
          onEvent(agents ? agentTag : static_cast<std::int64_t>(raw->sourceid));
        }
        XFreeEventData(d, cookie);
      }
      if (s->connection->broken) return disrupted();
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return disrupted();
    }
  });
  state_ = std::move(state);
  return true;
}

}  // namespace quibex
