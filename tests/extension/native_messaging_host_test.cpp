// The transport alone, with a handler the test holds and releases: which messages are in
// flight together, when the next message is read, the thread limit, and input that is a
// plain file rather than a pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "extension/frame_io.h"
#include "extension/native_messaging_host.h"
#include "test_support.h"

namespace quibex::extension {
namespace {

using namespace std::chrono_literals;
using test::frame;
using ::testing::UnorderedElementsAreArray;

std::string message(const std::string& type) { return frame(Json{{"type", type}}.dump()); }
std::string reply(const std::string& type) { return Json{{"done", type}}.dump(); }

// Runs a host on two pipes. Messages whose type starts with "hold" stay in the handler
// until released; every other message is answered at once.
class Host {
 public:
  explicit Host(std::size_t maxWorkers)
      : host_([this](const Json& m) { return handle(m); }, logger_, maxWorkers) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) std::abort();
    replies_.emplace(out_[0]);
    runner_ = std::thread([this] {
      status_ = host_.run(in_[0], out_[1]);
      ::close(out_[1]);
    });
  }
  ~Host() {
    closeInput();
    releaseAll();
    if (runner_.joinable()) runner_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(in_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void closeInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Whether the handler has been called for `type` within `timeout`.
  bool started(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_.count(type) > 0; });
  }
  void release(const std::string& type) {
    std::lock_guard lock(mutex_);
    released_.insert(type);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  // The next reply frame, or "<none>" when none comes within ten seconds.
  std::string nextReply() {
    pollfd p{out_[0], POLLIN, 0};
    if (!replies_->hasBufferedBytes() && ::poll(&p, 1, 10000) != 1) return "<none>";
    auto item = replies_->next();
    auto* f = std::get_if<FrameReader::Frame>(&item);
    return f ? f->payload : "<none>";
  }
  // Waits for the host to finish (the input must be closed) and returns its status.
  int finish() {
    runner_.join();
    return status_;
  }

 private:
  Json handle(const Json& m) {
    std::string type = m.value("type", "");
    std::unique_lock lock(mutex_);
    started_.insert(type);
    changed_.notify_all();
    if (type.starts_with("hold"))
      changed_.wait(lock, [&] { return all_ || released_.count(type) > 0; });
    return Json{{"done", type}};
  }

  RecordingLogger logger_;
  NativeMessagingHost host_;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::optional<FrameReader> replies_;
  std::thread runner_;
  int status_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> started_, released_;
  bool all_ = false;
};

struct ArrivalCase {
  const char* name;
  bool sameWrite;  // the quick message arrives in the held one's write, else on its own later
};
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class Arrival : public ::testing::TestWithParam<ArrivalCase> {};

// A message held by its handler never keeps the next ones unread, whether they came in the
// same write (already buffered) or arrive while it is being handled.
TEST_P(Arrival, MessagesBehindAHeldOneAreHandledAtOnce) {
  Host host(8);
  if (GetParam().sameWrite) {
    host.send(message("hold-a") + message("quick-1"));
  } else {
    host.send(message("hold-a"));
    ASSERT_TRUE(host.started("hold-a"));
    host.send(message("quick-1"));
  }
  EXPECT_EQ(host.nextReply(), reply("quick-1"));
  // More while it is still held, one of them held as well.
  host.send(message("hold-b"));
  ASSERT_TRUE(host.started("hold-b"));
  host.send(message("quick-2") + message("quick-3"));
  std::set<std::string> quick = {host.nextReply(), host.nextReply()};
  EXPECT_EQ(quick, (std::set<std::string>{reply("quick-2"), reply("quick-3")}));
  host.release("hold-b");
  EXPECT_EQ(host.nextReply(), reply("hold-b"));
  // The input ends with a message in flight: its reply is still written before the end.
  host.closeInput();
  host.release("hold-a");
  EXPECT_EQ(host.nextReply(), reply("hold-a"));
  EXPECT_EQ(host.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arrival,
                         ::testing::Values(ArrivalCase{"SameWrite", true},
                                           ArrivalCase{"WhileHandling", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeMessagingHostTest, BeyondTheThreadLimitTheNextMessageWaitsUnreadUntilOneIsFree) {
  Host host(2);
  host.send(message("hold-a"));
  ASSERT_TRUE(host.started("hold-a"));
  host.send(message("hold-b"));
  ASSERT_TRUE(host.started("hold-b"));
  host.send(message("quick"));
  EXPECT_FALSE(host.started("quick", 300ms)) << "a third message was handled by two threads";
  host.release("hold-b");
  EXPECT_EQ(host.nextReply(), reply("hold-b"));
  EXPECT_TRUE(host.started("quick"));
  EXPECT_EQ(host.nextReply(), reply("quick"));
  host.closeInput();
  host.release("hold-a");
  EXPECT_EQ(host.nextReply(), reply("hold-a"));
  EXPECT_EQ(host.finish(), 0);
}

// Standard input may be a plain file, which is always readable: every message in it is
// answered, several at a time, and the end of the file ends the run.
TEST(NativeMessagingHostTest, InputFromAPlainFileIsServedToItsEnd) {
  test::TempDir dir;
  const auto path = dir.path() / "input";
  std::vector<std::string> expected;
  {
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < 40; ++i) {
      file << message("m" + std::to_string(i));
      expected.push_back(reply("m" + std::to_string(i)));
    }
  }
  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "ends inside a frame" : "ends between frames");
    if (truncated)
      std::ofstream(path, std::ios::binary | std::ios::app) << message("cut").substr(0, 6);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    RecordingLogger logger;
    NativeMessagingHost host(
        [](const Json& m) {
          return Json{{"done", m.value("type", "")}};
        },
        logger, 4);
    int status = -1;
    std::thread runner([&] {
      status = host.run(in, out[1]);
      ::close(out[1]);
    });
    std::vector<std::string> replies;
    FrameReader reader(out[0]);
    for (;;) {
      auto item = reader.next();
      auto* f = std::get_if<FrameReader::Frame>(&item);
      if (!f) break;
      replies.push_back(f->payload);
    }
    runner.join();
    ::close(in);
    ::close(out[0]);
    EXPECT_THAT(replies, UnorderedElementsAreArray(expected));
    EXPECT_EQ(status, truncated ? 1 : 0);
  }
}

}  // namespace
}  // namespace quibex::extension
