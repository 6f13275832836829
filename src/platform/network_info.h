// What the home hub and the status menu need to know about the network: the interface
// address list, an interface's hardware address and whether it wakes on a magic packet.
// Implementations are stateless and safe on any thread (the Wake-on-LAN check runs on a
// background queue). The selection rules over the list are pure functions here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// One network interface as the address list gives it, in the system's order.
struct NetworkInterfaceEntry {
  std::string name;
  std::optional<std::string> ipv4;  ///< numeric form of its first IPv4 address
  bool isUp = false;
  bool isLoopback = false;
  bool isPhysical = false;  ///< backed by a device (not a bridge, veth, tunnel, ...)
  bool isWireless = false;
  friend bool operator==(const NetworkInterfaceEntry&, const NetworkInterfaceEntry&) = default;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  /// The interfaces in the system's order; an error text when the list cannot be read.
  virtual tl::expected<std::vector<NetworkInterfaceEntry>, std::string> interfaces() = 0;
  /// Six bytes as upper-case hexadecimal joined by ":"; nullopt when the interface has none.
  virtual std::optional<std::string> macAddress(const std::string& interfaceName) = 0;
  /// Whether the interface wakes the machine on a magic packet; an error text when this
  /// cannot be determined.
  virtual tl::expected<bool, std::string> wakesOnMagicPacket(const std::string& interfaceName) = 0;
};

/// The interface whose address the menu shows: an override when it names a listed
/// interface, else the first up, non-loopback physical interface with an IPv4 address,
/// else the first up, non-loopback interface with an IPv4 address whose name does not mark
/// it as virtual (docker, veth, br-, virbr, tun, tap, wg, vnet).
std::optional<NetworkInterfaceEntry> selectLanInterface(
    const std::vector<NetworkInterfaceEntry>& entries, const std::optional<std::string>& override);

/// The interface Wake-on-LAN is checked on: an override when listed, else the first wired
/// physical interface, else the first physical one, else the LAN interface above.
std::optional<std::string> selectWakeInterface(const std::vector<NetworkInterfaceEntry>& entries,
                                               const std::optional<std::string>& override);

/// The "Wake-on:" line of `ethtool IF` output: true when it lists "g" (magic packet),
/// false for any other value, nullopt when there is no such line (e.g. no permission).
std::optional<bool> parseEthtoolWakeOn(std::string_view ethtoolOutput);

/// "aa:bb:cc:dd:ee:ff" (sysfs form) to upper case; nullopt unless six two-digit hex
/// groups, and for the all-zero address.
std::optional<std::string> normalizeMacAddress(std::string_view text);

}  // namespace quibex
