#include "platform/linux/x11/ewmh_window_activator.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quibex {

namespace {

// XCB reports errors per request, so a window that vanishes while we look at it is just an
// empty answer (Xlib would call the process-wide error handler, which the toolkit owns).
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                xcb_atom_t type) {
  auto cookie = xcb_get_property(c, 0, w, property, type, 0, 1 << 16);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(c, cookie, nullptr), std::free);
  std::vector<uint32_t> out;
  if (!reply || reply->format != 32) return out;
  auto* items = static_cast<uint32_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  out.assign(items, items + count);
  return out;
}

tl::expected<void, std::string> activate(const std::optional<std::string>& name,
                                         const std::vector<int>& pids) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name ? name->c_str() : nullptr, &screenNumber);
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(c, xcb_disconnect);
  if (!c || xcb_connection_has_error(c))
    return tl::unexpected(std::string("no X display to activate a window on"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return tl::unexpected(std::string("no X screen"));
  xcb_window_t root = it.data->root;
  xcb_atom_t wmPid = atom(c, "_NET_WM_PID");
  xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  auto list = cardinals(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (list.empty()) list = cardinals(c, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (list.empty()) return tl::unexpected(std::string("the window manager lists no windows"));
  std::optional<xcb_window_t> chosen;
  for (uint32_t w : list) {  // bottom to top: the last match is the topmost
    auto pid = cardinals(c, w, wmPid, XCB_ATOM_CARDINAL);
    if (!pid.empty() && std::find(pids.begin(), pids.end(), static_cast<int>(pid[0])) != pids.end())
      chosen = w;
  }
  if (!chosen) return tl::unexpected(std::string("the browser has no window"));
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = *chosen;
  event.type = active;
  event.data.data32[0] = 2;  // on the user's behalf, like a pager
  event.data.data32[1] = XCB_CURRENT_TIME;
  event.data.data32[2] = 0;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
  // A round trip makes sure the request reached the server before the connection closes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return {};
}

}  // namespace

void EwmhWindowActivator::activateWindowOf(
    std::vector<int> pids, std::function<void(tl::expected<void, std::string>)> done) {
  queue_.async([this, pids = std::move(pids), done = std::move(done)]() mutable {
    auto outcome = activate(display_, pids);
    loop_.post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
  });
}

}  // namespace quibex
