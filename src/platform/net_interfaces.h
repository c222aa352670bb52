// The machine's network interfaces with their hardware addresses, in the order the system lists
// them. POSIX (Linux): getifaddrs link-layer entries. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::platform {

struct NetInterface {
  std::string name;
  // Empty when the interface has none; an all-zero address (loopback) counts as none.
  std::vector<uint8_t> hardware_addr;
};

// Every interface, up or down, virtual or not. The error is the system's text.
std::expected<std::vector<NetInterface>, std::string> NetInterfaces();

}  // namespace velmora::platform
