/*
 * Exercises the client that talks to the PCS and pan hosts, from the bottom up: error records and
 * their texts, JSON decoding, URL building, cookie upkeep and finally real requests. Transport
 * failures and service errors arrive by different routes. A request that cannot be sent yields an
 * error record at once, whereas a refusal by the service is an ordinary body that has to go
 * through a JSON decoder. The first groups need no network, while the PcsSimTest cases run against
 * the simulator or a small local server.
 */
#include "baidu/pcs.h"

#include <httplib.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/url.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"

namespace velmora::baidu {
namespace {

// One error record and what it has to report. `make` is a function so that each record is built
// inside the loop, under the trace that names its case.
struct ErrorCase {
  std::string name;
  std::function<ErrorPtr()> make;
  ErrType kind;
  std::string text;
};

TEST(PcsErrorTest, TextsOfBothRecords) {
  // Builds a record the way a decoded PCS reply would leave it: code and message first, then the
  // mark that makes it a remote error. Known codes replace or extend the server's message, so
  // 31066 drops "file does not exist", 31045 keeps "user not exists" behind its own text, and
  // 31023 shows only the server's "param error".
  auto pcs_code = [](int code, std::string msg) {
    return [code, msg] {
      auto e = NewPCSErrorInfo("获取目录下的文件列表");
      e->ErrCode = code;
      e->ErrMsg = msg;
      e->SetRemoteError();
      return ErrorPtr(e);
    };
  };
  // Pan records get a number and no message here, so the text after the code comes from the errno
  // table alone.
  auto pan_errno = [](int no) {
    return [no] {
      auto e = NewPanErrorInfo("转存");
      e->ErrNo = no;
      e->SetRemoteError();
      return ErrorPtr(e);
    };
  };
  std::vector<ErrorCase> cases = {
      {"pcs 31066", pcs_code(31066, "file does not exist"), ErrType::kRemote,
       "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在"},
      {"pcs 31045", pcs_code(31045, "user not exists"), ErrType::kRemote,
       "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31045, 消息: 操作失败, 可能百度帐号登录状态过期, "
       "请尝试重新登录, 消息: user not exists"},
      {"pcs 31061", pcs_code(31061, "x"), ErrType::kRemote,
       "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31061, 消息: 文件已存在"},
      {"pcs 31079", pcs_code(31079, "x"), ErrType::kRemote,
       "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31079, 消息: 秒传文件失败"},
      {"pcs other code", pcs_code(31023, "param error"), ErrType::kRemote,
       "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31023, 消息: param error"},
      {"pcs remote code 0", pcs_code(0, ""), ErrType::kRemote, "获取目录下的文件列表: 操作成功"},
      {"pan errno 1", pan_errno(1), ErrType::kRemote, "转存: 遇到错误, 远端服务器返回错误, 代码: 1, 消息: 未知错误"},
      {"pan errno -9", pan_errno(-9), ErrType::kRemote, "转存: 遇到错误, 远端服务器返回错误, 代码: -9, 消息: 文件不存在"},
      {"pan errno 110", pan_errno(110), ErrType::kRemote,
       "转存: 遇到错误, 远端服务器返回错误, 代码: 110, 消息: 分享次数超出限制，可以到“我的分享”中查看已分享的文件链接"},
      {"pan errno -70", pan_errno(-70), ErrType::kRemote,
       "转存: 遇到错误, 远端服务器返回错误, 代码: -70, 消息: 你分享的文件中包含病毒或疑似病毒，为了你和他人的数据安全，换个文件分享吧"},
      {"network",
       [] {
         // A network error keeps the transport's text unchanged behind the operation and the
         // network label.
         auto e = NewPCSErrorInfo("获取文件/目录的元信息");
         e->SetNetError("Get \"x\": connection refused");
         return ErrorPtr(e);
       },
       ErrType::kNetwork, "获取文件/目录的元信息: 网络错误, Get \"x\": connection refused"},
      {"json",
       [] { return DecodePCSJSONError("获取文件/目录的元信息", "<html>"); },
       ErrType::kJSON, "获取文件/目录的元信息: json 数据解析失败, invalid character '<' looking for beginning of value"},
      {"other with error",
       [] {
         // This kind joins its parts with commas, "转存, 遇到错误, ...", where the others put a colon
         // after the operation.
         auto e = NewPanErrorInfo("转存");
         e->SetOtherError("分享链接无效");
         return ErrorPtr(e);
       },
       ErrType::kOther, "转存, 遇到错误, 分享链接无效"},
      {"other without error",
       [] {
         // The kind is set by hand and no error is stored. The text then falls back to the success
         // wording, although GetErrType() still says kOther.
         auto e = NewPanErrorInfo("转存");
         e->ErrType_ = ErrType::kOther;
         return ErrorPtr(e);
       },
       ErrType::kOther, "转存: 操作成功"},
      {"no operation",
       [] {
         // An empty operation drops the prefix together with its separator, so only "reset"
         // remains.
         auto e = NewPCSErrorInfo("");
         e->SetNetError("reset");
         return ErrorPtr(e);
       },
       ErrType::kNetwork, "reset"},
      {"no operation, no error", [] { return ErrorPtr(NewPCSErrorInfo("")); }, ErrType::kNone, "操作成功"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPtr e = c.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetErrType(), c.kind);
    EXPECT_EQ(e->Error(), c.text);
  }
}

// Pins the errno texts one by one, since users see them word for word. The last row, 7, stands for
// a number without an entry of its own, which gives the same "未知错误" as errno 1 does.
TEST(PcsErrorTest, PanMessageTableIsComplete) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "操作成功"}, {2, "参数错误"}, {3, "未登录或帐号无效"}, {4, "存储好像出问题了，请稍候再试"},
      {105, "啊哦，链接错误没找到文件，请打开正确的分享链接"}, {108, "文件名有敏感词，优化一下吧"},
      {112, "页面已过期，请刷新后重试"}, {113, "签名错误"}, {114, "当前任务不存在，保存失败"}, {115, "该文件禁止分享"},
      {132, "您的帐号可能存在安全风险，为了确保为您本人操作，请先进行安全验证。"},
      {-1, "由于您分享了违反相关法律法规的文件，分享功能已被禁用，之前分享出去的文件不受影响。"},
      {-2, "用户不存在,请刷新页面后重试"}, {-3, "文件不存在,请刷新页面后重试"}, {-4, "登录信息有误，请重新登录试试"},
      {-5, "host_key和user_key无效"}, {-6, "请重新登录"}, {-7, "该分享已删除或已取消"}, {-8, "该分享已经过期"},
      {-10, "分享外链已经达到最大上限100000条，不能再次分享"}, {-11, "验证cookie无效"}, {-12, "访问密码错误"},
      {-14, "对不起，短信分享每天限制20条，你今天已经分享完，请明天再来分享吧！"},
      {-15, "对不起，邮件分享每天限制20封，你今天已经分享完，请明天再来分享吧！"}, {-16, "对不起，该文件已经限制分享！"},
      {-17, "文件分享超过限制"}, {-19, "需要输入验证码"}, {-21, "分享已取消或分享信息无效"}, {-30, "文件已存在"},
      {-31, "文件保存失败"}, {-33, "一次支持操作999个，减点试试吧"}, {-62, "可能需要输入验证码"}, {7, "未知错误"},
  };
  for (const auto& [no, msg] : table) EXPECT_EQ(PanErrnoMessage(no), msg) << no;
  // A fresh record has no remote message at all, not a success text.
  PCSErrInfo zero("x");
  EXPECT_EQ(zero.GetRemoteErrMsg(), "");
}

TEST(PcsErrorTest, HandleJSONParseOutcomes) {
  // Success with a payload.
  PCSErrInfo record("获取文件/目录的元信息");
  std::string path;
  // The callback gets the parsed document only to pick its payload. A null ErrorPtr is the success
  // result, which is why the checks here expect false.
  auto ok = HandleJSONParse("获取文件/目录的元信息", R"({"error_code":0,"list":[{"path":"/a"}]})", &record,
                            [&](const nlohmann::json& j) -> std::expected<void, std::string> {
                              path = j.at("list").at(0).at("path").get<std::string>();
                              return {};
                            });
  EXPECT_FALSE(ok);
  EXPECT_EQ(path, "/a");
  // "error_code": 0 with no payload is a success; no code at all too.
  EXPECT_FALSE(DecodePCSJSONError("op", R"({"error_code":0})"));
  // The pan decoder accepts a body without "errno" as well: a missing code counts as success.
  EXPECT_FALSE(DecodePanJSONError("op", R"({"list":[]})"));

  // `pan` selects the decoder, because the two families name their code differently: "errno" for
  // pan and "error_code" for PCS.
  struct Case {
    std::string body;
    bool pan;
    ErrType kind;
    int code;
  };
  // The code has to be a JSON number. -9 is a remote error with code -9, but the text "-9" is a
  // JSON error and the record's code stays 0. An empty body, an array at the top level and an
  // object cut off before its closing brace end the same way.
  std::vector<Case> cases = {
      {R"({"error_code":31066,"error_msg":"not found"})", false, ErrType::kRemote, 31066},
      {R"({"errno":-9})", true, ErrType::kRemote, -9},
      {R"({"errno":"-9"})", true, ErrType::kJSON, 0},
      {R"({"error_code":"x"})", false, ErrType::kJSON, 0},
      {"", false, ErrType::kJSON, 0},
      {"[1,2]", false, ErrType::kJSON, 0},
      {R"({"error_code":3)", false, ErrType::kJSON, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ErrorPtr e = c.pan ? DecodePanJSONError("op", c.body) : DecodePCSJSONError("op", c.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetErrType(), c.kind);
    EXPECT_EQ(e->GetRemoteErrCode(), c.code);
    EXPECT_EQ(e->GetOperation(), "op");
  }
  // A payload decoder's failure is a JSON error too.
  PanErrorInfo pan("op");
  // Here "list" is a text, so at(0) throws inside the callback. HandleJSONParse has to catch that
  // and report it as a JSON error, or the exception would escape to the caller.
  auto bad = HandleJSONParse("op", R"({"errno":0,"list":"x"})", &pan, [](const nlohmann::json& j) -> std::expected<void, std::string> {
    (void)j.at("list").at(0);
    return {};
  });
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->GetErrType(), ErrType::kJSON);
}

// Covers the PCS, xpan and pan API addresses. Queries come out sorted by key and percent-encoded,
// so the expected strings can be compared whole.
TEST(PcsUrlTest, ThreeFamilies) {
  net::CacheOpMap caches;
  net::Requester requester(caches);
  Settings settings;
  auto pcs = BaiduPCS::NewPCS(requester, settings, 266719, "b");
  pcs->SetHTTPS(true);
  // Later maps override earlier ones: "path" is given as "/a b" and then as "/c", and only %2Fc is
  // left. The keys app_id and method are added by the generator.
  EXPECT_EQ(pcs->GeneratePCSURL("file", "list", {{{"path", "/a b"}}, {{"path", "/c"}, {"by", "name"}}}),
            "https://pcs.baidu.com/rest/2.0/pcs/file?app_id=266719&by=name&method=list&path=%2Fc");
  EXPECT_TRUE(pcs->GeneratePCSURL("file", "list").starts_with("https://pcs.baidu.com/rest/2.0/pcs/file?app_id="));
  // The setters act on the same client, so every URL from here on uses http, and the PCS family
  // also takes the new host and app id.
  pcs->SetHTTPS(false);
  pcs->SetPCSAddr("d.pcs.baidu.com");
  pcs->SetAPPID(778750);
  EXPECT_EQ(pcs->GeneratePCSURL("file", "meta", {{{"path", "/资料"}}}),
            "http://d.pcs.baidu.com/rest/2.0/pcs/file?app_id=778750&method=meta&path=%2F%E8%B5%84%E6%96%99");
  // This family lives on the pan host and ignores the client's app id: the caller's "1" is used
  // when given, otherwise 250528, never the 778750 set above.
  EXPECT_EQ(pcs->GeneratePCSURL2("xpan/file", "create", {{{"app_id", "1"}}}),
            "http://pan.baidu.com/rest/2.0/xpan/file?app_id=1&method=create");
  EXPECT_EQ(pcs->GeneratePCSURL2("xpan/file", "list"), "http://pan.baidu.com/rest/2.0/xpan/file?app_id=250528&method=list");
  std::map<std::string, std::string> q{{"shareid", "1"}, {"from", "2"}};
  // The query is passed by pointer, so nullptr means no query and leaves no trailing question
  // mark.
  EXPECT_EQ(pcs->GeneratePanURL("share/transfer", &q), "http://pan.baidu.com/api/share/transfer?from=2&shareid=1");
  EXPECT_EQ(pcs->GeneratePanURL("list", nullptr), "http://pan.baidu.com/api/list");
  // URL() follows the PCS address set above, while cookies are filed under the pan host.
  EXPECT_EQ(pcs->URL(), "http://d.pcs.baidu.com");
  EXPECT_EQ(pcs->CookieURL(), "http://pan.baidu.com");
}

// The domain that cookies are set for. A port is ignored, and a name with a dot yields its
// registrable part, so pan.baidu.com:8443 gives .baidu.com. IP addresses and single-label names
// have no parent to share cookies with and yield an empty text.
TEST(PcsCookieTest, ParentDomainTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"pan.baidu.com", ".baidu.com"}, {"pan.baidu.com:8443", ".baidu.com"}, {"baidu.com", ".baidu.com"},
      {"127.0.0.1:8080", ""},          {"localhost:1", ""},                  {"[::1]:80", ""},
      {"intranet", ""},
  };
  for (const auto& [host, domain] : table) EXPECT_EQ(BaiduParentDomain(host), domain) << host;
}

TEST(PcsCookieTest, UpdatePCSCookiesKeepsOnePerName) {
  net::CacheOpMap caches;
  net::Requester requester(caches);
  Settings settings;
  // The flag decides which of two cookies with one name survives: true keeps the later, false the
  // earlier.
  for (bool reverse : {true, false}) {
    SCOPED_TRACE(reverse);
    auto pcs = BaiduPCS::NewPCSWithCookieStr(requester, settings, 1, "BDUSS=first; BAIDUID=id1");
    // A share page sets a second BDUSS, host-only this time: the jar lists it after the first.
    auto second = net::ParseSetCookie("BDUSS=second; Path=/");
    // Without a Domain attribute this cookie belongs to the pan host alone. A jar tells cookies
    // apart by name, domain and path, so it does not replace the first BDUSS, and the jar now
    // holds three.
    pcs->GetClient().Jar()->SetCookies(pcs->CookieURL(), {*second});
    auto before = pcs->GetClient().Jar()->Cookies(pcs->CookieURL());
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].value, "first");
    EXPECT_EQ(before[2].value, "second");
    pcs->UpdatePCSCookies(reverse);
    auto after = pcs->GetClient().Jar()->Cookies(pcs->CookieURL());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(pcs->GetBDUSS(), reverse ? "second" : "first");
    EXPECT_EQ(pcs->GetBAIDUID(), "id1");
    // Rebuilt for the parent domain: they go to the PCS host too.
    EXPECT_EQ(pcs->GetClient().Jar()->Cookies("https://pcs.baidu.com/rest/2.0/pcs/file").size(), 2u);
  }
}

// Starts a simulator for each case and takes the client settings from it after the start.
// `caches_` is declared before `requester_`, which is built from it, so it also outlives it.
class PcsSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
  }
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
};

TEST_F(PcsSimTest, SignedInClientReadsMetaAndListAndReportsErrors) {
  auto alice = sim::BaiduWorldOf(sim_).Users().at(0);
  auto pcs = BaiduPCS::NewPCS(requester_, settings_, 266719, alice.bduss);
  pcs->SetHTTPS(false);
  pcs->SetStoken("");
  EXPECT_EQ(pcs->GetBDUSS(), alice.bduss);

  auto meta_url = pcs->GeneratePCSURL("file", "meta", {{{"path", "/资料/a b.txt"}}});
  // The result holds a body whenever a reply came back. What the service thinks of the request is
  // only known after decoding.
  auto body = pcs->SendReqReturnBody(ReqType::kPCS, "获取文件/目录的元信息", "GET", meta_url);
  ASSERT_TRUE(body) << body.error()->Error();
  PCSErrInfo record("获取文件/目录的元信息");
  int64_t size = 0;
  auto err = HandleJSONParse("获取文件/目录的元信息", *body, &record, [&](const nlohmann::json& j) -> std::expected<void, std::string> {
    size = j.at("list").at(0).at("size").get<int64_t>();
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(size, 1234);

  auto list = pcs->SendReqReturnBody(ReqType::kPCS, "获取目录下的文件列表", "GET",
                                     pcs->GeneratePCSURL("file", "list", {{{"path", "/资料"}}}));
  ASSERT_TRUE(list);
  auto names = nlohmann::json::parse(*list).at("list");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["path"], "/资料/子目录");
  EXPECT_EQ(names[1]["server_filename"], "a b.txt");

  // The folder does not exist, yet the request itself succeeds: the refusal travels in the body as
  // error code 31066.
  auto missing = pcs->SendReqReturnBody(ReqType::kPCS, "获取目录下的文件列表", "GET",
                                        pcs->GeneratePCSURL("file", "list", {{{"path", "/nope"}}}));
  ASSERT_TRUE(missing);
  auto e = DecodePCSJSONError("获取目录下的文件列表", *missing);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在");

  // Without a valid BDUSS the PCS host refuses.
  auto stranger = BaiduPCS::NewPCS(requester_, settings_, 266719, "not-a-session");
  auto refused = stranger->SendReqReturnBody(ReqType::kPCS, "获取文件/目录的元信息", "GET",
                                             stranger->GeneratePCSURL("file", "meta", {{{"path", "/"}}}));
  ASSERT_TRUE(refused);
  auto re = DecodePCSJSONError("获取文件/目录的元信息", *refused);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->GetRemoteErrCode(), 31045);
}

// A local server notes the User-Agent of each request, so the expected list reads in sending
// order.
TEST_F(PcsSimTest, UserAgentPerRequestTypeAndNetworkErrors) {
  httplib::Server server;
  std::vector<std::string> agents;
  // Handlers run on the server's threads, so the list is filled under this lock.
  std::mutex mu;
  server.Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    agents.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>");
    res.set_content("{}", "application/json");
  });
  testkit::Serving serving(server);
  const int port = serving.port();
  auto pcs = BaiduPCS::NewPCS(requester_, settings_, 1, "b");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ua";
  // With no agent configured the two types differ: a PCS request sends no User-Agent header at
  // all, and a pan request sends kDefaultPanUA.
  ASSERT_TRUE(pcs->SendReqReturnResp(ReqType::kPCS, "op", "GET", url));
  ASSERT_TRUE(pcs->SendReqReturnResp(ReqType::kPan, "op", "GET", url));
  pcs->SetPCSUserAgent("pcs/1");
  pcs->SetPanUserAgent("pan/1");
  ASSERT_TRUE(pcs->SendReqReturnResp(ReqType::kPCS, "op", "GET", url));
  ASSERT_TRUE(pcs->SendReqReturnResp(ReqType::kPan, "op", "GET", url));
  // A header given with the request beats the configured agent, so "mine" is seen instead of
  // "pan/1".
  net::HeaderMap own{{"User-Agent", "mine"}};
  ASSERT_TRUE(pcs->SendReqReturnResp(ReqType::kPan, "op", "GET", url, &own));
  // The server stops before the list is read without the lock. The same address then serves as an
  // unreachable host for the network error below.
  serving.Stop();
  EXPECT_EQ(agents, (std::vector<std::string>{"<none>", kDefaultPanUA, "pcs/1", "pan/1", "mine"}));

  auto down = pcs->SendReqReturnResp(ReqType::kPan, "获取下载链接", "GET", url);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error()->GetErrType(), ErrType::kNetwork);
  // Only the beginning is compared, because the reason after the URL depends on the platform.
  EXPECT_TRUE(down.error()->Error().starts_with("获取下载链接: 网络错误, Get \"" + url + "\": ")) << down.error()->Error();
  // The request type also picks the class of the error record, so a failed kPan request has to
  // yield a PanErrorInfo.
  EXPECT_NE(dynamic_cast<PanErrorInfo*>(down.error().get()), nullptr);
}

}  // namespace
}  // namespace velmora::baidu
