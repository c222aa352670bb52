/*
 * Checks how forum requests are signed and how users are looked up by BDUSS or by name. The first
 * tests pin the signing functions to known answers; ForumSimTest then starts a simulator for each
 * test, takes the settings from it and sends real HTTP requests through requester_. Failures are
 * provoked by copying those settings and changing one field, such as the salt or the forum URL.
 * OddReplies uses its own scripted server instead, and the last test compares values read from the
 * passport service with the built-in fallbacks.
 */
#include "baidu/forum.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"

namespace velmora::baidu {
namespace {

TEST(ForumSignatureTest, EmptyBdussDeviceFields) {
  const auto& models = PhoneModelDataBase();
  // The model is picked from this table, so the answers below hold for this exact size and order.
  // Adding, dropping or moving an entry can change the chosen model, and with it the device
  // number, cuid and sign.
  ASSERT_EQ(models.size(), 339u);
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end()));
  // Equal entries of a sorted table stand side by side, so finding no adjacent pair means there
  // are no duplicates.
  EXPECT_EQ(std::adjacent_find(models.begin(), models.end()), models.end());
  EXPECT_EQ(models[100], "LG-H818");
  EXPECT_EQ(GetPhoneModel(""), "LG-H818");
  // The same number is expected as _phone_imei in the form below, and its reversal as the part of
  // cuid after the bar.
  EXPECT_EQ(SumIMEI("LG-H818_"), "161177100287274");
  EXPECT_EQ(StringReverse("161177100287274"), "472782001771161");

  // The form arrives with an old sign, which has to be replaced and must not survive next to the
  // new one.
  std::map<std::string, std::string> form{{"sign", "stale"}, {"bdusstoken", "x|null"}};
  TiebaClientSignature(form, "0123456789abcd");
  EXPECT_EQ(form["model"], "LG-H818");
  EXPECT_EQ(form["_phone_imei"], "161177100287274");
  EXPECT_EQ(form["_client_type"], "2");
  EXPECT_EQ(form["_client_version"], "7.0.0.0");
  EXPECT_EQ(form["from"], "mini_ad_wandoujia");
  // Known answers computed by hand: openssl dgst -md5 of the signed texts.
  EXPECT_EQ(form["cuid"], "0C92F544C09528D294B3857079A22950|472782001771161");
  EXPECT_EQ(form["sign"], "0647F00C5CF094C2EB5E0695FE9A50FF");
  // Seven fields are checked by name above, and the caller's own bdusstoken is the eighth.
  EXPECT_EQ(form.size(), 8u);

  // A BDUSS field changes the model (entry 55) and the device number, and is signed with the rest.
  std::map<std::string, std::string> with{{"BDUSS", "abc"}};
  TiebaClientSignature(with, "s");
  EXPECT_EQ(models[55], "HM959Plus");
  EXPECT_EQ(with["model"], "HM959Plus");
  EXPECT_EQ(with["_phone_imei"], "294332185566247");
  // The tail is the new device number reversed: 294332185566247 becomes 742665581233492.
  EXPECT_EQ(with["cuid"], "996503A4F20787996EE4132694F02BBF|742665581233492");
  EXPECT_EQ(with["sign"], "7D05DC94FE8FC859BD76E2263DC63BB9");
}

TEST(ForumSignatureTest, RawQuery) {
  // The raw form keeps the given query text and its order, and appends sign as the last pair.
  EXPECT_EQ(TiebaClientRawQuerySignature("has_plist=0&uid=5", "salt"),
            "has_plist=0&uid=5&sign=02FCBA477626980D493EC5D5CC7DA9E4");
}

class ForumSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    // A fatal failure in SetUp also skips the test body, so no test runs against a simulator that
    // did not start.
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
  }
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  // Built from caches_, so caches_ has to be declared first: members are constructed in
  // declaration order and destroyed in reverse.
  net::Requester requester_{caches_};
};

TEST_F(ForumSimTest, LooksUpBothSeededUsers) {
  ForumClient forum(requester_.DefaultClient(), settings_);
  auto users = sim::BaiduWorldOf(sim_).Users();
  auto alice = forum.NewUserInfoByBDUSS(users[0].bduss);
  ASSERT_TRUE(alice) << alice.error();
  EXPECT_EQ(alice->Baidu.UID, 3000000001u);
  EXPECT_EQ(alice->Baidu.Name, "velmora_alice");
  EXPECT_EQ(alice->Baidu.NameShow, "velmora_alice_show");
  EXPECT_EQ(alice->Baidu.Sex, "♂");
  EXPECT_DOUBLE_EQ(alice->Baidu.Age, 5.5);
  EXPECT_EQ(alice->Baidu.BDUSS, users[0].bduss);
  EXPECT_FALSE(alice->Tbs.empty());
  EXPECT_EQ(alice->Stat.PostNum, 17);

  auto bob = forum.NewUserInfoByBDUSS(users[1].bduss);
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_EQ(bob->Baidu.Sex, "♀");
  // The space, the Chinese text and the & make this a hard name to send: unescaped in a query, the
  // value would end at the & and x would become a key of its own.
  EXPECT_EQ(bob->Baidu.Name, "Bob 测试&x");
  // The name lookup escapes the name so that it stays one value.
  auto by_name = forum.NewUserInfoByName("Bob 测试&x");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->Baidu.UID, 3000000002u);

  auto state = sim_.State()["baidu"]["requests"];
  // The failure test below finds this counter at 1 after one wrong salt, so its absence here means
  // that no login was counted as badly signed.
  EXPECT_FALSE(state.contains("forum/login/bad_sign"));
  EXPECT_FALSE(state.contains("forum_client/profile/bad_sign"));
}

TEST_F(ForumSimTest, FailuresCarryTheirTexts) {
  ForumClient forum(requester_.DefaultClient(), settings_);
  auto unknown = forum.NewUserInfoByBDUSS("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "检测BDUSS有效性错误代码: 1, 消息: BDUSS invalid");

  // A wrong salt is caught by the forum host's signature check.
  Settings wrong = settings_;
  wrong.baidu_forum_salt = "not_the_salt!!";
  ForumClient bad_sign(requester_.DefaultClient(), wrong);
  auto refused = bad_sign.NewUserInfoByBDUSS(sim::BaiduWorldOf(sim_).Users()[0].bduss);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "检测BDUSS有效性错误代码: 1990055, 消息: sign error");
  EXPECT_EQ(sim_.State()["baidu"]["requests"]["forum/login/bad_sign"], 1);

  Settings dead = settings_;
  // Nothing is expected to listen on this port, so the connection itself fails. Just the prefix of
  // the message is compared, because what follows the URL is the network layer's own wording.
  dead.baidu_forum_url = "http://127.0.0.1:1";
  ForumClient offline(requester_.DefaultClient(), dead);
  auto net = offline.NewUserInfoByBDUSS("x");
  ASSERT_FALSE(net);
  EXPECT_TRUE(net.error().starts_with("检测BDUSS有效性网络错误, Post \"http://127.0.0.1:1/c/s/login\": ")) << net.error();
}

// Replies the simulator does not give, from a scripted forum.
TEST(ForumEdgeTest, OddReplies) {
  testkit::ClearProxyEnvironment();
  httplib::Server server;
  // The login handler sends whatever this holds when a request arrives, so each case sets it
  // before its lookup.
  std::string login_reply;
  int panel_calls = 0;
  server.Post("/c/s/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(login_reply, "application/json");
  });
  server.Get("/home/get/panel", [&](const httplib::Request& req, httplib::Response& res) {
    ++panel_calls;
    res.set_content(req.get_param_value("un") == "carol" ? R"({"data":{"id":77}})" : R"({"data":{}})", "application/json");
  });
  server.Get("/c/u/user/profile", [&](const httplib::Request& req, httplib::Response& res) {
    // The uid comes back as it was asked for, while sex 0 and the non-numeric tb_age feed the
    // fallback checks below.
    res.set_content(nlohmann::json{{"user", {{"name", "carol"}, {"sex", 0}, {"tb_age", "x"}, {"id", req.get_param_value("uid")}}}}.dump(),
                    "application/json");
  });
  // Declared after the server and the variables its handlers capture, so that an early return from
  // a failed ASSERT destroys it before them.
  testkit::Serving serving(server);
  const int port = serving.port();
  Settings settings;
  settings.baidu_forum_url = settings.baidu_forum_client_url = "http://127.0.0.1:" + std::to_string(port);
  net::CacheOpMap caches;
  net::Requester requester(caches);
  ForumClient forum(requester.DefaultClient(), settings);

  // The code is the number 0 and not the text "0". It reads as empty, so the reply counts as a
  // failure with a blank code in its message.
  login_reply = R"({"error_code":0,"error_msg":"ok"})";
  auto numeric = forum.NewUserInfoByBDUSS("b");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), "检测BDUSS有效性错误代码: , 消息: ok");

  login_reply = "<html>busy</html>";
  auto html = forum.NewUserInfoByBDUSS("b");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "检测BDUSS有效性json解析出错: invalid character '<' looking for beginning of value");

  // "user"."id" not a text: the uid stays 0 and the name leads through the panel.
  login_reply = R"({"error_code":"0","user":{"id":77,"name":"carol"}})";
  auto by_name = forum.NewUserInfoByBDUSS("b");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(panel_calls, 1);
  EXPECT_EQ(by_name->Baidu.UID, 77u);
  // Sex 0 is neither of the two known values and an age that is no number becomes 0; neither fails
  // the lookup. The replies hold no BDUSS, so the one in the result is the caller's argument.
  EXPECT_EQ(by_name->Baidu.Sex, "unknown");
  EXPECT_EQ(by_name->Baidu.Age, 0);
  EXPECT_EQ(by_name->Baidu.BDUSS, "b");

  // The id is text but no number, and there is no name to fall back on, so the lookup has nothing
  // left to identify the user by.
  login_reply = R"({"error_code":"0","user":{"id":"x"}})";
  auto nothing = forum.NewUserInfoByBDUSS("b");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Baidu uid and name are null");
  serving.Stop();
}

TEST_F(ForumSimTest, PassportClientReadsItsValuesOrKeepsFallbacks) {
  auto bc = NewBaiduClinet(requester_, settings_);
  EXPECT_EQ(bc->serverTime, "18a4f3c2b1");
  EXPECT_EQ(bc->rsaPublicKeyModulus.size(), 256u);
  EXPECT_TRUE(bc->rsaPublicKeyModulus.starts_with("B3C61EBB"));
  EXPECT_EQ(bc->traceid, "sim-trace-1");
  EXPECT_TRUE(bc->fpUID.empty());

  Settings dead = settings_;
  dead.baidu_passport_url = "http://127.0.0.1:1";
  // A client is returned even when the service cannot be reached. The server time and the modulus
  // take their fallbacks, and traceid carries the text of the network error in place of an id.
  auto offline = NewBaiduClinet(requester_, dead);
  EXPECT_EQ(offline->serverTime, kFallbackServerTime);
  EXPECT_EQ(offline->rsaPublicKeyModulus, kFallbackRsaModulus);
  EXPECT_EQ(std::string(kFallbackRsaModulus).size(), 256u);
  EXPECT_TRUE(offline->traceid.starts_with("Get \"http://127.0.0.1:1/\": ")) << offline->traceid;
}

}  // namespace
}  // namespace velmora::baidu
