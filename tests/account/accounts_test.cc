// The account operations of both services against velmora-sim, with the envelopes the page gets.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "account/account_fixture.h"
#include "account/bd_account.h"
#include "account/hv_account.h"
#include "account/sign_in.h"

namespace velmora::account {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// GoogleTest builds a new fixture object for each test, so the folder, the configuration and the
// simulator are set up afresh and no sign-in carries over.
class BdAccountTest : public testing::AccountFixture {};

// Checks one sign-in from three sides: the envelope returned, a second configuration loaded from
// the file, and BdWho.
TEST_F(BdAccountTest, SignInByCookieStoresTheActiveUser) {
  auto alice = Alice();
  const std::string cookies = "BAIDUID=x;BDUSS=" + alice.bduss + ";PTOKEN=p1;STOKEN=s1;";
  ApiResp r = BDLoginByCookie(*config_, alice.bduss, "p1", "s1", cookies);
  // This has to stop the test on failure, because a failed sign-in has null data and the field
  // checks below would only repeat the failure.
  ASSERT_EQ(r.ErrMsg, "");
  EXPECT_EQ(r.Data["uid"], alice.uid);
  EXPECT_EQ(r.Data["name"], alice.name);
  EXPECT_EQ(r.Data["ptoken"], "p1");
  EXPECT_EQ(r.Data["stoken"], "s1");
  EXPECT_EQ(r.Data["cookies"], cookies);
  EXPECT_EQ(r.Data["workdir"], "/");

  // Saved: a second configuration on the same file sees the user.
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  ASSERT_TRUE(other.Init());
  EXPECT_EQ(other.ActiveUser().UID, alice.uid);
  EXPECT_EQ(other.ActiveUser().COOKIES, cookies);

  ApiResp who = BdWho(*config_);
  EXPECT_EQ(who.ErrMsg, "");
  // Compares the whole record, so fields not listed above must agree as well.
  EXPECT_EQ(who.Data, r.Data);
  // The record's keys in the configuration file's order.
  EXPECT_TRUE(who.ToJsonText().starts_with(R"({"message":"","data":{"uid":)" + std::to_string(alice.uid) +
                                           R"(,"name":)"))
      << who.ToJsonText();
}

TEST_F(BdAccountTest, RejectedCookiesAndNobodySignedIn) {
  ApiResp r = BDLoginByCookie(*config_, "not-a-known-bduss", "", "", "BDUSS=not-a-known-bduss;");
  // For an unknown BDUSS just the prefix is fixed here, while the empty BDUSS below has its
  // complete message compared.
  EXPECT_TRUE(r.ErrMsg.starts_with("BDLoginByCookie: ")) << r.ErrMsg;
  EXPECT_TRUE(r.Data.is_null());
  r = BDLoginByCookie(*config_, "", "", "", "");
  EXPECT_EQ(r.ErrMsg, "BDLoginByCookie: BDUSS is empty");

  ApiResp who = BdWho(*config_);
  EXPECT_EQ(who.ErrMsg, "");
  // Having nobody signed in is no error for BdWho: it answers with uid 0 and an empty name, where
  // HvWho answers with a message.
  EXPECT_EQ(who.Data["uid"], 0);
  EXPECT_EQ(who.Data["name"], "");

  // Signing out with nobody signed in succeeds too. The outer result has to hold a value before
  // its envelope can be read.
  auto out = BdLogout(*config_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ToJsonText(), R"({"message":"","data":null})");
}

TEST_F(BdAccountTest, WhoRereadsTheFile) {
  auto alice = Alice();
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  ASSERT_TRUE(other.Init());
  ASSERT_TRUE(other.SetupUserByBDUSS(alice.bduss, "", "", ""));
  ASSERT_TRUE(other.Save());
  // config_ was loaded before the other object saved, so it still knows nobody. That makes the
  // next check meaningful: the uid can only come from BdWho reading the file again.
  EXPECT_EQ(config_->ActiveUser().UID, 0u);
  EXPECT_EQ(BdWho(*config_).Data["uid"], alice.uid);
}

TEST_F(BdAccountTest, SignOutRemovesTheUserAndEmptiesTheProfile) {
  auto alice = Alice();
  ASSERT_EQ(BDLoginByCookie(*config_, alice.bduss, "", "", "").ErrMsg, "");
  const fs::path profile = config_dir() / kBdLoginProfile;
  // The file sits two folders deep, so sign-out passes only if it removes the profile with
  // everything below it.
  fs::create_directories(profile / "Default" / "Network");
  testkit::WriteFile(profile / "Default" / "Network" / "Cookies", "cookie store");

  auto out = BdLogout(*config_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->ToJsonText(), R"({"message":"","data":null})");
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(BdWho(*config_).Data["uid"], 0);
  // A fresh configuration shows that the removal reached the file and not just the object in
  // memory. The empty user list shows that the record is gone, not merely inactive.
  baidu::PCSConfig other(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
  ASSERT_TRUE(other.Init());
  EXPECT_EQ(other.ActiveUser().UID, 0u);
  EXPECT_TRUE(other.Snapshot().BaiduUserList.empty());
}

class HvAccountTest : public testing::AccountFixture {
 protected:
  // Turns a sign-in answer into the credentials that HvLogin takes. Without a second argument the
  // ID token is used as access token; passing one swaps the token and leaves the other fields as
  // they were.
  WebCredentials Web(const json& signin, std::string access_token = "") {
    WebCredentials w;
    w.TokenType = "Bearer";
    w.AccessToken = access_token.empty() ? signin["id_token"].get<std::string>() : access_token;
    w.RefreshToken = signin["refresh_token"];
    w.ExpiresIn = signin["expires_in"];
    w.Sub = signin["sub"];
    return w;
  }
};

// Unlike the Baidu operations, both of these report a missing user as an error, with the same
// message.
TEST_F(HvAccountTest, NobodySignedIn) {
  EXPECT_EQ(HvWho(*storage_).ToJsonText(), R"({"message":"没有登录用户","data":null})");
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ToJsonText(), R"({"message":"没有登录用户","data":null})");
}

// Follows one user through sign-in, lookup, a second sign-in and sign-out, with the same storage
// throughout, so each stage relies on the record the one before left.
TEST_F(HvAccountTest, SignInWhoAndSignOut) {
  // The token is issued inside HvSignIn, so its issue time lies between these two readings.
  const int64_t before = std::time(nullptr);
  json signin = HvSignIn();
  const int64_t after = std::time(nullptr);
  ApiResp r = HvLogin(*auth_, *storage_, Web(signin), "ck0.captcha", "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(r.ErrMsg, "");
  EXPECT_EQ(r.Data["sub"], signin["sub"]);
  EXPECT_EQ(r.Data["access_token"], signin["id_token"]);
  EXPECT_EQ(r.Data["refresh_token"], signin["refresh_token"]);
  EXPECT_EQ(r.Data["token_type"], "Bearer");
  EXPECT_EQ(r.Data["expires_in"], signin["expires_in"]);
  EXPECT_EQ(r.Data["captcha_token"], "ck0.captcha");
  EXPECT_EQ(r.Data["device_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.Data["client_id"], settings_.hovana_client_id);
  EXPECT_EQ(r.Data["project_id"], settings_.hovana_project_id);
  EXPECT_EQ(r.Data["actived"], true);
  // The token's own expiry, an hour from its issue.
  EXPECT_GE(r.Data["expires_at"].get<int64_t>(), before + 3600);
  // With readings of 1000 and 1002 the expiry must lie in 4600..4602; two readings allow for the
  // clock ticking on during the sign-in.
  EXPECT_LE(r.Data["expires_at"].get<int64_t>(), after + 3600);

  ApiResp who = HvWho(*storage_);
  EXPECT_EQ(who.ErrMsg, "");
  EXPECT_EQ(who.Data, r.Data);

  // Signing in again replaces the record, it does not add a second one.
  json again = HvSignIn();
  ASSERT_EQ(HvLogin(*auth_, *storage_, Web(again), "ck1", "d").ErrMsg, "");
  // The second sign-in used another captcha token, so this value tells which of the two records is
  // being read.
  EXPECT_EQ(HvWho(*storage_).Data["captcha_token"], "ck1");

  const fs::path profile = config_dir() / kHvLoginProfile;
  fs::create_directories(profile / "Default" / "Local Storage" / "leveldb");
  testkit::WriteFile(profile / "Default" / "Local Storage" / "leveldb" / "000003.log", "credentials");
  // Sign-out takes the configuration folder as well as the storage because the login profile is
  // removed along with the record.
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ToJsonText(), R"({"message":"","data":null})");
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
  // The first sign-out left no record, so repeating it reports that nobody is signed in.
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ErrMsg, "没有登录用户");
}

// Each refused token must give an error, null data and an unchanged, empty storage.
TEST_F(HvAccountTest, TokensThatAreNotTakenStoreNothing) {
  json signin = HvSignIn();
  const std::string sub = signin["sub"];
  struct Case {
    const char* name;
    std::string token;
    std::string message_has;
  };
  // The altered tokens carry the sub of the real sign-in, so the changed claim or expiry is what
  // gets them refused. The expected fragment tells the refusals apart, so a case cannot pass on
  // another case's error.
  const Case cases[] = {
      {"not a token", "at.0123", "oidc"},
      {"expired", IdToken({{"claims", {{"sub", sub}}}, {"exp_in", -120}}), "expired"},
      {"another project", IdToken({{"claims", {{"sub", sub}, {"project_id", "SomeoneElse"}}}}), "is not allowed"},
      {"another issuer", IdToken({{"claims", {{"sub", sub}, {"iss", "http://127.0.0.1:1/"}}}}), "not support issuer"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this pass of the loop.
    SCOPED_TRACE(c.name);
    ApiResp r = HvLogin(*auth_, *storage_, Web(signin, c.token), "ck", "d");
    EXPECT_NE(r.ErrMsg.find(c.message_has), std::string::npos) << r.ErrMsg;
    EXPECT_TRUE(r.Data.is_null());
    // Checked in each pass because the cases share one storage; a record left by one would
    // otherwise be blamed on a later one.
    EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
  }
  // A token the checker still accepts but whose expiry lies behind the clock of the sign-in.
  const int64_t now = std::time(nullptr);
  // HvLoginAt takes the current time as an argument, so no waiting is needed: the token runs out
  // about 3600 seconds after its issue and the clock given is 10800 seconds ahead.
  ApiResp late = HvLoginAt(*auth_, *storage_, Web(signin), "ck", "d", now + 3 * 3600);
  EXPECT_EQ(late.ToJsonText(), R"({"message":"token 过期","data":null})");
  EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
}

}  // namespace
}  // namespace velmora::account
