#include "hovana/device_id.h"

#include <gtest/gtest.h>

#include <algorithm>


namespace velmora::hovana {
namespace {

using platform::NetInterface;

bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(DeviceIdTest, OneIdentifierPerHardwareAddressInTheSystemsOrder) {
  std::vector<NetInterface> interfaces = {
      {"lo", {}},
      {"eth1", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
      {"tun0", {}},
      {"eth0", {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}},
  };
  auto ids = MacAddrsOf(interfaces);
  ASSERT_EQ(ids.size(), 2u);
  // Known answers: openssl dgst -md5 of "0a:1b:2c:3d:4e:5f" and of "02:fc:00:00:00:01".
  EXPECT_EQ(ids[0], "66256634485ca98459166443f8491d88");
  EXPECT_EQ(ids[1], "b1f5c5b7caf866bdaddd439b331f2640");
  EXPECT_EQ(Md5V(""), "d41d8cd98f00b204e9800998ecf8427e");  // no salt mixed in
}

TEST(DeviceIdTest, NoHardwareAddressGivesTheFallback) {
  auto ids = MacAddrsOf(std::vector<NetInterface>{{"lo", {}}});
  ASSERT_EQ(ids, std::vector<std::string>{kFallbackDeviceID});
  EXPECT_TRUE(IsLowerHex32(ids[0]));
}

TEST(DeviceIdTest, FailedQueryGivesAnEmptyListAndSaysWhy) {
  ::testing::internal::CaptureStdout();
  auto ids = MacAddrsOf(std::unexpected(std::string("getifaddrs: boom")));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(out, "fail to get net interfaces: getifaddrs: boom\n");
}

TEST(DeviceIdTest, ThisMachine) {
  auto interfaces = platform::NetInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_TRUE(lo->hardware_addr.empty());  // all-zero counts as none
  auto ids = GetMacAddrs();
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) EXPECT_TRUE(IsLowerHex32(id)) << id;
  EXPECT_EQ(DeviceID(), ids.front());
}

}  // namespace
}  // namespace velmora::hovana
