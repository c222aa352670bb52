// The signed-in Baidu users of the configuration: signing in, switching, deleting, and what the
// file keeps of them.
#include <gtest/gtest.h>

#include "baidu/config.h"
#include "baidu/config_fixture.h"
#include "sim/baidu_world.h"

namespace velmora::baidu {
namespace {

using testkit::ReadFile;
using testing::ConfigTest;

TEST_F(ConfigTest, SignInSwitchAndDeleteUsers) {
  auto users = sim::BaiduWorldOf(sim_).Users();
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  auto alice = config->SetupUserByBDUSS(users[0].bduss, "pt", "st", "");
  ASSERT_TRUE(alice) << alice.error().message;
  EXPECT_EQ(alice->UID, 3000000001u);
  EXPECT_EQ(alice->Workdir, "/");
  config->SetActiveWorkdir("/资料");
  // Signing in again replaces the record and resets its folder.
  auto again = config->SetupUserByBDUSS("", "", "", "PANWEB=1; BDUSS=" + users[0].bduss);
  ASSERT_TRUE(again) << again.error().message;
  auto bob = config->SetupUserByBDUSS(users[1].bduss, "", "", "");
  ASSERT_TRUE(bob) << bob.error().message;
  auto snap = config->Snapshot();
  ASSERT_EQ(snap.BaiduUserList.size(), 2u);
  EXPECT_EQ(snap.BaiduUserList[0].UID, 3000000001u);
  EXPECT_EQ(snap.BaiduUserList[0].Workdir, "/");
  EXPECT_EQ(snap.BaiduUserList[0].COOKIES, "PANWEB=1; BDUSS=" + users[0].bduss);
  EXPECT_EQ(snap.BaiduActiveUID, 3000000002u);
  EXPECT_EQ(config->ActiveUserBaiduPCS()->GetBDUSS(), users[1].bduss);

  BaiduBase by_name;
  by_name.Name = "VELMORA_ALICE";
  EXPECT_TRUE(config->CheckBaiduUserExist(&by_name));
  BaiduBase wrong_pair;
  wrong_pair.UID = 3000000002u;
  wrong_pair.Name = "velmora_alice";
  EXPECT_FALSE(config->CheckBaiduUserExist(&wrong_pair));
  EXPECT_EQ(config->GetBaiduUser(nullptr)->UID, 0u);
  EXPECT_EQ(config->SwitchUser(nullptr).error().message, "baidu user not found");
  ASSERT_TRUE(config->SwitchUser(&by_name));
  EXPECT_EQ(config->ActiveUser().UID, 3000000001u);

  // Deleting the active user makes the remaining one active.
  BaiduBase alice_key;
  alice_key.UID = 3000000001u;
  ASSERT_TRUE(config->DeleteUser(&alice_key));
  EXPECT_EQ(config->Snapshot().BaiduActiveUID, 3000000002u);
  EXPECT_EQ(config->ActiveUser().Name, "Bob 测试&x");
  EXPECT_EQ(config->ActiveUserBaiduPCS()->UID(), 3000000002u);
  ASSERT_TRUE(config->Save());

  // The file round-trips: a fresh object sees the same active user.
  auto reloaded = NewConfig();
  ASSERT_TRUE(reloaded->Init());
  EXPECT_EQ(reloaded->ActiveUser().UID, 3000000002u);
  EXPECT_EQ(reloaded->ActiveUser().BDUSS, users[1].bduss);
  std::string text = ReadFile(ConfigFile());
  EXPECT_NE(text.find("\"name\": \"Bob 测试\\u0026x\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"age\": 2,"), std::string::npos);

  // Deleting the last user leaves no active uid; an empty list fails lookups.
  BaiduBase bob_key;
  bob_key.UID = 3000000002u;
  ASSERT_TRUE(reloaded->DeleteUser(&bob_key));
  EXPECT_EQ(reloaded->Snapshot().BaiduActiveUID, 0u);
  EXPECT_EQ(reloaded->DeleteUser(&bob_key).error().message, "no such baidu user");

  // A failed lookup leaves the configuration unchanged.
  auto unknown = reloaded->SetupUserByBDUSS("nobody", "", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "检测BDUSS有效性错误代码: 1, 消息: BDUSS invalid");
  EXPECT_TRUE(reloaded->Snapshot().BaiduUserList.empty());
  EXPECT_FALSE(reloaded->SetupUserByBDUSS("", "", "", "PANWEB=1"));
}

TEST_F(ConfigTest, ForcedLoginAndStokenFromCookies) {
  auto config = NewConfig();
  ASSERT_TRUE(config->Init());
  config->Update([](PCSConfigData& d) { d.ForceLogin = "tester"; });
  auto forced = config->SetupUserByBDUSS("opaque", "", "", "BDUSS=opaque; STOKEN=from-cookie");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->UID, 24u);
  EXPECT_EQ(forced->Sex, "default");
  EXPECT_EQ(forced->Age, 24);
  auto pcs = config->ActiveUserBaiduPCS();
  // STOKEN empty in the record but present in the cookie text: the whole text goes into the jar.
  bool has_stoken = false;
  for (const auto& c : pcs->GetClient().Jar()->Cookies(pcs->CookieURL()))
    has_stoken |= c.name == "STOKEN" && c.value == "from-cookie";
  EXPECT_TRUE(has_stoken);
  EXPECT_EQ(pcs->PanUserAgent(), kDefaultPanUA);
  EXPECT_FALSE(pcs->IsHTTPS());
}

}  // namespace
}  // namespace velmora::baidu
