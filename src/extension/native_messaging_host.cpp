#include "extension/native_messaging_host.h"

#include <condition_variable>
#include <exception>
#include <mutex>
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

}  // namespace

NativeMessagingHost::NativeMessagingHost(Handler handler, Logger& logger, std::size_t maxWorkers)
    : handler_(std::move(handler)), logger_(logger), maxWorkers_(maxWorkers ? maxWorkers : 1) {}

int NativeMessagingHost::run(int inFd, int outFd) {
  FrameReader reader(inFd);
  FrameWriter writer(outFd);

  // The serving threads take turns at reading: the thread that has read a message hands
  // the turn on (starting another thread when none is waiting and the limit allows) and
  // then handles the message itself, so a message goes from the pipe to its HTTP request
  // without a hop between threads, while a long poll never keeps the next message unread.
  std::mutex mutex;
  std::condition_variable turn;
  bool someoneReads = false;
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

  std::function<void()> serve = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      ++waiting;
      turn.wait(lock, [&] { return ended || !someoneReads; });
      --waiting;
      if (ended) return;
      someoneReads = true;
      lock.unlock();
      FrameReader::Item item = reader.next();
      lock.lock();
      someoneReads = false;
      if (auto* end = std::get_if<FrameReader::End>(&item)) {
        if (*end == FrameReader::End::kTruncated) {
          logger_.system(std::string(kLogPrefix) + "Input ended inside a message");
          status = 1;
        } else if (*end == FrameReader::End::kReadError) {
          logger_.system(std::string(kLogPrefix) + "Cannot read input");
          status = 1;
        }
        ended = true;
        turn.notify_all();
        return;
      }
      if (waiting == 0 && threads.size() + 1 < maxWorkers_) {
        try {
          threads.emplace_back(serve);
        } catch (const std::system_error& e) {
          // Out of threads: the messages already in flight still finish; the next one is
          // read when one of them is done.
          logger_.system(std::string(kLogPrefix) + "Cannot start a thread: " + e.what());
        }
      }
      turn.notify_one();
      lock.unlock();
      handle(item);
      lock.lock();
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
