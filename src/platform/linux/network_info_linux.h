// NetworkInfo from the kernel: the address list from getifaddrs, device facts and hardware
// addresses from /sys/class/net, and Wake-on-LAN from `ethtool IF` ("Wake-on: g") or, where
// ethtool is missing or may not read the setting (it needs privileges on many systems),
// from the device's wakeup switch in sysfs. Stateless; safe on any thread.
#pragma once

#include <filesystem>

#include "platform/network_info.h"

namespace quibex {

class LinuxNetworkInfo final : public NetworkInfo {
 public:
  explicit LinuxNetworkInfo(std::filesystem::path sysClassNet = "/sys/class/net")
      : sysClassNet_(std::move(sysClassNet)) {}

  tl::expected<std::vector<NetworkInterfaceEntry>, std::string> interfaces() override;
  std::optional<std::string> macAddress(const std::string& interfaceName) override;
  tl::expected<bool, std::string> wakesOnMagicPacket(const std::string& interfaceName) override;

 private:
  std::filesystem::path sysClassNet_;
};

}  // namespace quibex
