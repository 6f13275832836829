#include "platform/linux/network_info_linux.h"

#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "base/durable_file.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

bool safeInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos &&
         name != "." && name != "..";
}

std::optional<std::string> findProgram(const char* name) {
  if (gchar* found = g_find_program_in_path(name)) {
    std::string path(found);
    g_free(found);
    return path;
  }
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string path = std::string(dir) + name;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return path;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::vector<NetworkInterfaceEntry>, std::string> LinuxNetworkInfo::interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::vector<NetworkInterfaceEntry> entries;
  auto entryFor = [&](const char* name) -> NetworkInterfaceEntry& {
    for (auto& e : entries)
      if (e.name == name) return e;
    NetworkInterfaceEntry e;
    e.name = name;
    std::error_code ec;
    e.isPhysical = fs::exists(sysClassNet_ / name / "device", ec);
    e.isWireless = fs::exists(sysClassNet_ / name / "wireless", ec) ||
                   fs::exists(sysClassNet_ / name / "phy80211", ec);
    entries.push_back(std::move(e));
    return entries.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetworkInterfaceEntry& e = entryFor(a->ifa_name);
    e.isUp = e.isUp || (a->ifa_flags & IFF_UP);
    e.isLoopback = e.isLoopback || (a->ifa_flags & IFF_LOOPBACK);
    if (!e.ipv4 && a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) e.ipv4 = text;
    }
  }
  freeifaddrs(list);
  return entries;
}

std::optional<std::string> LinuxNetworkInfo::macAddress(const std::string& name) {
  if (!safeInterfaceName(name)) return std::nullopt;
  auto text = readFile(sysClassNet_ / name / "address");
  if (!text) return std::nullopt;
  return normalizeMacAddress(*text);
}

tl::expected<bool, std::string> LinuxNetworkInfo::wakesOnMagicPacket(const std::string& name) {
  if (!safeInterfaceName(name)) return tl::unexpected(std::string("invalid interface name"));
  if (auto ethtool = findProgram("ethtool")) {
    gchar* out = nullptr;
    gint status = 0;
    const gchar* argv[] = {ethtool->c_str(), name.c_str(), nullptr};
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                     nullptr, nullptr, &out, nullptr, &status, nullptr)) {
      std::string text = out ? out : "";
      g_free(out);
      if (auto wakes = parseEthtoolWakeOn(text)) return *wakes;
    }
  }
  if (auto wakeup = readFile(sysClassNet_ / name / "device" / "power" / "wakeup")) {
    if (wakeup->rfind("enabled", 0) == 0) return true;
    if (wakeup->rfind("disabled", 0) == 0) return false;
  }
  return tl::unexpected("cannot read the Wake-on-LAN setting of " + name +
                        " (ethtool gave no answer and the device has no wakeup switch)");
}

}  // namespace quibex
