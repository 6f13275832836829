// A small child program for the process tests: each mode is one behaviour a supervised
// child can show (exit codes, signals, floods, echo, a grandchild that keeps the pipes).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/processes/process_linux.h"
#include "platform/linux/processes/single_instance_linux.h"

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void writeText(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

/// Byte i of a flood is 'a' + i % 26, so the receiver can check order and completeness.
void flood(int fd, size_t total) {
  std::string block(26 * 4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (total > 0) {
    size_t n = std::min(total, block.size());
    if (!writeAll(fd, block.data(), n)) return;
    total -= n;
  }
}

[[noreturn]] void pauseForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string_view mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "raise" && argc == 3) {
    int sig = std::atoi(argv[2]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 99;
  }
  if (mode == "echo") {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
      if (!writeAll(1, buffer, static_cast<size_t>(n))) return 2;
    }
    return 0;
  }
  if (mode == "flood" && argc == 4) {
    flood(1, std::strtoull(argv[2], nullptr, 10));
    flood(2, std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 3;
    int own = ::dirfd(dir);
    std::string list;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      list += std::string(e->d_name) + " ";
    }
    ::closedir(dir);
    writeText(1, list);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    writeText(1, v ? std::string(v) : std::string("<unset>"));
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) return 3;
    writeText(1, buffer);
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction old {};
    ::sigaction(SIGPIPE, nullptr, &old);
    writeText(1, old.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (mode == "sleep") pauseForever();
  if (mode == "close-stdin-then-sleep") {
    ::close(0);
    writeText(1, "closed\n");
    pauseForever();
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    writeText(1, "ready\n");
    pauseForever();
  }
  if (mode == "grandchild-holds") {
    // The grandchild inherits stdout and stderr and outlives this process.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(argv[0], argv[0], "sleep", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    writeText(1, std::to_string(pid) + "\n");
    return 0;
  }
  if (mode == "instance" && argc >= 3) {
    // One launch of the application as far as the single-instance guard goes: prints its
    // outcome, and as the running instance every list handed to it, one line each.
    quibex::LinuxSingleInstance guard(argv[2]);
    std::vector<std::string> urls(argv + 3, argv + argc);
    auto outcome = guard.claimOrHandOver(urls, [](std::vector<std::string> got) {
      std::string line = "got:";
      for (const auto& u : got) line += " " + u;
      writeText(1, line + "\n");
    });
    if (!outcome) {
      writeText(1, "error: " + outcome.error().description + "\n");
      return 1;
    }
    if (*outcome == quibex::SingleInstance::Outcome::handedOver) {
      writeText(1, "handedOver\n");
      return 0;
    }
    writeText(1, "primary\n");
    pauseForever();
  }
  if (mode == "host") {
    // Supervises one sleeping child the way the host does and reports its pid; the test
    // then kills this process with SIGKILL.
    quibex::LinuxProcessLauncher launcher;
    quibex::LaunchOptions options;
    options.executable = argv[0];
    options.arguments = {"sleep"};
    auto child = launcher.launch(options);
    if (!child) return 4;
    writeText(1, std::to_string((*child)->pid()) + "\n");
    pauseForever();
  }
  return 64;
}
