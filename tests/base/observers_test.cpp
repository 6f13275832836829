#include "base/observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibex {
namespace {

using ::testing::ElementsAre;

TEST(Observers, ListenersHearInTheOrderTheySubscribedUntilTheirHandleGoes) {
  Observers<const std::string&> event;
  std::vector<std::string> heard;
  auto first = event.subscribe([&](const std::string& s) { heard.push_back("first " + s); });
  std::optional<Subscription> second =
      event.subscribe([&](const std::string& s) { heard.push_back("second " + s); });
  auto third = event.subscribe([&](const std::string& s) { heard.push_back("third " + s); });
  event.notify("a");
  second.reset();  // one subscriber leaving takes nobody else's listener with it
  event.notify("b");
  first.cancel();
  event.notify("c");
  EXPECT_THAT(heard,
              ElementsAre("first a", "second a", "third a", "first b", "third b", "third c"));
  Subscription moved = std::move(third);
  event.notify("d");
  EXPECT_EQ(heard.back(), "third d");
  moved = Subscription();
  EXPECT_TRUE(event.empty());
}

TEST(Observers, ListenersMayCancelAndSubscribeWhileTheyAreNotified) {
  Observers<> event;
  std::vector<std::string> heard;
  std::optional<Subscription> later;
  std::vector<Subscription> added;
  auto first = event.subscribe([&] {
    heard.push_back("first");
    later.reset();  // cancelled before its turn: not called
    added.push_back(event.subscribe([&] { heard.push_back("added"); }));
  });
  later = event.subscribe([&] { heard.push_back("later"); });
  std::optional<Subscription> self;
  self = event.subscribe([&] {
    heard.push_back("self");
    self.reset();  // leaves while it runs
  });
  event.notify();
  EXPECT_THAT(heard, ElementsAre("first", "self"));
  heard.clear();
  event.notify();  // the listener added last time is heard now, after the first
  EXPECT_THAT(heard, ElementsAre("first", "added"));
}

}  // namespace
}  // namespace quibex
