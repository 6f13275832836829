#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "base/virtual_main_loop.h"
#include "base/weak_guard.h"

namespace quibex {
namespace {

using std::chrono::milliseconds;

// One scheduled task: posted after `postAt` of virtual time (0 = before any advance),
// with `delay` (negative = plain post). The expected order is by label.
struct Scheduled {
  std::string label;
  int delayMs;
};

struct OrderCase {
  const char* name;
  std::vector<Scheduled> tasks;
  int advanceMs;
  std::vector<std::string> expectedRun;
  std::size_t expectedPending;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class VirtualLoopOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VirtualLoopOrder, RunsDueTasksByDeadlineThenPostingOrder) {
  const OrderCase& c = GetParam();
  VirtualMainLoop loop;
  std::vector<std::string> ran = {"(nothing ran)"};
  ran.clear();
  for (const auto& t : c.tasks) {
    auto task = [&ran, label = t.label] { ran.push_back(label); };
    if (t.delayMs < 0) {
      loop.post(task);
    } else {
      (void)loop.postDelayed(milliseconds(t.delayMs), task);
    }
  }
  loop.advance(milliseconds(c.advanceMs));
  EXPECT_EQ(ran, c.expectedRun);
  EXPECT_EQ(loop.pendingCount(), c.expectedPending);
  EXPECT_EQ(loop.now(), SteadyTime{} + milliseconds(c.advanceMs));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualLoopOrder,
    ::testing::Values(
        OrderCase{"PostsInPostingOrder", {{"a", -1}, {"b", -1}, {"c", -1}}, 0, {"a", "b", "c"}, 0},
        OrderCase{"DeadlineOrder",
                  {{"late", 30}, {"early", 10}, {"mid", 20}},
                  30,
                  {"early", "mid", "late"},
                  0},
        OrderCase{"TiesInPostingOrder", {{"x", 10}, {"y", 10}, {"z", 10}}, 10, {"x", "y", "z"}, 0},
        // A plain post is due now, so it runs before anything delayed, whenever posted.
        OrderCase{
            "PostBeforeDelayedZero", {{"d0", 0}, {"p", -1}, {"d5", 5}}, 5, {"d0", "p", "d5"}, 0},
        OrderCase{"NotYetDue", {{"soon", 10}, {"later", 11}}, 10, {"soon"}, 1},
        OrderCase{"NothingDue", {{"later", 1000}}, 999, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualLoop, TaskSeesItsOwnDeadlineAndNestedTimersRunInsideTheWindow) {
  VirtualMainLoop loop;
  std::vector<std::pair<std::string, long>> ran;
  auto at = [&] {
    return std::chrono::duration_cast<milliseconds>(loop.now() - SteadyTime{}).count();
  };
  (void)loop.postDelayed(milliseconds(10), [&] {
    ran.emplace_back("outer", at());
    loop.post([&] { ran.emplace_back("posted", at()); });
    (void)loop.postDelayed(milliseconds(5), [&] { ran.emplace_back("nested", at()); });
  });
  (void)loop.postDelayed(milliseconds(12), [&] { ran.emplace_back("sibling", at()); });
  EXPECT_EQ(loop.runUntilIdle(), 0u);  // nothing is due at time zero
  EXPECT_EQ(loop.advance(milliseconds(20)), 4u);
  std::vector<std::pair<std::string, long>> expected = {
      {"outer", 10}, {"posted", 10}, {"sibling", 12}, {"nested", 15}};
  EXPECT_EQ(ran, expected);
}

TEST(VirtualLoop, CancelledTimersNeverRun) {
  VirtualMainLoop loop;
  std::vector<std::string> ran;
  TimerHandle early = loop.postDelayed(milliseconds(5), [&] { ran.push_back("early"); });
  TimerHandle victim = loop.postDelayed(milliseconds(10), [&] { ran.push_back("victim"); });
  // A task due at the same instant cancels a timer posted after it.
  TimerHandle sameInstant = loop.postDelayed(milliseconds(10), [&] { ran.push_back("x"); });
  (void)loop.postDelayed(milliseconds(7), [&] {
    ran.push_back("canceller");
    victim.cancel();
  });
  early.cancel();
  TimerHandle copy = sameInstant;
  (void)loop.postDelayed(milliseconds(10), [&] { copy.cancel(); });
  loop.advance(milliseconds(20));
  EXPECT_EQ(ran, (std::vector<std::string>{"canceller", "x"}));
  EXPECT_TRUE(early.isCancelled());
  EXPECT_TRUE(victim.isCancelled());
  EXPECT_FALSE(TimerHandle().isCancelled());
  TimerHandle().cancel();  // an empty handle is inert
}

TEST(VirtualLoop, PostsFromOtherThreadsKeepEachThreadsOrder) {
  VirtualMainLoop loop;
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) loop.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(loop.runUntilIdle(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(SerialQueue, RunsTasksInOrderOnOneThreadAndSyncWaits) {
  std::vector<int> order;
  std::thread::id worker;
  bool sameThread = true;
  {
    SerialQueue queue("com.quibex.test");
    EXPECT_EQ(queue.label(), "com.quibex.test");
    for (int i = 0; i < 1000; ++i) {
      queue.async([&, i] {
        if (i == 0) worker = std::this_thread::get_id();
        sameThread = sameThread && std::this_thread::get_id() == worker;
        order.push_back(i);
      });
    }
    std::size_t seenBySync = 0;
    queue.sync([&] { seenBySync = order.size(); });
    EXPECT_EQ(seenBySync, 1000u);  // every earlier async ran first
    EXPECT_NE(worker, std::this_thread::get_id());

    // sync from a task of the same queue runs inline instead of waiting for itself.
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });
    EXPECT_TRUE(inner);
    for (int i = 1000; i < 1100; ++i) queue.async([&, i] { order.push_back(i); });
  }  // destruction drains what is queued
  ASSERT_EQ(order.size(), 1100u);
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(sameThread);
}

struct Owner {
  int calls = 0;
  WeakFactory<Owner> weak{this};
};

TEST(WeakGuard, LateCallbacksAreNoOps) {
  VirtualMainLoop loop;
  auto owner = std::make_unique<Owner>();
  auto bound = owner->weak.bind([](Owner& o, int n) { o.calls += n; });
  WeakRef<Owner> ref = owner->weak.weakRef();
  loop.post([bound]() mutable { bound(2); });
  loop.runUntilIdle();
  EXPECT_EQ(owner->calls, 2);
  EXPECT_EQ(ref.get(), owner.get());

  loop.post([bound]() mutable { bound(5); });
  owner.reset();
  loop.runUntilIdle();  // must not touch the destroyed owner (ASan would say so)
  EXPECT_EQ(ref.get(), nullptr);
  EXPECT_FALSE(ref);

  auto shared = std::make_shared<Owner>();
  int viaShared = 0;
  auto cb = weakBind(std::weak_ptr<Owner>(shared), [&](Owner&, int n) { viaShared += n; });
  cb(1);
  shared.reset();
  cb(10);
  EXPECT_EQ(viaShared, 1);
}

TEST(WeakGuard, InvalidateDropsOutstandingReferencesOnly) {
  Owner owner;
  WeakRef<Owner> before = owner.weak.weakRef();
  owner.weak.invalidate();
  WeakRef<Owner> after = owner.weak.weakRef();
  EXPECT_EQ(before.get(), nullptr);
  EXPECT_EQ(after.get(), &owner);
}

}  // namespace
}  // namespace quibex
