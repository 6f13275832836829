#include "extension/native_messaging_host.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/frame_io.h"

namespace quibex::extension {

namespace {

constexpr std::string_view kLogPrefix = "[SafariWebExtensionHandler] ";

// Worker threads started on demand up to a limit and kept for the next message: a long
// poll holds its worker for its whole wait, and other messages must not queue behind it
// while the limit allows another worker.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxWorkers) : maxWorkers_(maxWorkers) {}
  ~WorkerPool() { finish(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && workers_.size() < maxWorkers_)
      workers_.emplace_back([this] { work(); });
    wake_.notify_one();
  }

  /// Runs every posted task to its end, then stops the workers.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
    workers_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !tasks_.empty() || finishing_; });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::size_t maxWorkers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool finishing_ = false;
};

}  // namespace

NativeMessagingHost::NativeMessagingHost(Handler handler, Logger& logger, std::size_t maxWorkers)
    : handler_(std::move(handler)), logger_(logger), maxWorkers_(maxWorkers ? maxWorkers : 1) {}

int NativeMessagingHost::run(int inFd, int outFd) {
  FrameReader reader(inFd);
  FrameWriter writer(outFd);
  std::mutex writeFailureMutex;
  bool writeFailed = false;

  auto send = [&](const Json& reply) {
    auto written = writer.write(encodeReply(reply));
    if (written) return;
    std::lock_guard lock(writeFailureMutex);
    if (!writeFailed)
      logger_.system(std::string(kLogPrefix) + "Cannot write reply: " + written.error());
    writeFailed = true;
  };

  int status = 0;
  {
    WorkerPool pool(maxWorkers_);
    for (;;) {
      FrameReader::Item item = reader.next();
      if (auto* end = std::get_if<FrameReader::End>(&item)) {
        if (*end == FrameReader::End::kTruncated) {
          logger_.system(std::string(kLogPrefix) + "Input ended inside a message");
          status = 1;
        } else if (*end == FrameReader::End::kReadError) {
          logger_.system(std::string(kLogPrefix) + "Cannot read input");
          status = 1;
        }
        break;
      }
      if (auto* big = std::get_if<FrameReader::Oversized>(&item)) {
        std::string text = "Message too large: " + std::to_string(big->length) + " bytes";
        logger_.system(std::string(kLogPrefix) + text);
        send(Json{{"error", text}});
        continue;
      }
      auto& frame = std::get<FrameReader::Frame>(item);
      auto message = parseJson(frame.payload);
      if (!message || !message->is_object()) {
        // Nothing to answer: the request carries no message object.
        logger_.system(std::string(kLogPrefix) +
                       "Ignoring a native message that is not a JSON object");
        continue;
      }
      auto type = getString(*message, "type");
      logger_.system(std::string(kLogPrefix) +
                     "Received native message: " + type.value_or("unknown"));
      pool.post([this, &send, message = std::move(*message)] {
        try {
          send(handler_(message));
        } catch (const std::exception& e) {
          // One message failing must not take the others in flight with it.
          send(Json{{"error", std::string("Internal error: ") + e.what()}});
        }
      });
    }
    pool.finish();
  }
  return status;
}

}  // namespace quibex::extension
