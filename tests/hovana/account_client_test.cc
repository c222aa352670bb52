#include "hovana/account_client.h"

#include <gtest/gtest.h>

#include <ctime>
#include <latch>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hovana/json_body.h"
#include "hovana/startup.h"
#include "sim_fixture.h"
#include "store/credential_storage.h"
#include "store/store.h"
#include "testkit/serving.h"
#include "util/json_text.h"
#include "util/log.h"

namespace velmora::hovana {
namespace {

using nlohmann::json;
using testing::HovanaSimTest;

using testing::kDevice;
using testing::kPassword;
using testing::kUser;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

struct Me {
  std::string sub;
};
void from_json(const json& j, Me& me) { me.sub = j.at("sub").get<std::string>(); }

class AccountClientTest : public HovanaSimTest {
 protected:
  std::unique_ptr<Client> MakeClient(std::vector<ClientOption> extra = {}, std::string base = "",
                                     std::string secret = "") {
    std::vector<ClientOption> options = {SetCaptchaSalts(settings().hovana_captcha_salts),
                                         SetWebURL(settings().hovana_web_url), SetDeviceID(kDevice)};
    for (auto& o : extra) options.push_back(std::move(o));
    auto c = Client::NewClient(requester_, settings().hovana_project_id, settings().hovana_client_id,
                               secret.empty() ? settings().hovana_client_secret : secret,
                               base.empty() ? AccountUrl() : base, std::move(options));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  Credentials SignIn(Client& client) {
    auto cred = client.Login(kUser, kPassword);
    EXPECT_TRUE(cred.has_value()) << (cred ? "" : cred.error().Text());
    return cred ? *cred : Credentials{};
  }

  // GET /v1/user/me with the record; the answer's user.
  std::expected<std::string, Error> WhoAmI(Client& client, Credentials* cred, std::string url = "/v1/user/me",
                                           RequestOptions* keep = nullptr) {
    Me me;
    RequestOptions local;
    RequestOptions& opts = keep ? *keep : local;
    opts.method = "GET";
    opts.url = std::move(url);
    opts.with_credential = true;
    opts.credentials = cred;
    opts.user_id = cred ? cred->user_id : "";
    opts.response = DecodeInto(me);
    if (auto done = client.Request(&opts); !done) return std::unexpected(done.error());
    return me.sub;
  }
};

TEST_F(AccountClientTest, SignInStoresTheRecordAndAuthorisesRequests) {
  auto client = MakeClient();
  int64_t before = Now();
  Credentials cred = SignIn(*client);
  ASSERT_FALSE(cred.access_token.empty());
  EXPECT_EQ(cred.token_type, "Bearer");
  EXPECT_FALSE(cred.refresh_token.empty());
  EXPECT_EQ(cred.expires_in, 7200);
  EXPECT_GE(cred.expires_at, before + 7200 - 12);
  EXPECT_LE(cred.expires_at, Now() + 7200 - 12);
  EXPECT_EQ(cred.client_id, settings().hovana_client_id);
  EXPECT_EQ(cred.project_id, settings().hovana_project_id);

  auto stored = client->GetCredentials(cred.user_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, cred);

  auto me = WhoAmI(*client, &cred);
  ASSERT_TRUE(me.has_value()) << me.error().Text();
  EXPECT_EQ(*me, cred.user_id);
  // With no record of its own the request takes the stored one of its user.
  Credentials empty;
  empty.user_id = cred.user_id;
  EXPECT_TRUE(WhoAmI(*client, &empty).has_value());
  EXPECT_EQ(Stats()["refreshes"], 0);
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, BaseAddressLosesOneTrailingSlash) {
  auto client = MakeClient({}, AccountUrl() + "/");
  EXPECT_EQ(client->Host(), AccountUrl());
  Configure({{"access_ttl", 5}});
  Credentials cred = SignIn(*client);  // "/v1/auth/signin" joined without "//"
  ASSERT_TRUE(WhoAmI(*client, &cred).has_value());  // and "/v1/auth/token" too
  EXPECT_EQ(Stats()["refreshes"], 1);
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, ConstructionNeedsProjectAndClientIds) {
  auto no_project = Client::NewClient(requester_, "", "c", "s", AccountUrl());
  ASSERT_FALSE(no_project.has_value());
  EXPECT_EQ(no_project.error(), "invalid project id");
  auto no_client = Client::NewClient(requester_, "p", "", "s", AccountUrl());
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error(), "invalid client id");
  auto client = MakeClient();
  EXPECT_EQ(client->DeviceID(), kDevice);
  EXPECT_EQ(client->ClientID(), settings().hovana_client_id);
  EXPECT_EQ(client->Request(nullptr).error().Text(), "Invalid request options, could not be empty");
}

TEST_F(AccountClientTest, ExpiryRule) {
  auto client = MakeClient();
  Credentials computed;
  computed.user_id = "u1";
  computed.access_token = "a";
  computed.expires_in = 100;
  int64_t before = Now();
  client->SetCredentials(&computed);  // computed in the caller's record
  EXPECT_GE(computed.expires_at, before + 100 - 12);
  EXPECT_LE(computed.expires_at, Now() + 100 - 12);

  Credentials preset = computed;
  preset.user_id = "u2";
  preset.expires_at = 42;
  client->SetCredentials(&preset);
  EXPECT_EQ(preset.expires_at, 42);
  EXPECT_EQ(client->GetCredentials("u2")->expires_at, 42);
  client->SetCredentials(nullptr);  // nothing happens

  int64_t now = Now();
  Credentials at_now;
  at_now.access_token = "a";
  at_now.expires_at = now;
  EXPECT_FALSE(at_now.HasExpired(now));  // equal is not expired
  EXPECT_TRUE(at_now.HasExpired(now + 1));
  // A lifetime below the slack is already expired when it arrives.
  Credentials short_lived;
  short_lived.access_token = "a";
  short_lived.expires_at = ExpiryOf(11, now);
  EXPECT_TRUE(short_lived.HasExpired(now));
  Credentials long_enough;
  long_enough.access_token = "a";
  long_enough.expires_at = ExpiryOf(12, now);
  EXPECT_FALSE(long_enough.HasExpired(now));
}

TEST_F(AccountClientTest, ShortLivedTokenIsRefreshedBeforeTheRequest) {
  auto client = MakeClient();
  Configure({{"access_ttl", 5}});  // 5 - 12 < 0: expired on arrival
  Credentials cred = SignIn(*client);
  ASSERT_TRUE(cred.HasExpired());
  cred.device_id = "dev-of-this-sign-in";
  cred.actived = true;
  const std::string old_token = cred.access_token;
  Configure({{"access_ttl", 7200}});

  auto me = WhoAmI(*client, &cred);
  ASSERT_TRUE(me.has_value()) << me.error().Text();
  EXPECT_EQ(Stats()["refreshes"], 1);
  EXPECT_NE(cred.access_token, old_token);  // copied into the caller's record
  EXPECT_FALSE(cred.HasExpired());
  EXPECT_EQ(cred.device_id, "dev-of-this-sign-in");  // kept from the old record
  EXPECT_TRUE(cred.actived);
  auto stored = client->GetCredentials(cred.user_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_token, cred.access_token);
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, ConcurrentRequestsShareOneRefresh) {
  auto client = MakeClient();
  Configure({{"access_ttl", 5}});
  const Credentials expired = SignIn(*client);
  // A slow refresh answer keeps the first refresh in flight while the others arrive.
  Configure({{"access_ttl", 7200}, {"token_delay_ms", 1500}});

  constexpr int kThreads = 8;
  std::vector<Credentials> records(kThreads, expired);
  std::vector<std::expected<std::string, Error>> results(kThreads, std::unexpected(Error::Text("not run")));
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = WhoAmI(*client, &records[i]);
      });
  }
  EXPECT_EQ(Stats()["refreshes"], 1);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Text();
    EXPECT_EQ(records[i].access_token, records[0].access_token);
    EXPECT_NE(records[i].access_token, expired.access_token);
  }
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, ExpiredRecordWithoutRefreshTokenIsSentUnchanged) {
  auto client = MakeClient();
  Configure({{"access_ttl", 5}});  // expired for the client, still valid for the service for 5 s
  Credentials cred = SignIn(*client);
  ASSERT_TRUE(cred.HasExpired());
  cred.refresh_token.clear();
  const Credentials before = cred;
  RequestOptions opts;
  auto me = WhoAmI(*client, &cred, "/v1/user/me", &opts);
  ASSERT_TRUE(me.has_value()) << me.error().Text();
  EXPECT_EQ(Stats()["refreshes"], 0);
  EXPECT_EQ(cred, before);
  EXPECT_EQ(opts.headers["Authorization"], "Bearer " + before.access_token);
}

TEST_F(AccountClientTest, MissingTokenIsUnauthenticated) {
  auto client = MakeClient();
  Credentials none;
  none.user_id = "nobody";
  auto me = WhoAmI(*client, &none);
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().Text(),
            R"({"error":"unauthenticated","error_description":"either credentials or access token not found","error_uri":"/v1/user/me"})");
  EXPECT_EQ(Stats()["me_requests"], 0);
}

TEST_F(AccountClientTest, RejectedRefreshBecomesUnauthenticated) {
  struct Case {
    const char* name;
    std::string secret;
    std::string refresh_token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown refresh token", "", "rt.bogus",
       R"({"error":"unauthenticated","error_description":"refresh token not found or expired","error_uri":"/v1/auth/token",)"
       R"("details":{"error":"invalid_grant","error_code":"4","error_description":"refresh token not found or expired"}})"},
      {"wrong client secret", "WrongSecret", "",
       R"({"error":"unauthenticated","error_description":"token: client id or secret","error_uri":"/v1/auth/token",)"
       R"("details":{"error":"unauthorized_client","error_description":"token: client id or secret"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient({}, "", c.secret);
    Configure({{"access_ttl", 5}});
    Credentials cred = SignIn(*client);
    if (!c.refresh_token.empty()) cred.refresh_token = c.refresh_token;
    const Credentials before = cred;
    auto me = WhoAmI(*client, &cred);
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(me.error().IsKind("unauthenticated"));
    EXPECT_EQ(me.error().Text(), c.want);
    EXPECT_EQ(cred, before);  // a failure changes nothing
    EXPECT_EQ(Stats()["me_requests"], 0);
    Control("POST", "/__sim/hovana/account/reset");
  }
}

TEST_F(AccountClientTest, CaptchaDemandedOnceIsObtainedAndTheRequestRetried) {
  auto client = MakeClient();
  Configure({{"captcha_demands", 1}});
  Credentials cred = SignIn(*client);
  ASSERT_FALSE(cred.access_token.empty());
  json stats = Stats();
  EXPECT_EQ(stats["captcha_demanded"], 1);
  EXPECT_EQ(stats["captcha_inits"], 1);
  EXPECT_EQ(stats["signins"], 1);
  EXPECT_EQ(stats["last_captcha"]["action"], "POST:/v1/auth/signin");
  EXPECT_EQ(stats["last_captcha"]["username"], kUser);
  EXPECT_EQ(stats["last_captcha"]["device_id"], kDevice);

  // A credentialed request keeps the token in its record and in the storage; the token goes
  // after "?" or after "&" when the address already has a query.
  struct Case {
    std::string url;
    std::string joiner;
  };
  for (const Case& c : {Case{"/v1/user/me", "?"}, Case{"/v1/user/me?lang=en", "&"}}) {
    SCOPED_TRACE(c.url);
    Configure({{"captcha_demands", 1}});
    RequestOptions opts;
    auto me = WhoAmI(*client, &cred, c.url, &opts);
    ASSERT_TRUE(me.has_value()) << me.error().Text();
    ASSERT_FALSE(cred.captcha_token.empty());
    EXPECT_EQ(opts.url, AccountUrl() + c.url + c.joiner + "captcha_token=" + cred.captcha_token);
    EXPECT_EQ(opts.headers["X-Captcha-Token"], cred.captcha_token);
    EXPECT_EQ(client->GetCredentials(cred.user_id)->captcha_token, cred.captcha_token);
  }
  EXPECT_EQ(Stats()["last_captcha"]["user_id"], cred.user_id);
  EXPECT_EQ(Stats()["last_captcha"]["device_id"], "");  // the record's own, even when empty

  // The record's device goes into the signature, the body and the header alike.
  cred.device_id = "fedcba9876543210fedcba9876543210";
  Configure({{"captcha_demands", 1}});
  ASSERT_TRUE(WhoAmI(*client, &cred).has_value());
  EXPECT_EQ(Stats()["last_captcha"]["device_id"], cred.device_id);
  EXPECT_EQ(Stats()["last_captcha"]["had_previous_token"], true);
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, SecondCaptchaDemandIsNotRetried) {
  auto client = MakeClient();
  Configure({{"captcha_demands", 2}});
  auto cred = client->Login(kUser, kPassword);
  ASSERT_FALSE(cred.has_value());
  EXPECT_TRUE(cred.error().IsKind("captcha_required"));
  EXPECT_EQ(cred.error().Text(), R"({"error":"captcha_required","error_code":"9","error_description":"captcha required"})");
  json stats = Stats();
  EXPECT_EQ(stats["captcha_demanded"], 2);
  EXPECT_EQ(stats["captcha_inits"], 1);
  EXPECT_EQ(stats["signins"], 0);
}

TEST_F(AccountClientTest, InteractiveCaptchaEndsTheRequestWithRedirect) {
  auto client = MakeClient();
  Configure({{"captcha_demands", 1}, {"captcha_url", "https://verify.hovana.test/check?id=7"}});
  auto cred = client->Login(kUser, kPassword);
  ASSERT_FALSE(cred.has_value());
  const ErrorResponse* r = cred.error().AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, "redirect");
  EXPECT_EQ(r->error_uri, "https://verify.hovana.test/check?id=7");
  EXPECT_TRUE(r->error_description.starts_with("ck."));
  json stats = Stats();
  EXPECT_EQ(stats["captcha_demanded"], 1);  // not sent again
  EXPECT_EQ(stats["signins"], 0);
}

TEST_F(AccountClientTest, CaptchaSignedWithOtherSaltsIsRefused) {
  auto salts = settings().hovana_captcha_salts;
  salts.back() += "x";
  auto client = MakeClient({SetCaptchaSalts(salts)});
  Configure({{"captcha_demands", 1}});
  auto cred = client->Login(kUser, kPassword);
  ASSERT_FALSE(cred.has_value());
  const ErrorResponse* r = cred.error().AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, "internal");
  EXPECT_EQ(r->error_uri, "/v1/shield/captcha/init");
  EXPECT_EQ(r->error_description, R"({"error":"invalid_argument","error_description":"captcha init: captcha_sign"})");
}

TEST_F(AccountClientTest, TokenAnswersThatDoNotDecodeKeepNoTokenInTheirDetails) {
  struct Case {
    std::string answer, kept;  // the service's body, and what the details keep of it
  } cases[] = {
      {R"({"access_token":"AT-secret-1","refresh_token":"RT-secret-2","expires_in":"7200"})",
       R"({"access_token":"****","refresh_token":"****","expires_in":"7200"})"},
      // Cut short inside a token: masked to the end.
      {R"({"token_type":"Bearer","access_token" : "AT-secret-1","refresh_token":"RT-sec)",
       R"({"token_type":"Bearer","access_token" : "****","refresh_token":"****)"},
      {R"({"id_token":"ID-sec\"ret-3","captcha_token":"CK-secret-4","sub":"u1","expires_in":[]})",
       R"({"id_token":"****","captcha_token":"****","sub":"u1","expires_in":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    httplib::Server service;
    service.Post("/v1/auth/signin", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.answer, "application/json");
    });
    testkit::Serving serving(service);
    const std::string base = "http://127.0.0.1:" + std::to_string(serving.port());
    auto client = MakeClient({}, base);
    auto cred = client->Login(kUser, kPassword);
    ASSERT_FALSE(cred.has_value());
    const ErrorResponse* r = cred.error().AsResponse();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->err, "internal");
    EXPECT_EQ(r->error_uri, base + "/v1/auth/signin");
    EXPECT_EQ(r->details, GoJsonString("response with data: [" + c.kept + "]"));
    for (const char* secret : {"AT-secret-1", "RT-sec", "ID-sec", "ret-3", "CK-secret-4"})
      EXPECT_EQ(cred.error().Text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountClientTest, AnswersThatAreNotJson) {
  auto client = MakeClient();
  const std::string url = AccountUrl() + "/__sim/hovana/account/plain";
  RequestOptions with_target;
  with_target.method = "GET";
  with_target.url = "/__sim/hovana/account/plain";
  Me me;
  with_target.response = DecodeInto(me);
  auto failed = client->Request(&with_target);
  ASSERT_FALSE(failed.has_value());
  const ErrorResponse* r = failed.error().AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, "internal");
  EXPECT_EQ(r->error_uri, url);
  EXPECT_FALSE(r->error_description.empty());
  EXPECT_EQ(r->details, R"("response with data: [\u003chtml\u003e\u003cbody\u003e502 Bad Gateway\u003c/body\u003e\u003c/html\u003e]")");

  RequestOptions without_target;
  without_target.method = "GET";
  without_target.url = "/__sim/hovana/account/plain";
  EXPECT_TRUE(client->Request(&without_target).has_value());
}

TEST_F(AccountClientTest, ServiceErrorsPassThroughUnchanged) {
  auto client = MakeClient();
  auto wrong_password = client->Login(kUser, "nope");
  ASSERT_FALSE(wrong_password.has_value());
  EXPECT_EQ(wrong_password.error().Text(),
            R"({"error":"invalid_grant","error_code":"4","error_description":"invalid username or password"})");
}

TEST_F(AccountClientTest, TransportFailureIsInternal) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  auto client = MakeClient({}, base);
  auto cred = client->Login(kUser, kPassword);
  ASSERT_FALSE(cred.has_value());
  const ErrorResponse* r = cred.error().AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, "internal");
  EXPECT_EQ(r->error_uri, base + "/v1/auth/signin");
  EXPECT_NE(r->error_description.find("/v1/auth/signin"), std::string::npos);
}

TEST_F(AccountClientTest, BodyRules) {
  auto client = MakeClient();
  // A GET never carries a body; the service rejects sign-ins whose body is not exactly its three
  // members, so a body that went out would show as a wire error.
  RequestOptions get;
  get.method = "GET";
  get.url = "/__sim/hovana/account/plain";
  get.body = R"({"ignored":true})";
  EXPECT_TRUE(client->Request(&get).has_value());
  RequestOptions bad_method;
  bad_method.method = "GE T";
  bad_method.url = "/v1/user/me";
  EXPECT_EQ(client->Request(&bad_method).error().Text(), "net/http: invalid method \"GE T\"");
  EXPECT_EQ(parseUsername(std::string(R"({"username":"a@b","password":"x"})")), "a@b");
  EXPECT_EQ(parseUsername(std::string(R"({"username":7})")), "");
  EXPECT_EQ(parseUsername(std::nullopt), "");
}

TEST(CaptchaSignTest, EverySaltIsOneMoreRoundEvenWhenEmpty) {
  CaptchaAlgs algs;
  algs.client_id = "c";
  algs.package_name = "drive.hovana.test";
  algs.algorithms = InitAlgorithms({"a"});
  std::string one = CaptchaSign(algs, "d", 1000);
  algs.algorithms = InitAlgorithms({"a", ""});
  std::string two = CaptchaSign(algs, "d", 1000);
  // Known answers: openssl dgst -md5 of "c1.50.0drive.hovana.testd1000a", then of that digest.
  EXPECT_EQ(one, "1.db8764b5236f844cb64f87700ea222ec");
  EXPECT_EQ(two, "1.420b0a74a9443c895eab3ec887e7f88f");
  EXPECT_EQ(algs.algorithms[1].alg, "md5");
}

TEST(ErrorResponseTest, TextKeepsMemberOrderAndLeavesEmptyOut) {
  struct Case {
    ErrorResponse in;
    std::string want;
  };
  ErrorResponse full;
  full.err = "e";
  full.error_code = "c";
  full.error_description = "<d>";
  full.error_uri = "/u";
  full.error_details = R"([1,"x"])";
  full.details = R"({"z":1,"a":2})";
  ErrorResponse kind_only;
  kind_only.err = "internal";
  ErrorResponse bad_details;
  bad_details.err = "x";
  bad_details.details = "not json";
  const std::vector<Case> cases = {
      {full, R"({"error":"e","error_code":"c","error_description":"\u003cd\u003e","error_uri":"/u","error_details":[1,"x"],"details":{"z":1,"a":2}})"},
      {kind_only, R"({"error":"internal"})"},
      {ErrorResponse{}, "{}"},
      {bad_details, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.Error(), c.want);
}

TEST(ErrorResponseTest, ParsingSkipsMembersOfTheWrongType) {
  auto r = ParseErrorResponse(R"({"error":"quota","error_code":16,"error_details":{"k":[1]},"extra":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err, "quota");
  EXPECT_EQ(r->error_code, "");
  EXPECT_EQ(r->error_details, R"({"k":[1]})");
  EXPECT_FALSE(ParseErrorResponse("<html>").has_value());
  EXPECT_FALSE(ParseErrorResponse("[1]").has_value());
  EXPECT_EQ(Error::Response(*r).LogText(), "error quota");
}

TEST_F(AccountClientTest, CredentialStoreIsTheStorage) {
  testkit::TempDir dir;
  auto store = InitDb(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error();
  CredentialStorage storage(*store->db, *store->cache);
  auto client = NewAccountClient(settings(), requester_, storage, kDevice);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ((*client)->DeviceID(), kDevice);

  Configure({{"access_ttl", 5}});
  Credentials cred = SignIn(**client);
  CredentialKey key{settings().hovana_project_id, settings().hovana_client_id, cred.user_id};
  ASSERT_TRUE(storage.CheckExist(key).has_value());
  EXPECT_EQ(storage.CheckExist(key)->access_token, cred.access_token);

  // A refresh writes through to the store as well.
  Configure({{"access_ttl", 7200}});
  ASSERT_TRUE(WhoAmI(**client, &cred).has_value());
  EXPECT_EQ(storage.CheckExist(key)->access_token, cred.access_token);
  ExpectNoWireErrors();
}

TEST_F(AccountClientTest, SecretsNeverReachTheConsoleLog) {
  auto client = MakeClient();
  InitConsoleLog(/*debug=*/true);
  ::testing::internal::CaptureStdout();
  Configure({{"access_ttl", 5}, {"captcha_demands", 1}});
  Credentials cred = SignIn(*client);
  Configure({{"access_ttl", 7200}, {"captcha_demands", 1}});
  auto me = WhoAmI(*client, &cred);
  auto bad = client->Login(kUser, "wrong-password-xyz");
  ShutdownConsoleLog();
  std::string out = ::testing::internal::GetCapturedStdout();
  InitConsoleLog(/*debug=*/false);  // back to the quiet default for the tests after this one
  ShutdownConsoleLog();
  ASSERT_TRUE(me.has_value());
  ASSERT_FALSE(cred.captcha_token.empty());
  EXPECT_NE(out.find("/v1/auth/token"), std::string::npos) << out;  // the log did run
  for (const std::string& secret : {cred.access_token, cred.refresh_token, cred.captcha_token, std::string(kPassword),
                                    std::string("wrong-password-xyz")})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace velmora::hovana
