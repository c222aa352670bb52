// Device identifiers derived from the network interfaces' hardware addresses. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"

namespace velmora::hovana {

// The identifier of a machine none of whose interfaces has a hardware address.
inline constexpr const char* kFallbackDeviceID = "5c0a6e1d9b8f4273a1e6d04f3b7c92e8";

// MD5 of the text's bytes, 32 lower-case hexadecimal digits.
std::string Md5V(std::string_view text);

// One identifier per interface with a hardware address, in the system's order: Md5V of the
// address as "aa:bb:cc:dd:ee:ff". Nothing found: {kFallbackDeviceID}. When the interfaces cannot
// be listed, "fail to get net interfaces: <cause>" goes to standard output and the list is empty.
std::vector<std::string> GetMacAddrs();
// The same rule over a given interface listing.
std::vector<std::string> MacAddrsOf(const std::expected<std::vector<platform::NetInterface>, std::string>& interfaces);

// The first identifier, for the account client; the fallback when the list is empty.
std::string DeviceID();

}  // namespace velmora::hovana
