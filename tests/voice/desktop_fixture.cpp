#include "desktop_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quibex::testing {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int keepFd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (stdinFd >= 0) ::dup2(stdinFd, STDIN_FILENO);
  if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  if (stdoutFd < 0) ::dup2(devnull, STDOUT_FILENO);
  ::dup2(devnull, STDERR_FILENO);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keepFd) ::close(fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// True once a window manager has announced itself on the display.
bool hasWindowManager(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &items, &after, &data) == Success &&
               items == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return found;
}

}  // namespace

XvfbSession::XvfbSession(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                 "tcp", "-noreset"},
                -1, -1, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  openbox_ = spawn({"openbox", "--sm-disable"}, -1, -1);
  for (int i = 0; i < 500 && !hasWindowManager(display_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

XvfbSession::~XvfbSession() {
  stop(openbox_);
  stop(xvfb_);
}

LineProcess::LineProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

LineProcess::~LineProcess() {
  if (in_ >= 0) {
    writeLine("quit");
    ::close(in_);
  }
  for (int i = 0; i < 200 && pid_ > 0; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop(pid_);
  if (out_ >= 0) ::close(out_);
}

void LineProcess::writeLine(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

std::optional<std::string> LineProcess::waitForLine(const std::string& prefix,
                                                    const std::function<void()>& pump,
                                                    std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out_, chunk, sizeof chunk)) > 0)
      buffer_.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer_.find('\n'); newline != std::string::npos;
         newline = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (line.starts_with(prefix)) return line;
    }
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace quibex::testing
