/*
 * Exercises ID token checks against the simulated account service. The fixture builds a client
 * through NewAuthClient, Mint asks the simulator for signed tokens with chosen claims, and
 * VerifyIDToken returns either the claims or an error text. The cases cover defaults, refusals,
 * the issuer of each mode, key rotation, parallel checks and failed discovery. Tokens that the
 * simulator would not issue are put together by hand from the segments of a good one.
 */
#include "hovana/id_token.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "hovana/startup.h"
#include "sim_fixture.h"
#include "util/base64.h"

namespace velmora::hovana {
namespace {

using nlohmann::json;
using testing::HovanaSimTest;

class IDTokenTest : public HovanaSimTest {
 protected:
  // The base set-up goes first because it resets the account service that the new client talks to.
  // A failed assertion here keeps the test body from running with a null auth_.
  void SetUp() override {
    HovanaSimTest::SetUp();
    auto auth = NewAuthClient(settings(), /*debug=*/false, requester_);
    ASSERT_TRUE(auth.has_value()) << auth.error();
    auth_ = std::move(*auth);
  }

  // A token from the simulator: default claims, with `claims` merged over them and `remove` taken out.
  std::string Mint(const json& claims = json::object(), const json& remove = json::array(), const std::string& base = "") {
    json body = {{"claims", claims}, {"remove", remove}};
    return Control("POST", "/__sim/hovana/account/id_token", body, base)["id_token"].get<std::string>();
  }

  std::unique_ptr<AuthClient> auth_;
};

// Gives the dot-separated part at `index`, counted from 0: for "a.b.c" and 1 the start moves to 2
// and the result is "b". For the last part find returns npos, and substr cuts the oversized length
// at the end of the text. The index must be below the number of parts, since npos + 1 would
// restart at 0.
std::string Segment(const std::string& token, int index) {
  size_t a = 0;
  for (int i = 0; i < index; ++i) a = token.find('.', a) + 1;
  return token.substr(a, token.find('.', a) - a);
}

TEST_F(IDTokenTest, ValidTokenGivesItsClaims) {
  auto id = auth_->VerifyIDToken(Mint({{"sub", "hv-1"}, {"scope", "drive"}, {"user_group", "VIP"}, {"nonce", "n1"},
                                       {"email_verified", true}, {"meta", {{"region", "north"}}}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(id->issuer, settings().hovana_account_url);
  EXPECT_EQ(id->user_id, "hv-1");
  EXPECT_EQ(id->client_id, settings().hovana_client_id);
  EXPECT_EQ(id->project_id, settings().hovana_project_id);
  EXPECT_EQ(id->scope, "drive");
  EXPECT_EQ(id->user_group, "VIP");
  EXPECT_EQ(id->nonce, "n1");
  EXPECT_EQ(id->email_verified, std::optional<bool>(true));
  EXPECT_EQ(id->meta, (std::map<std::string, std::string>{{"region", "north"}}));
  EXPECT_GT(id->expiry, id->issued_at);
}

TEST_F(IDTokenTest, MissingScopeAndGroupGetDefaults) {
  auto with_user = auth_->VerifyIDToken(Mint({{"sub", "hv-2"}}, {"scope", "user_group"}));
  ASSERT_TRUE(with_user.has_value()) << with_user.error();
  EXPECT_EQ(with_user->scope, "all");
  EXPECT_EQ(with_user->user_group, "USER");
  // With "sub" removed as well, the scope still defaults to "all" but the group stays empty: the
  // "USER" default depends on there being a user.
  auto without_user = auth_->VerifyIDToken(Mint({}, {"scope", "user_group", "sub"}));
  ASSERT_TRUE(without_user.has_value()) << without_user.error();
  EXPECT_EQ(without_user->scope, "all");
  EXPECT_EQ(without_user->user_group, "");
}

TEST_F(IDTokenTest, RejectedTokens) {
  const std::string good = Mint();
  const std::string issuer = settings().hovana_account_url;
  std::string tampered = good;
  // Changes a character inside the signature and makes sure it really differs. The last character
  // is avoided because in base64url it can hold unused bits, so changing it might leave the
  // decoded bytes equal.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  // Only the header is replaced. The payload keeps a supported issuer and a valid expiry, so the
  // algorithm is what gets the token refused.
  const std::string numeric_alg = Base64UrlEncode(R"({"alg":5})") + "." + Segment(good, 1) + "." + Segment(good, 2);
  // The closing dot leaves an empty signature, so the token still has 3 parts and does not fail as
  // malformed.
  const std::string none_alg = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Segment(good, 1) + ".";
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // whole text, or its start when it ends with "*"
  };
  // The texts also pin the order of the checks. One part already fails while the issuer is read,
  // hence "get issuer", but two parts are enough for that step and fail later. In "a.b*c.d" the
  // payload is "b*c", whose bad character is at byte 1. The expiry 1700000000 is the Unix time
  // printed in its message.
  const std::vector<Case> cases = {
      {"one part", "abc", "oidc: get issuer: oidc: malformed jwt, expected 3 parts got 1"},
      {"two parts", Segment(good, 0) + "." + Segment(good, 1), "oidc: malformed jwt, expected 3 parts got 2"},
      {"payload not base64", "a.b*c.d", "oidc: get issuer: oidc: malformed jwt payload: illegal base64 data at input byte 1"},
      {"payload not json", "a." + Base64UrlEncode("not json") + ".c", "oidc: get issuer: oidc: unmashal payload: *"},
      {"issuer with a trailing slash", Mint({{"iss", issuer + "/"}}), "oidc: not support issuer: " + issuer + "/"},
      {"expired", Mint({{"exp", 1700000000}}), "oidc: token is expired (Token Expiry: 2023-11-14 22:13:20 +0000 UTC)"},
      {"other project", Mint({{"project_id", "OtherProject"}}), R"(oidc: project id "OtherProject" is not allowed)"},
      {"bad signature", tampered, "oidc: failed to verify signature: *"},
      {"unsigned", none_alg, R"(oidc: id token signed with unsupported algorithm, expected [RS256] got "none")"},
      {"alg not a text", numeric_alg, R"(oidc: id token signed with unsupported algorithm, expected [RS256] got "")"},
      {"wrong claim type", Mint({{"aud", json::array({"a", "b"})}}), "oidc: decode claims: aud: not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = auth_->VerifyIDToken(c.token);
    ASSERT_FALSE(id.has_value());
    // For texts ending in "*" the star is dropped and the rest compared as a prefix, which leaves
    // the wording of the underlying error open.
    if (c.want.ends_with('*'))
      EXPECT_TRUE(id.error().starts_with(c.want.substr(0, c.want.size() - 1))) << id.error();
    else
      EXPECT_EQ(id.error(), c.want);
  }
}

TEST_F(IDTokenTest, TokenOfTheOtherIssuerIsNotSupported) {
  const std::string dev = settings().hovana_account_dev_url;
  // The token is minted by the development service, so its signature is genuine and only the
  // issuer is at odds with the client's mode.
  auto id = auth_->VerifyIDToken(Mint({}, json::array(), dev));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "oidc: not support issuer: " + dev);
  // In debug mode the development service is the issuer.
  auto debug_auth = NewAuthClient(settings(), /*debug=*/true, requester_);
  ASSERT_TRUE(debug_auth.has_value()) << debug_auth.error();
  EXPECT_TRUE((*debug_auth)->VerifyIDToken(Mint({}, json::array(), dev)).has_value());
}

TEST_F(IDTokenTest, NewSigningKeyIsFetchedWhenATokenNamesIt) {
  ASSERT_TRUE(auth_->VerifyIDToken(Mint()).has_value());  // the first key set is held now
  // The rotation must come after the first check. Otherwise the client could load the new key on
  // its first fetch, and the test would pass without a refetch.
  Control("POST", "/__sim/hovana/account/rotate_key");
  auto id = auth_->VerifyIDToken(Mint({{"sub", "after-rotation"}}));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(id->user_id, "after-rotation");
}

TEST_F(IDTokenTest, ConcurrentChecks) {
  // Rotating before minting means the threads cannot rely on a key held from before, so their
  // first checks may all need the key set at once.
  Control("POST", "/__sim/hovana/account/rotate_key");
  const std::string token = Mint();
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  // Each thread writes its own int. A vector<bool> would pack the flags into shared bytes and make
  // these writes a data race.
  std::vector<int> ok(kThreads, 0);
  {
    // The jthreads join when this scope ends, so the counts are final before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Holds the threads until all 6 have arrived, so that the checks overlap.
        start.arrive_and_wait();
        for (int n = 0; n < 5; ++n) ok[i] += auth_->VerifyIDToken(token).has_value() ? 1 : 0;
      });
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 5);
}

TEST_F(IDTokenTest, DiscoveryFailuresStopAuth) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  auto unreachable = Auth(requester_, closed, {"p"});
  ASSERT_FALSE(unreachable.has_value());
  // Only the presence of a text is checked, because the wording of a connection error depends on
  // the system.
  EXPECT_FALSE(unreachable.error().empty());
  // A service without discovery (the simulator's control address answers 404).
  auto no_document = Auth(requester_, sim_->control_url(), {"p"});
  ASSERT_FALSE(no_document.has_value());
  EXPECT_TRUE(no_document.error().starts_with("404")) << no_document.error();
  // The document names its issuer without the trailing "/".
  auto other_issuer = Auth(requester_, settings().hovana_account_url + "/", {"p"});
  ASSERT_FALSE(other_issuer.has_value());
  EXPECT_EQ(other_issuer.error(), "oidc: issuer did not match the issuer returned by provider, expected \"" +
                                      settings().hovana_account_url + "/\" got \"" + settings().hovana_account_url + "\"");
  // Several issuers, comma-separated, each discovered.
  auto both = Auth(requester_, settings().hovana_account_url + "," + settings().hovana_account_dev_url, {"p", "q"});
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ((*both)->Issuer().size(), 2u);
  EXPECT_EQ((*both)->ProjectIDs(), (std::set<std::string>{"p", "q"}));
}

}  // namespace
}  // namespace velmora::hovana
