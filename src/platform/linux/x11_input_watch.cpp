#include "platform/linux/x11_input_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/linux/x11_support.h"

namespace quibex {

namespace {

bool hasXInput22(Display* display, int* opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  return XIQueryVersion(display, &major, &minor) == Success &&
         (major > 2 || (major == 2 && minor >= 2));
}

}  // namespace

struct X11UserInputWatch::State {
  std::unique_ptr<x11::Connection> connection;
  int opcode = 0;
  int stopFd = -1;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)::write(stopFd, &one, sizeof one);
      thread.join();
    }
    if (stopFd >= 0) ::close(stopFd);
  }
};

X11UserInputWatch::X11UserInputWatch(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11UserInputWatch::~X11UserInputWatch() = default;

bool X11UserInputWatch::isAvailable() {
  auto connection = x11::open(displayName_);
  int opcode = 0;
  return connection && hasXInput22(connection->display, &opcode);
}

bool X11UserInputWatch::start(std::int64_t agentTag,
                              std::function<void(std::int64_t sourceTag)> onEvent,
                              std::function<void()> onDisrupted) {
  if (state_) return true;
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
  s->thread = std::thread([s, agentTag, onEvent = std::move(onEvent),
                           onDisrupted = std::move(onDisrupted)] {
    Display* d = s->connection->display;
    std::set<int> agent = x11::agentInputDevices(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {s->stopFd, POLLIN, 0}};
    for (;;) {
      while (!s->connection->broken && XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != s->opcode) continue;
        if (!XGetEventData(d, cookie)) continue;
        if (cookie->evtype == XI_HierarchyChanged) {
          agent = x11::agentInputDevices(d);
        } else {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          onEvent(agent.count(raw->sourceid) ? agentTag : static_cast<std::int64_t>(raw->sourceid));
        }
        XFreeEventData(d, cookie);
      }
      if (s->connection->broken) {
        onDisrupted();
        return;
      }
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        onDisrupted();
        return;
      }
    }
  });
  state_ = std::move(state);
  return true;
}

}  // namespace quibex
