#include "extension/native_messaging_host.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "extension/frame_io.h"

namespace quibex::extension {

namespace {

constexpr std::string_view kLogPrefix = "[SafariWebExtensionHandler] ";

// The browsers' long-lived ports carry replies in the order they are ready, with nothing
// that says which message each answers: a message's `_nativeMessageId`, whatever JSON
// value it is, goes back in its reply.
Json paired(Json reply, const Json& message) {
  if (auto id = message.find(kNativeMessageIdKey); id != message.end() && reply.is_object())
    reply[std::string(kNativeMessageIdKey)] = *id;
  return reply;
}

// Whose turn it is to read the input. Idle threads wait in epoll_wait on one shared set:
// the input, watched one-shot so that its becoming readable wakes one thread and gives it
// the turn; `pass`, an eventfd also watched one-shot, by which the turn is handed on
// without waiting for the input; and `stop`, an eventfd written once the input has ended,
// watched level-triggered so that it wakes every thread.
class InputTurns {
 public:
  InputTurns() = default;
  InputTurns(const InputTurns&) = delete;
  InputTurns& operator=(const InputTurns&) = delete;
  ~InputTurns() {
    for (int fd : {epoll_, pass_, stop_})
      if (fd >= 0) ::close(fd);
  }

  /// Sets up the waiting; on failure says why, and then wait() always gives the turn at
  /// once (for a single thread, which reads whenever it is free).
  std::optional<std::string> open(int inFd) {
    inFd_ = inFd;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    pass_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || pass_ < 0 || stop_ < 0 || !watch(EPOLL_CTL_ADD, pass_, EPOLLONESHOT) ||
        !watch(EPOLL_CTL_ADD, stop_, 0)) {
      std::string problem = std::error_code(errno, std::system_category()).message();
      for (int* fd : {&epoll_, &pass_, &stop_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      return problem;
    }
    // A plain file (or anything else epoll refuses) is always readable: the turn is then
    // always handed on explicitly.
    inputWatched_ = watch(EPOLL_CTL_ADD, inFd_, EPOLLONESHOT);
    if (!inputWatched_) passOn();
    return std::nullopt;
  }

  /// Blocks until this thread has the turn (true) or the input has ended (false).
  bool wait() {
    if (epoll_ < 0) return !stopped_;
    for (;;) {
      epoll_event event{};
      int n = ::epoll_wait(epoll_, &event, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (event.data.fd == stop_) return false;
      if (event.data.fd == pass_) {
        std::uint64_t count = 0;
        (void)!::read(pass_, &count, sizeof count);
        watch(EPOLL_CTL_MOD, pass_, EPOLLONESHOT);
      }
      return true;
    }
  }

  /// Gives up the turn: the next thread gets it once the input is readable, or at once when
  /// `buffered` bytes of the next frame are already read.
  void handOn(bool buffered) {
    if (epoll_ < 0) return;
    if (buffered || !inputWatched_ || !watch(EPOLL_CTL_MOD, inFd_, EPOLLONESHOT)) passOn();
  }

  /// The input has ended: every waiting thread and every later wait() returns false.
  void stop() {
    stopped_ = true;
    if (stop_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
  }

 private:
  bool watch(int op, int fd, std::uint32_t flags) {
    epoll_event event{};
    event.events = EPOLLIN | flags;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_, op, fd, &event) == 0;
  }
  void passOn() {
    std::uint64_t one = 1;
    (void)!::write(pass_, &one, sizeof one);
  }

  int inFd_ = -1;
  int epoll_ = -1, pass_ = -1, stop_ = -1;
  bool inputWatched_ = false;
  std::atomic<bool> stopped_ = false;
};

}  // namespace

NativeMessagingHost::NativeMessagingHost(Handler handler, Logger& logger, std::size_t maxWorkers)
    : handler_(std::move(handler)), logger_(logger), maxWorkers_(maxWorkers ? maxWorkers : 1) {}

int NativeMessagingHost::run(int inFd, int outFd) {
  FrameReader reader(inFd);
  FrameWriter writer(outFd);

  std::mutex mutex;
  bool ended = false;
  bool writeFailed = false;
  std::size_t waiting = 0;
  std::vector<std::thread> threads;
  int status = 0;

  auto send = [&](const Json& reply) {
    auto written = writer.write(encodeReply(reply));
    if (written) return;
    std::lock_guard lock(mutex);
    if (!writeFailed)
      logger_.system(std::string(kLogPrefix) + "Cannot write reply: " + written.error());
    writeFailed = true;
  };

  auto handle = [&](FrameReader::Item& item) {
    if (auto* big = std::get_if<FrameReader::Oversized>(&item)) {
      std::string text = "Message too large: " + std::to_string(big->length) + " bytes";
      logger_.system(std::string(kLogPrefix) + text);
      send(Json{{"error", text}});
      return;
    }
    auto decoded = decodeMessage(std::get<FrameReader::Frame>(item).payload);
    if (!decoded || !decoded->value.is_object()) {
      // Nothing to answer: the request carries no message object.
      logger_.system(std::string(kLogPrefix) +
                     "Ignoring a native message that is not a JSON object");
      return;
    }
    const Json& message = decoded->value;
    auto type = getString(message, "type");
    logger_.system(std::string(kLogPrefix) +
                   "Received native message: " + type.value_or("unknown"));
    if (decoded->problem) {
      // Carrying it out would act on values the browser never sent.
      std::string text = "Invalid message: " + *decoded->problem;
      logger_.system(std::string(kLogPrefix) + text);
      send(paired(Json{{"error", text}}, message));
      return;
    }
    if (decoded->tooDeep) {
      // No body holding such a value can be sent, and nothing past the limit was kept.
      send(paired(Json{{"error", "Failed to serialize body: nesting deeper than " +
                                     std::to_string(kMaxMessageDepth) + " levels"}},
                  message));
      return;
    }
    try {
      send(paired(handler_(message), message));
    } catch (const std::exception& e) {
      // One message failing must not take the others in flight with it.
      send(paired(Json{{"error", std::string("Internal error: ") + e.what()}}, message));
    }
  };

  // The serving threads take turns at reading. Idle threads wait in the kernel for the
  // input to become readable, and exactly one of them is woken when it does (the input is
  // watched one-shot); the thread that has read a message re-arms the watch and then
  // handles the message itself. So a message goes from the pipe to its HTTP request
  // without a hop between threads, no thread is woken while nothing arrives, and a long
  // poll never keeps the next message unread. When the next frame is already buffered (or
  // the input cannot be watched, being a plain file) the turn is handed on explicitly.
  InputTurns turns;
  std::size_t limit = maxWorkers_;
  if (auto problem = turns.open(inFd)) {
    logger_.system(std::string(kLogPrefix) + "Serving one message at a time: " + *problem);
    limit = 1;
  }

  std::function<void()> serve = [&] {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ended) return;
        ++waiting;
      }
      bool mine = turns.wait();
      {
        std::lock_guard lock(mutex);
        --waiting;
        if (!mine || ended) return;
      }
      FrameReader::Item item = reader.next();
      std::unique_lock lock(mutex);
      if (auto* end = std::get_if<FrameReader::End>(&item)) {
        if (*end == FrameReader::End::kTruncated) {
          logger_.system(std::string(kLogPrefix) + "Input ended inside a message");
          status = 1;
        } else if (*end == FrameReader::End::kReadError) {
          logger_.system(std::string(kLogPrefix) + "Cannot read input");
          status = 1;
        }
        ended = true;
        lock.unlock();
        turns.stop();
        return;
      }
      if (waiting == 0 && threads.size() + 1 < limit) {
        try {
          threads.emplace_back(serve);
        } catch (const std::system_error& e) {
          // Out of threads: the messages already in flight still finish; the next one is
          // read when one of them is done.
          logger_.system(std::string(kLogPrefix) + "Cannot start a thread: " + e.what());
        }
      }
      lock.unlock();
      turns.handOn(reader.hasBufferedBytes());
      handle(item);
    }
  };

  serve();
  // Once the input has ended nobody reads, so no thread is started any more; the others
  // finish the messages they hold and their replies are written before we return.
  std::vector<std::thread> others;
  {
    std::lock_guard lock(mutex);
    others.swap(threads);
  }
  for (auto& thread : others) thread.join();
  return status;
}

}  // namespace quibex::extension
