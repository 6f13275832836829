// Shared fixtures of the extension tests: a temporary folder, a loopback HTTP server that
// stands in for the sidecar's browser API, and the real host program run as a child
// process with pipes on its standard input, output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include "temp_dir.h"

namespace quibex::extension::test {

using TempDir = ::quibex::test::TempDir;

/// An HTTP server on 127.0.0.1 that records every request and answers through a
/// replaceable responder (by default 200 with "{}").
class FakeSidecar {
 public:
  struct Request {
    std::string method;
    std::string target;  ///< path and query exactly as sent
    std::string body;
    std::string contentType;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
  };
  using Responder = std::function<Answer(const Request&)>;

  FakeSidecar();
  ~FakeSidecar();

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void respond(Responder responder);
  void respondAlways(int status, std::string body, std::string contentType = "application/json");
  std::vector<Request> requests();
  /// Waits (at most `limit`) until a request whose target starts with `prefix` has arrived.
  bool waitForRequest(const std::string& prefix, std::chrono::milliseconds limit);

 private:
  void handle(const httplib::Request& in, httplib::Response& out);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Responder responder_;
  std::vector<Request> requests_;
};

/// A port on 127.0.0.1 that refuses connections for as long as this object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// The real quibex-extension-host as a child process.
class HostProcess {
 public:
  /// With `captureErrors` false the child's standard error goes to /dev/null.
  HostProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
              bool captureErrors = true);
  ~HostProcess();

  void write(const std::string& bytes);
  void closeInput();
  /// The next whole frame's payload; nullopt on end of output or after ten seconds.
  std::optional<std::string> readFrame();
  /// Closes the input, reads standard output to its end and waits for the exit status.
  /// Returns the payloads of the frames that were still unread; `trailing` receives any
  /// bytes after the last whole frame (there must be none).
  std::vector<std::string> finish(int* exitStatus, std::string* trailing);
  /// Everything the child wrote to standard error so far (complete after finish()).
  std::string errorOutput();
  pid_t pid() const { return pid_; }

 private:
  bool readMore();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_;
  std::thread errReader_;
  std::mutex errMutex_;
  std::string errText_;
  bool waited_ = false;
  int status_ = 0;
};

/// The frame for one JSON text.
std::string frame(const std::string& payload);

}  // namespace quibex::extension::test
