/*
 * Walks the getifaddrs list once and turns its link-layer entries into NetInterface values that
 * own their data.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform {

std::expected<std::vector<NetInterface>, std::string> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  // Every interface has exactly one AF_PACKET entry, listed in the kernel's interface order.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may carry no address at all, so null is tested before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetInterface ni;
    ni.name = it->ifa_name ? it->ifa_name : "";
    // Bounds the copy by the array: with 8 bytes in sll_addr, a reported length of 20 gives 8.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
    if (nonzero) ni.hardware_addr.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(ni));
  }
  // Names and addresses were copied out above, so nothing returned points into the freed list.
  freeifaddrs(list);
  return out;
}

}  // namespace velmora::platform
