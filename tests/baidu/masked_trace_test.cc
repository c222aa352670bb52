// The Baidu client's diagnostic trace (VELMORA_VERBOSE=1) during a share-link transfer and a link
// location against velmora-sim: every request is traced, none with what acts for the user.
#include <cstdlib>

#include <gtest/gtest.h>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "baidu/locate_download.h"
#include "baidu/share_transfer.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::baidu {
namespace {

// The trace reads its switch once per process, so it is on before anything runs: that is why
// these cases have an executable of their own.
const bool kTraceOn = setenv("VELMORA_VERBOSE", "1", 1) == 0;

TEST(BaiduTraceTest, ShareTransferAndLocationTraceNoSecret) {
  ASSERT_TRUE(kTraceOn);
  testkit::ClearProxyEnvironment();
  sim::Sim sim{sim::SimOptions{}};
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Settings settings = sim.VelmoraSettings();
  const auto alice = sim::BaiduWorldOf(sim).Users().at(0);
  testkit::TempDir dir;
  net::CacheOpMap caches;
  net::Requester requester{caches};
  ForumClient forum{requester.DefaultClient(), settings};
  PCSConfig config(dir.path() / kConfigFileName, requester, settings, forum);
  ASSERT_TRUE(config.Init());
  const std::string stoken = Md5Hex("stoken:" + alice.bduss);
  ASSERT_TRUE(config.SetupUserByBDUSS(alice.bduss, "", stoken, ""));
  const std::string devuid = DevUID(alice.bduss);
  sim::BaiduSimEntry folder;
  folder.path = "/traced";
  folder.isdir = true;
  ASSERT_TRUE(sim::BaiduWorldOf(sim).AddEntry(alice.uid, folder));
  config.SetActiveWorkdir(folder.path);

  testing::internal::CaptureStderr();
  std::vector<std::string> lines;
  auto names = RunShareTransferForHv(config, settings.baidu_pan_url + "/s/1vmThreeItems", "vm42", TransferOption{},
                                     [&](std::string_view line) { lines.emplace_back(line); });
  auto pcs = config.ActiveUserBaiduPCS();
  ASSERT_NE(pcs, nullptr);
  (void)LocateDownload(*pcs, "/traced/说明.md");
  const std::string trace = testing::internal::GetCapturedStderr();

  EXPECT_EQ(names.size(), 3u) << (lines.empty() ? "" : lines[0]);
  // The requests that carried them are traced, with the values masked.
  EXPECT_NE(trace.find("/share/verify?"), std::string::npos) << trace;
  EXPECT_NE(trace.find("/share/transfer?"), std::string::npos) << trace;
  EXPECT_NE(trace.find("bdstoken=****"), std::string::npos) << trace;
  EXPECT_NE(trace.find("&devuid=****&cuid=****"), std::string::npos) << trace;
  EXPECT_NE(trace.find("surl=vmThreeItems"), std::string::npos) << trace;
  for (const std::string& secret : {alice.bduss, stoken, Md5Hex("bdstoken:" + alice.bduss), devuid,
                                    devuid.substr(0, 32), std::string("vm42")})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
}

}  // namespace
}  // namespace velmora::baidu
