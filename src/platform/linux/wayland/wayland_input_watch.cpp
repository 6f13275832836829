#include "platform/linux/wayland/wayland_input_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <thread>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "platform/linux/wayland/wayland_computer_desktop.h"
#include "platform/linux/wayland/wayland_support.h"

namespace quibex {

struct WaylandUserInputWatch::State {
  std::unique_ptr<WaylandConnection> wl;
  wl_seat* seat = nullptr;
  ext_idle_notifier_v1* notifier = nullptr;
  ext_idle_notification_v1* notification = nullptr;
  org_kde_kwin_idle* kdeIdle = nullptr;
  org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
  std::shared_ptr<WaylandAgentActivity> agent;
  std::int64_t agentTag = 0;
  std::function<void(std::int64_t)> onEvent;
  std::function<void()> onDisrupted;
  int stopFd = -1;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stopFd, &one, sizeof one);
      thread.join();
    }
    if (notification) ext_idle_notification_v1_destroy(notification);
    if (notifier) ext_idle_notifier_v1_destroy(notifier);
    if (kdeTimeout) org_kde_kwin_idle_timeout_release(kdeTimeout);
    if (kdeIdle) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(kdeIdle));
    if (seat) wl_seat_destroy(seat);
    if (stopFd >= 0) ::close(stopFd);
  }

  void resumed() {
    auto last = agent ? agent->last() : std::nullopt;
    bool agents = last && WaylandAgentActivity::Clock::now() - *last < kAgentWindow;
    // Any tag but the agent's counts as the user's.
    onEvent(agents ? agentTag : agentTag + 1);
  }

  void loop() {
    for (;;) {
      if (wl_display_dispatch_pending(wl->display()) < 0) break;
      if (wl_display_prepare_read(wl->display()) != 0) continue;
      wl_display_flush(wl->display());
      pollfd fds[2] = {{wl_display_get_fd(wl->display()), POLLIN, 0}, {stopFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 || (fds[1].revents & POLLIN)) {
        wl_display_cancel_read(wl->display());
        return;
      }
      if (wl_display_read_events(wl->display()) < 0) break;
    }
    onDisrupted();
  }
};

WaylandUserInputWatch::WaylandUserInputWatch(std::string display,
                                             std::shared_ptr<WaylandAgentActivity> agentActivity)
    : display_(std::move(display)), agentActivity_(std::move(agentActivity)) {}

WaylandUserInputWatch::~WaylandUserInputWatch() = default;

bool WaylandUserInputWatch::isAvailable() {
  auto wl = WaylandConnection::connect(display_);
  if (!wl) return false;
  auto globals = (*wl)->globals();
  if (!globals) return false;
  for (const auto& g : *globals)
    if (g.interface == ext_idle_notifier_v1_interface.name ||
        g.interface == org_kde_kwin_idle_interface.name)
      return true;
  return false;
}

bool WaylandUserInputWatch::start(std::int64_t agentTag,
                                  std::function<void(std::int64_t sourceTag)> onEvent,
                                  std::function<void()> onDisrupted) {
  state_.reset();
  auto state = std::make_unique<State>();
  auto wl = WaylandConnection::connect(display_);
  if (!wl) return false;
  state->wl = std::move(*wl);
  auto globals = state->wl->globals();
  if (!globals) return false;
  for (const auto& g : *globals) {
    wl_registry* registry = state->wl->registry();
    if (g.interface == wl_seat_interface.name && !state->seat)
      state->seat =
          static_cast<wl_seat*>(wl_registry_bind(registry, g.name, &wl_seat_interface, 1));
    else if (g.interface == ext_idle_notifier_v1_interface.name)
      state->notifier = static_cast<ext_idle_notifier_v1*>(
          wl_registry_bind(registry, g.name, &ext_idle_notifier_v1_interface, 1));
    else if (g.interface == org_kde_kwin_idle_interface.name)
      state->kdeIdle = static_cast<org_kde_kwin_idle*>(
          wl_registry_bind(registry, g.name, &org_kde_kwin_idle_interface, 1));
  }
  if (!state->seat || (!state->notifier && !state->kdeIdle)) return false;
  state->agent = agentActivity_;
  state->agentTag = agentTag;
  state->onEvent = std::move(onEvent);
  state->onDisrupted = std::move(onDisrupted);
  auto quiet = static_cast<std::uint32_t>(kQuiet.count());
  if (state->notifier) {
    state->notification =
        ext_idle_notifier_v1_get_idle_notification(state->notifier, quiet, state->seat);
    static const ext_idle_notification_v1_listener listener = {
        [](void*, ext_idle_notification_v1*) {},
        [](void* data, ext_idle_notification_v1*) { static_cast<State*>(data)->resumed(); },
    };
    ext_idle_notification_v1_add_listener(state->notification, &listener, state.get());
  } else {
    state->kdeTimeout = org_kde_kwin_idle_get_idle_timeout(state->kdeIdle, state->seat, quiet);
    static const org_kde_kwin_idle_timeout_listener listener = {
        [](void*, org_kde_kwin_idle_timeout*) {},
        [](void* data, org_kde_kwin_idle_timeout*) { static_cast<State*>(data)->resumed(); },
    };
    org_kde_kwin_idle_timeout_add_listener(state->kdeTimeout, &listener, state.get());
  }
  if (!state->wl->sync()) return false;
  state->stopFd = eventfd(0, EFD_CLOEXEC);
  if (state->stopFd < 0) return false;
  State* s = state.get();
  state->thread = std::thread([s] { s->loop(); });
  state_ = std::move(state);
  return true;
}

}  // namespace quibex
