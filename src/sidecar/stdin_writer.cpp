#include "sidecar/stdin_writer.h"

namespace quibex {

namespace {

bool neverDropped(std::string_view type) {
  return type == "STOP" || type == "STOP_ALL_MCP_SERVERS";
}

}  // namespace

std::shared_ptr<StdinWriter> StdinWriter::create(std::shared_ptr<ChildProcess> process,
                                                 Logger& logger, Limits limits) {
  return std::shared_ptr<StdinWriter>(new StdinWriter(std::move(process), logger, limits));
}

StdinWriter::StdinWriter(std::shared_ptr<ChildProcess> process, Logger& logger, Limits limits)
    : process_(std::move(process)), logger_(logger), limits_(limits) {}

StdinWriter::~StdinWriter() {
  // Whatever never reached the sidecar is said once.
  if (!dropped_.empty() || !queue_.empty()) {
    for (const Line& line : queue_) ++dropped_[line.type];
    logger_.app(droppedSummaryLocked());
  }
}

std::size_t StdinWriter::queuedCommands() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void StdinWriter::send(const IpcCommand& command) {
  std::vector<std::string> log;
  bool wait;
  {
    std::lock_guard lock(mutex_);
    Line line{std::string(command.type()), command.encodeLine()};
    queuedBytes_ += line.bytes.size();
    queue_.push_back(std::move(line));
    enforceLimitLocked(log);
    wait = !waitingForRoom_ && drainLocked(log);
    if (wait) waitingForRoom_ = true;
  }
  for (const auto& line : log) logger_.app(line);
  if (wait) requestRoom();
}

void StdinWriter::onWritable() {
  std::vector<std::string> log;
  bool wait;
  {
    std::lock_guard lock(mutex_);
    waitingForRoom_ = false;
    wait = drainLocked(log);
    if (wait) waitingForRoom_ = true;
  }
  for (const auto& line : log) logger_.app(line);
  if (wait) requestRoom();
}

void StdinWriter::requestRoom() {
  // Called without the lock: the facility may answer at once on this thread.
  process_->whenStdinWritable([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onWritable();
  });
}

bool StdinWriter::drainLocked(std::vector<std::string>& log) {
  while (!queue_.empty()) {
    Line& front = queue_.front();
    auto written = process_->writeStdinNow(std::string_view(front.bytes).substr(front.written));
    if (!written) {
      log.push_back("[ServerManager] Failed to send command: " + written.error());
      queue_.pop_front();
      // The rest cannot go either; say what is lost once instead of once per line.
      for (const Line& line : queue_) ++dropped_[line.type];
      queue_.clear();
      queuedBytes_ = 0;
      if (!dropped_.empty()) log.push_back(droppedSummaryLocked());
      return false;
    }
    front.written += *written;
    if (front.written < front.bytes.size()) return true;  // full: wait for room
    queuedBytes_ -= front.bytes.size();
    queue_.pop_front();
  }
  // The sidecar caught up: close the episode of drops with what was lost.
  if (!dropped_.empty()) log.push_back(droppedSummaryLocked());
  return false;
}

void StdinWriter::enforceLimitLocked(std::vector<std::string>& log) {
  auto over = [&] {
    return queuedBytes_ > limits_.maxQueuedBytes || queue_.size() > limits_.maxQueuedCommands;
  };
  if (!over()) return;
  bool firstOfEpisode = dropped_.empty();
  std::string firstDropped;
  // Oldest first; a line already partly written must be finished.
  for (auto it = queue_.begin(); it != queue_.end() && over();) {
    if (it->written > 0 || neverDropped(it->type)) {
      ++it;
      continue;
    }
    if (firstDropped.empty()) firstDropped = it->type;
    ++dropped_[it->type];
    queuedBytes_ -= it->bytes.size();
    it = queue_.erase(it);
  }
  if (firstOfEpisode && !firstDropped.empty()) {
    log.push_back(
        "[ServerManager] The sidecar is not reading its standard input; dropping the oldest "
        "queued commands (first " +
        firstDropped + "; STOP and STOP_ALL_MCP_SERVERS are kept)");
  }
}

std::string StdinWriter::droppedSummaryLocked() {
  std::string out = "[ServerManager] Commands the sidecar never got:";
  const char* separator = " ";
  for (const auto& [type, count] : dropped_) {
    out += separator + type + " x" + std::to_string(count);
    separator = ", ";
  }
  dropped_.clear();
  return out;
}

}  // namespace quibex
