/*
 * Hashes the text form of network hardware addresses into device identifiers; a failed listing
 * gives an empty list, a listing without addresses gives the fallback, and DeviceID turns both
 * cases into the fallback.
 */
#include "hovana/device_id.h"

#include <cstdio>

#include <fmt/format.h>

#include "util/md5.h"

namespace velmora::hovana {

std::string Md5V(std::string_view text) { return Md5Hex(text); }

std::vector<std::string> MacAddrsOf(const std::expected<std::vector<platform::NetInterface>, std::string>& interfaces) {
  if (!interfaces) {
    std::fputs(fmt::format("fail to get net interfaces: {}\n", interfaces.error()).c_str(), stdout);
    std::fflush(stdout);
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& ni : *interfaces) {
    if (ni.hardware_addr.empty()) continue;
    std::string text;
    for (size_t i = 0; i < ni.hardware_addr.size(); ++i) {
      if (i > 0) text.push_back(':');
      // Two digits per byte keep a leading zero, so 0x0a gives "0a"; dropping it would change the
      // hash and with it the identifier.
      text += fmt::format("{:02x}", ni.hardware_addr[i]);
    }
    ids.push_back(Md5V(text));
  }
  if (ids.empty()) ids.push_back(kFallbackDeviceID);
  return ids;
}

std::vector<std::string> GetMacAddrs() { return MacAddrsOf(platform::NetInterfaces()); }

std::string DeviceID() {
  auto ids = GetMacAddrs();
  return ids.empty() ? std::string(kFallbackDeviceID) : ids.front();
}

}  // namespace velmora::hovana
