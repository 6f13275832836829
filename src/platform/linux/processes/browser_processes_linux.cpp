#include "platform/linux/processes/browser_processes_linux.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "base/durable_file.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

bool isPid(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The event after a connector header. Its payload sits 4-byte aligned in the message while
// the event wants 8, so it is copied out rather than read in place.
proc_event eventOf(const cn_msg* msg) {
  proc_event ev{};
  std::memcpy(&ev, msg->data, std::min<size_t>(sizeof ev, msg->len));
  return ev;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// Whether process `pid` under `proc` matches; false when it is gone, a zombie or not ours.
bool matches(const fs::path& proc, int pid, const std::vector<std::string>& names, unsigned uid) {
  fs::path dir = proc / std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return false;
  auto stat = readFile(dir / "stat");
  if (!stat) return false;
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat->size())
    return false;
  if ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X') return false;
  if (contains(names, stat->substr(open + 1, close - open - 1))) return true;
  auto cmdline = readFile(dir / "cmdline");
  if (!cmdline || cmdline->empty()) return false;
  std::string first = cmdline->substr(0, cmdline->find('\0'));
  return contains(names, fs::path(first).filename().string());
}

}  // namespace

std::vector<int> scanProcesses(const fs::path& proc, const std::vector<std::string>& names,
                               unsigned uid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isPid(name)) continue;
    int pid = std::stoi(name);
    if (matches(proc, pid, names, uid)) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct LinuxBrowserProcesses::Shared {
  std::function<void(bool)> onChange;  // main loop only
  std::mutex mutex;
  std::vector<std::string> names;
  std::string mode;
  int stopFd = -1;
};

namespace {

// Subscribes to the kernel's process events; -1 when not permitted or not available.
int openProcessEvents() {
  int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = CN_IDX_PROC;
  local.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  // nlmsghdr, then cn_msg (whose payload is a flexible array), then the operation.
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = 0;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  if (::send(fd, request, header->nlmsg_len, 0) < 0) {
    ::close(fd);
    return -1;
  }
  // The kernel acknowledges with an event of kind NONE carrying an error number; without
  // privileges it refuses (or stays silent).
  pollfd p{fd, POLLIN, 0};
  for (int tries = 0; tries < 20; ++tries) {
    if (::poll(&p, 1, 50) <= 0) continue;
    alignas(nlmsghdr) char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      auto* msg = static_cast<cn_msg*>(NLMSG_DATA(h));
      if (msg->id.idx != CN_IDX_PROC) continue;
      proc_event ev = eventOf(msg);
      if (ev.what == proc_event::PROC_EVENT_NONE) {
        if (ev.event_data.ack.err == 0) return fd;
        ::close(fd);
        return -1;
      }
    }
  }
  ::close(fd);
  return -1;
}

}  // namespace

LinuxBrowserProcesses::LinuxBrowserProcesses(MainLoop& loop, BrowserProcessWatchOptions options)
    : loop_(loop), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

LinuxBrowserProcesses::~LinuxBrowserProcesses() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(shared_->stopFd, &one, sizeof one);
    thread_.join();
  }
  if (shared_->stopFd >= 0) ::close(shared_->stopFd);
}

std::vector<int> LinuxBrowserProcesses::find(const std::vector<std::string>& names) {
  return scanProcesses(options_.proc, names, ::getuid());
}

std::string LinuxBrowserProcesses::watchMode() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mode;
}

void LinuxBrowserProcesses::watch(const std::vector<std::string>& names,
                                  std::function<void(bool)> onChange) {
  shared_->onChange = std::move(onChange);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->names = names;
  }
  if (thread_.joinable()) return;
  shared_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  int eventsFd = options_.allowProcessEvents ? openProcessEvents() : -1;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->mode = eventsFd >= 0 ? "events" : "scan";
  }
  thread_ =
      std::thread([this, eventsFd, weak = std::weak_ptr<Shared>(shared_), shared = shared_.get()] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        const unsigned uid = ::getuid();
        auto currentNames = [shared] {
          std::lock_guard lock(shared->mutex);
          return shared->names;
        };
        std::set<int> matching;
        auto rescan = [&] {
          auto found = scanProcesses(options_.proc, currentNames(), uid);
          matching = std::set<int>(found.begin(), found.end());
        };
        rescan();
        bool running = !matching.empty();
        auto report = [&] {
          bool now = !matching.empty();
          if (now == running) return;
          running = now;
          loop_.post([weak, now] {
            if (auto s = weak.lock(); s && s->onChange) s->onChange(now);
          });
        };
        pollfd fds[2] = {{shared->stopFd, POLLIN, 0}, {eventsFd, POLLIN, 0}};
        const int count = eventsFd >= 0 ? 2 : 1;
        const int timeout = eventsFd >= 0 ? -1 : static_cast<int>(options_.scanInterval.count());
        for (;;) {
          int ready = ::poll(fds, count, timeout);
          if (ready < 0 && errno == EINTR) continue;
          if (fds[0].revents) break;
          if (eventsFd < 0) {
            rescan();
            report();
            continue;
          }
          if (!(fds[1].revents & POLLIN)) continue;
          alignas(nlmsghdr) char buffer[8192];
          ssize_t n = ::recv(eventsFd, buffer, sizeof buffer, 0);
          if (n < 0) {
            if (errno == ENOBUFS) {  // events were lost: start again from /proc
              rescan();
              report();
            }
            continue;
          }
          auto names = currentNames();
          for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
               h = NLMSG_NEXT(h, n)) {
            auto* msg = static_cast<cn_msg*>(NLMSG_DATA(h));
            if (msg->id.idx != CN_IDX_PROC) continue;
            proc_event ev = eventOf(msg);
            switch (ev.what) {
              case proc_event::PROC_EVENT_EXEC: {
                int pid = ev.event_data.exec.process_tgid;
                if (matches(options_.proc, pid, names, uid)) matching.insert(pid);
                break;
              }
              case proc_event::PROC_EVENT_COMM: {
                int pid = ev.event_data.comm.process_tgid;
                if (matches(options_.proc, pid, names, uid)) matching.insert(pid);
                break;
              }
              case proc_event::PROC_EVENT_EXIT:
                if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid)
                  matching.erase(ev.event_data.exit.process_tgid);
                break;
              default:
                break;
            }
          }
          report();
        }
        if (eventsFd >= 0) ::close(eventsFd);
      });
}

}  // namespace quibex
