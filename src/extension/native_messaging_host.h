// The native-messaging transport: reads framed messages from the browser, runs the message
// handler on each, and writes each reply back as one whole frame as soon as it is ready
// (so replies may leave in another order than their messages came). Several messages are
// in flight at once, each on its own serving thread, up to a thread limit; beyond it the
// next message stays unread until a thread is free. Owned by the program's composition
// root; run() occupies the calling thread (one of the serving threads) until the browser
// closes the input and every reply has been written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/logger.h"

namespace quibex::extension {

class NativeMessagingHost {
 public:
  /// Maps one message object to its reply object; called on serving threads concurrently.
  using Handler = std::function<Json(const Json& message)>;

  NativeMessagingHost(Handler handler, Logger& logger, std::size_t maxWorkers = 32);

  /// Serves frames from `inFd` and answers on `outFd`. Returns the exit status: 0 when the
  /// input ended between frames, 1 when it ended inside a frame or could not be read.
  /// Messages that are not JSON objects get no reply. A frame larger than the incoming
  /// limit is answered with an `error` object and its bytes are skipped. A message nested
  /// deeper than kMaxMessageDepth is answered with the serialisation failure and not
  /// handled. A reply carries the `_nativeMessageId` member of its message, when it has
  /// one, with the same value.
  int run(int inFd, int outFd);

 private:
  Handler handler_;
  Logger& logger_;
  std::size_t maxWorkers_;
};

}  // namespace quibex::extension
