// Activation through the window manager (openbox under Xvfb): two client windows claim
// different processes; asking for one process's window makes it the active window.
#include "platform/linux/x11/ewmh_window_activator.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/virtual_main_loop.h"
#include "wait_for.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;

class XClient {
 public:
  XClient() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }

  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // A mapped top-level window that says it belongs to `pid`.
  xcb_window_t window(uint32_t pid) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 50, 50, 200, 150, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }
  std::vector<uint32_t> rootWindows(const char* property) {
    auto cookie = xcb_get_property(c_, 0, screen_->root, atom(property), XCB_ATOM_WINDOW, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
        xcb_get_property_reply(c_, cookie, nullptr), std::free);
    if (!r || r->format != 32) return {};
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
  }
  uint32_t activeWindow() {
    auto v = rootWindows("_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  return test::waitFor(done, limit);
}

TEST(EwmhWindowActivator, BringsTheBrowsersWindowToTheFront) {
  XClient x;
  ASSERT_TRUE(x.ok());
  xcb_window_t browser = x.window(424242);
  xcb_window_t other = x.window(515151);
  ASSERT_TRUE(waitFor([&] { return x.rootWindows("_NET_CLIENT_LIST").size() >= 2; }));
  ASSERT_TRUE(waitFor([&] { return x.activeWindow() == other; }))
      << "the window mapped last is expected to have the focus";

  VirtualMainLoop loop;
  EwmhWindowActivator activator(loop);
  std::optional<tl::expected<void, std::string>> outcome;
  activator.activateWindowOf({1, 424242}, [&](auto o) { outcome = o; });
  ASSERT_TRUE(waitFor([&] {
    loop.runUntilIdle();
    return outcome.has_value();
  }));
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_TRUE(waitFor([&] { return x.activeWindow() == browser; }));

  outcome.reset();
  activator.activateWindowOf({777}, [&](auto o) { outcome = o; });
  ASSERT_TRUE(waitFor([&] {
    loop.runUntilIdle();
    return outcome.has_value();
  }));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "the browser has no window");

  EwmhWindowActivator nowhere(loop, std::string(":9999"));
  outcome.reset();
  nowhere.activateWindowOf({424242}, [&](auto o) { outcome = o; });
  ASSERT_TRUE(waitFor([&] {
    loop.runUntilIdle();
    return outcome.has_value();
  }));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "no X display to activate a window on");
}

}  // namespace
}  // namespace quibex
