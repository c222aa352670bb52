// The Baidu account operations against velmora-sim, with the envelopes the page gets.
#include "account/bd_account.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/account_fixture.h"

namespace velmora::account {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture but a suite name; SetUp runs before each test and leaves a
// configuration without a user.
class BdAccountTest : public testing::AccountFixture {};

TEST_F(BdAccountTest, SignInByCookieStoresTheActiveUser) {
  auto alice = Alice();
  // Holds the same BDUSS as the separate argument. The text is expected back unchanged, from the
  // envelope and from the saved file.
  const std::string cookies = "BAIDUID=x;BDUSS=" + alice.bduss + ";PTOKEN=p1;STOKEN=s1;";
  ApiResp r = BDLoginByCookie(*config_, alice.bduss, "p1", "s1", cookies);
  ASSERT_EQ(r.ErrMsg, "");
  EXPECT_EQ(r.Data["uid"], alice.uid);
  EXPECT_EQ(r.Data["name"], alice.name);
  EXPECT_EQ(r.Data["ptoken"], "p1");
  EXPECT_EQ(r.Data["stoken"], "s1");
  EXPECT_EQ(r.Data["cookies"], cookies);
  EXPECT_EQ(r.Data["workdir"], "/");

  // Saved: a second configuration on the same file sees the user.
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  // Init loads the file that the sign-in wrote, so the two checks below do not depend on what
  // config_ holds in memory.
  ASSERT_TRUE(other.Init());
  EXPECT_EQ(other.ActiveUser().UID, alice.uid);
  EXPECT_EQ(other.ActiveUser().COOKIES, cookies);

  ApiResp who = BdWho(*config_);
  EXPECT_EQ(who.ErrMsg, "");
  // BdWho and the sign-in must describe the user with the same record, field for field.
  EXPECT_EQ(who.Data, r.Data);
  // The record's keys in the configuration file's order.
  EXPECT_TRUE(who.ToJsonText().starts_with(R"({"message":"","data":{"uid":)" + std::to_string(alice.uid) +
                                           R"(,"name":)"))
      << who.ToJsonText();
}

TEST_F(BdAccountTest, RejectedCookiesAndNobodySignedIn) {
  // The simulator does not know this BDUSS, so the sign-in is refused, whereas the empty one below
  // gets a fixed message.
  ApiResp r = BDLoginByCookie(*config_, "not-a-known-bduss", "", "", "BDUSS=not-a-known-bduss;");
  EXPECT_TRUE(r.ErrMsg.starts_with("BDLoginByCookie: ")) << r.ErrMsg;
  EXPECT_TRUE(r.Data.is_null());
  r = BDLoginByCookie(*config_, "", "", "", "");
  EXPECT_EQ(r.ErrMsg, "BDLoginByCookie: BDUSS is empty");

  // Also shows that the two failed sign-ins left no active user behind.
  ApiResp who = BdWho(*config_);
  EXPECT_EQ(who.ErrMsg, "");
  EXPECT_EQ(who.Data["uid"], 0);
  EXPECT_EQ(who.Data["name"], "");

  auto out = BdLogout(*config_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ToJsonText(), R"({"message":"","data":null})");
}

TEST_F(BdAccountTest, WhoRereadsTheFile) {
  auto alice = Alice();
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  ASSERT_TRUE(other.Init());
  ASSERT_TRUE(other.SetupUserByBDUSS(alice.bduss, "", "", ""));
  // Until this call the user exists only in `other`; saving puts it in the file that config_
  // shares.
  ASSERT_TRUE(other.Save());
  // Shows that config_ has not noticed the change by itself, so the uid below must come from
  // BdWho's own reading.
  EXPECT_EQ(config_->ActiveUser().UID, 0u);
  EXPECT_EQ(BdWho(*config_).Data["uid"], alice.uid);
}

TEST_F(BdAccountTest, SignOutRemovesTheUserAndEmptiesTheProfile) {
  auto alice = Alice();
  ASSERT_EQ(BDLoginByCookie(*config_, alice.bduss, "", "", "").ErrMsg, "");
  const fs::path profile = config_dir() / kBdLoginProfile;
  // The login profile lies inside the configuration folder, so sign-out has to remove this tree
  // while the configuration file beside it stays usable.
  fs::create_directories(profile / "Default" / "Network");
  testkit::WriteFile(profile / "Default" / "Network" / "Cookies", "cookie store");

  auto out = BdLogout(*config_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->ToJsonText(), R"({"message":"","data":null})");
  EXPECT_FALSE(fs::exists(profile));
  // Asked through the same object that signed out, so its own view must be empty; the second
  // configuration then checks the saved file.
  EXPECT_EQ(BdWho(*config_).Data["uid"], 0);
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  ASSERT_TRUE(other.Init());
  EXPECT_EQ(other.ActiveUser().UID, 0u);
  // An active uid of 0 alone would also fit a user still on the list, so the list itself is
  // checked.
  EXPECT_TRUE(other.Snapshot().BaiduUserList.empty());
}

}  // namespace
}  // namespace velmora::account
