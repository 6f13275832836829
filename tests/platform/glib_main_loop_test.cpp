// The GLib-backed loop, run for real: ordering, cross-thread posts, timers and quit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/linux/glib_main_loop.h"

namespace quibex {
namespace {

using std::chrono::milliseconds;

TEST(GlibMainLoop, RunsPostsInOrderTimersByDeadlineAndSkipsCancelled) {
  GlibMainLoop loop;
  std::vector<std::string> ran;
  (void)loop.postDelayed(milliseconds(30), [&] {
    ran.push_back("t30");
    loop.quit();
  });
  (void)loop.postDelayed(milliseconds(5), [&] { ran.push_back("t5"); });
  TimerHandle cancelled = loop.postDelayed(milliseconds(10), [&] { ran.push_back("t10"); });
  cancelled.cancel();
  for (int i = 0; i < 3; ++i) loop.post([&, i] { ran.push_back("p" + std::to_string(i)); });
  SteadyTime before = loop.now();
  loop.run();
  EXPECT_GE(loop.now() - before, milliseconds(30));
  EXPECT_EQ(ran, (std::vector<std::string>{"p0", "p1", "p2", "t5", "t30"}));
}

TEST(GlibMainLoop, PostsFromAnotherThreadRunBeforeQuit) {
  GlibMainLoop loop;
  std::vector<int> seen;
  std::thread producer([&] {
    for (int i = 0; i < 10000; ++i) loop.post([&seen, i] { seen.push_back(i); });
    loop.quit();
  });
  loop.run();
  producer.join();
  ASSERT_EQ(seen.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace quibex
