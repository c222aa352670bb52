// The Hovana account operations against velmora-sim, with the envelopes the page gets.
#include "account/hv_account.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "account/account_fixture.h"
#include "account/sign_in.h"

namespace velmora::account {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class HvAccountTest : public testing::AccountFixture {
 protected:
  // Builds the record HvLogin takes from the simulator's sign-in answer. An empty access_token
  // means the answer's own id_token; passing another one swaps the token alone and keeps the
  // remaining fields genuine.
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

TEST_F(HvAccountTest, NobodySignedIn) {
  // Comparing the whole text fixes the envelope: the keys, their order, and a data key that is
  // present as null rather than left out.
  EXPECT_EQ(HvWho(*storage_).ToJsonText(), R"({"message":"没有登录用户","data":null})");
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ToJsonText(), R"({"message":"没有登录用户","data":null})");
}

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
  // Two bounds keep the check exact however slow the sign-in is: with readings of 100 and 102,
  // expires_at must lie from 3700 to 3702.
  EXPECT_LE(r.Data["expires_at"].get<int64_t>(), after + 3600);

  ApiResp who = HvWho(*storage_);
  EXPECT_EQ(who.ErrMsg, "");
  // HvWho must give back the stored record with the same fields and values HvLogin answered with.
  EXPECT_EQ(who.Data, r.Data);

  // Signing in again replaces the record, it does not add a second one.
  json again = HvSignIn();
  ASSERT_EQ(HvLogin(*auth_, *storage_, Web(again), "ck1", "d").ErrMsg, "");
  EXPECT_EQ(HvWho(*storage_).Data["captcha_token"], "ck1");

  const fs::path profile = config_dir() / kHvLoginProfile;
  // A nested file makes sign-out remove a whole tree; deleting just an empty folder would not
  // pass.
  fs::create_directories(profile / "Default" / "Local Storage" / "leveldb");
  testkit::WriteFile(profile / "Default" / "Local Storage" / "leveldb" / "000003.log", "credentials");
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ToJsonText(), R"({"message":"","data":null})");
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
  // After two sign-ins, one sign-out must leave nobody behind, so the second sign-out finds no
  // user.
  EXPECT_EQ(HvLogout(*storage_, config_dir()).ErrMsg, "没有登录用户");
}

TEST_F(HvAccountTest, TokensThatAreNotTakenStoreNothing) {
  json signin = HvSignIn();
  const std::string sub = signin["sub"];
  struct Case {
    const char* name;
    std::string token;
    std::string message_has;
  };
  // Apart from the first row, each token keeps the genuine sub and departs from an accepted one in
  // a single point, so the expected message names the check that refused it. An exp_in of -120
  // puts the expiry two minutes in the past.
  const Case cases[] = {
      {"not a token", "at.0123", "oidc"},
      {"expired", IdToken({{"claims", {{"sub", sub}}}, {"exp_in", -120}}), "expired"},
      {"another project", IdToken({{"claims", {{"sub", sub}, {"project_id", "SomeoneElse"}}}}), "is not allowed"},
      {"another issuer", IdToken({{"claims", {{"sub", sub}, {"iss", "http://127.0.0.1:1/"}}}}), "not support issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResp r = HvLogin(*auth_, *storage_, Web(signin, c.token), "ck", "d");
    EXPECT_NE(r.ErrMsg.find(c.message_has), std::string::npos) << r.ErrMsg;
    EXPECT_TRUE(r.Data.is_null());
    // Checked in every row, so a token stored by one case cannot hide behind the next.
    EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
  }
  // A token the checker still accepts but whose expiry lies behind the clock of the sign-in.
  const int64_t now = std::time(nullptr);
  // The token lives 3600 seconds and the clock passed in is 10800 ahead, so the expiry lies at
  // least 7200 seconds behind it. The message therefore comes from the sign-in's own expiry test,
  // not from the token checker, whose text differs.
  ApiResp late = HvLoginAt(*auth_, *storage_, Web(signin), "ck", "d", now + 3 * 3600);
  EXPECT_EQ(late.ToJsonText(), R"({"message":"token 过期","data":null})");
  EXPECT_EQ(HvWho(*storage_).ErrMsg, "没有登录用户");
}

}  // namespace
}  // namespace velmora::account
