// The pure rules over network facts: which interface the menu and Wake-on-LAN look at, what
// ethtool says about wake-up, and hardware address text.
#include "platform/network_info.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

NetworkInterfaceEntry entry(const char* name, std::optional<std::string> ipv4, bool physical,
                            bool wireless = false, bool up = true) {
  return {name, std::move(ipv4), up, std::string(name) == "lo", physical, wireless};
}

TEST(NetworkInfo, ChoosesTheLanAndWakeInterfaces) {
  using Entries = std::vector<NetworkInterfaceEntry>;
  struct Row {
    const char* name;
    Entries entries;
    std::optional<std::string> override;
    std::optional<std::string> lan;
    std::optional<std::string> wake;
  } rows[] = {
      {"laptop on Wi-Fi, cable unplugged",
       {entry("lo", "127.0.0.1", false), entry("enp3s0", std::nullopt, true, false, false),
        entry("wlp2s0", "192.168.1.5", true, true)},
       std::nullopt,
       "wlp2s0",
       "enp3s0"},
      {"bridges and containers come after the hardware",
       {entry("lo", "127.0.0.1", false), entry("docker0", "172.17.0.1", false),
        entry("eth0", "10.1.2.3", true)},
       std::nullopt,
       "eth0",
       "eth0"},
      {"a container: only a veth-backed eth0",
       {entry("lo", "127.0.0.1", false), entry("eth0", "172.18.0.4", false)},
       std::nullopt,
       "eth0",
       "eth0"},
      {"only virtual interfaces",
       {entry("lo", "127.0.0.1", false), entry("virbr0", "192.168.122.1", false)},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a down interface does not count for the address",
       {entry("eth0", "10.0.0.2", true, false, false), entry("wlan0", "10.0.0.3", true, true)},
       std::nullopt,
       "wlan0",
       "eth0"},
      {"the setting wins when the interface exists",
       {entry("eth0", "10.0.0.2", true), entry("tun0", "10.8.0.1", false)},
       "tun0",
       "tun0",
       "tun0"},
      {"a setting naming nothing is ignored",
       {entry("eth0", "10.0.0.2", true)},
       "eth9",
       "eth0",
       "eth0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lan = selectLanInterface(row.entries, row.override);
    EXPECT_EQ(lan ? std::optional(lan->name) : std::nullopt, row.lan);
    EXPECT_EQ(selectWakeInterface(row.entries, row.override), row.wake);
  }
}

TEST(NetworkInfo, ReadsWakeOnFromEthtool) {
  struct Row {
    const char* name;
    const char* output;
    std::optional<bool> wakes;
  } rows[] = {
      {"magic packet on",
       "Settings for eth0:\n\tSupported ports: [ TP ]\n\tSupports Wake-on: pumbg\n\tWake-on: g\n"
       "\tLink detected: yes\n",
       true},
      {"off", "Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", false},
      {"several modes including g", "\tSupports Wake-on: pumbg\n\tWake-on: pumbg\n", true},
      {"unicast only", "\tSupports Wake-on: pumbg\n\tWake-on: u\n", false},
      {"no permission to read it",
       "Settings for eth0:\n\tSupports Wake-on: pumbg\nCannot get wake-on-lan settings: "
       "Operation not permitted\n",
       std::nullopt},
      {"no such device", "", std::nullopt},
      {"last line without a line feed", "\tWake-on: g", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseEthtoolWakeOn(row.output), row.wakes);
  }
}

TEST(NetworkInfo, NormalisesHardwareAddresses) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"a4:bb:6d:01:02:0f\n", "A4:BB:6D:01:02:0F"},
      {"A4:BB:6D:01:02:0F", "A4:BB:6D:01:02:0F"},
      {"00:00:00:00:00:00\n", std::nullopt},  // no real address (loopback, tunnels)
      {"a4:bb:6d:01:02", std::nullopt},
      {"a4-bb-6d-01-02-0f", std::nullopt},
      {"g4:bb:6d:01:02:0f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mac] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalizeMacAddress(text), mac);
  }
}

}  // namespace
}  // namespace quibex
