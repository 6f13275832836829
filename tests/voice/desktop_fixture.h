// A private X desktop for the dictation tests: Xvfb on a display number it picks itself
// (-displayfd) with openbox as the window manager, and child programs with line-based
// standard input and output. DISPLAY is set for this test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quibex::testing {

class XvfbSession {
 public:
  XvfbSession(int width = 1280, int height = 800);
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  /// ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
};

/// A child program whose standard input and output are pipes to this process.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  void writeLine(const std::string& line);
  /// The next line that starts with `prefix`, calling `pump` while waiting (the caller's
  /// main loop must keep running: the child may be waiting for it, for the clipboard).
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         const std::function<void()>& pump,
                                         std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace quibex::testing
