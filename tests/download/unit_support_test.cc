/*
 * Checks the helpers around a download: choosing a link, printing a status line, turning a reply
 * body into an error, and following redirects. The first three are called directly with fixed
 * input. The redirect test starts a local HTTP server, sends requests through a NetdiskClient
 * built on a Requester, and reads back the Referer each hop received.
 */
#include "download/unit_support.h"

#include <mutex>

#include <gtest/gtest.h>

#include "net/cache.h"
#include "net/requester.h"
#include "testkit/serving.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

TEST(ChooseDownloadLinkTest, PreferenceIsClampedAndCacheNodesGiveWay) {
  const std::string prefix = "https://allall01.baidupcs.com";
  const std::vector<std::string> three = {"http://d1.example/f", "http://allall01.baidupcs.com:8080/f", "http://d3.example/f"};
  struct Case {
    std::vector<std::string> urls;
    int prefer, want_prefer;
    bool https;
    std::string want;
  };
  // An index past the end is clamped and written back, so 5 with three links becomes 2. Skipping a
  // cache node changes only the link returned: preference 1 stays 1 although the link at index 2
  // comes back. The match holds although prefix says https and the links http, and it is textual,
  // so a host ending in baidupcs.com.x counts as well.
  const Case cases[] = {
      {three, 5, 2, false, "http://d3.example/f"},
      {three, 0, 0, false, "http://d1.example/f"},
      {three, 1, 1, false, "http://d3.example/f"},  // cache node: the next link instead
      {{"http://allall01.baidupcs.com/f"}, 0, 0, false, "http://allall01.baidupcs.com/f"},  // nothing after it
      {{"http://allall01.baidupcs.com.x/f", "http://d2.example/f"}, 0, 0, false, "http://d2.example/f"},
      {three, 0, 0, true, "https://d1.example/f"},
      {{"https://d1.example/f"}, 3, 0, true, "https://d1.example/f"},
  };
  for (const auto& c : cases) {
    // A copy, since the call changes its argument and the case is const.
    int prefer = c.prefer;
    EXPECT_EQ(ChooseDownloadLink(c.urls, prefer, prefix, c.https), c.want) << c.prefer;
    EXPECT_EQ(prefer, c.want_prefer);
  }
}

class FixedStatus : public DownloadStatuser {
 public:
  int64_t TotalSize() const override { return 3 * 1048576; }
  int64_t Downloaded() const override { return 1536; }
  int64_t SpeedsPerSecond() const override { return speed; }
  // These 62.345678901 s must print as 1m2.34s, so the seconds are cut to two decimals; rounding
  // would give 2.35.
  std::chrono::nanoseconds TimeElapsed() const override { return 62'345'678'901ns; }
  std::chrono::nanoseconds TimeLeft() const override { return left; }
  int64_t speed = 2048;
  std::chrono::nanoseconds left = 5s;
};

TEST(FormatDownloadStatusTest, FillsTheFormatInOrder) {
  FixedStatus s;
  const std::string format = "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n";
  EXPECT_EQ(FormatDownloadStatus(format, "7", s), "\r[7] ↓ 1.50KB/3.00MB 2.00KB/s in 1m2.34s, left 5s ............\n");
  // A negative time left prints as a dash, and a speed of zero as 0B without decimals.
  s.left = -1s;
  s.speed = 0;
  EXPECT_EQ(FormatDownloadStatus("[%s] %s %s %s %s %s", "1", s), "[1] 1.50KB 3.00MB 0B 1m2.34s -");
}

TEST(BaiduBodyCheckTest, ErrorRepliesBecomeBaiduErrors) {
  auto e = BaiduBodyCheck(R"({"error_code":31326,"error_msg":"user is not authorized","request_id":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Error::Kind::kBaidu);
  EXPECT_EQ(e->remote_code, 31326);
  EXPECT_EQ(e->text, "下载单个文件: 遇到错误, 远端服务器返回错误, 代码: 31326, 消息: user is not authorized");
  // Code 0 yields no error at all, whereas a body that is not JSON does count as one.
  EXPECT_FALSE(BaiduBodyCheck(R"({"error_code":0})"));
  auto junk = BaiduBodyCheck("<html>busy</html>");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->text.starts_with("下载单个文件: json 数据解析失败, ")) << junk->text;
}

// A chain of redirects on a server of the test: /hop/N leads to /hop/N-1, /hop/0 answers.
TEST(NetdiskClientTest, RedirectsStopAtTheTenthAndLoseTheRefererOnlyWithoutHttps) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> referers;  // guarded by mu: what each hop received
  server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // A missing header reads as an empty string, which is how the cases below express a dropped
      // Referer.
      referers.push_back(req.get_header_value("Referer"));
    }
    int n = std::stoi(req.matches[1]);
    if (n > 0) return res.set_redirect("/hop/" + std::to_string(n - 1));
    res.set_content("end", "text/plain");
  });
  testkit::Serving serving(server);
  const std::string base = "http://127.0.0.1:" + std::to_string(serving.port());
  net::CacheOpMap caches;
  net::Requester requester(caches);
  NetdiskClient netdisk(requester);

  struct Case {
    int redirects;
    bool https;
    const char* final_referer;  // nullptr: the chain is refused
  };
  // Nine redirects make ten requests and succeed; ten redirects are refused. With https true the
  // Referer still reaches the last hop.
  const Case cases[] = {
      {9, false, ""},
      {9, true, "http://origin.example/page"},
      {1, false, ""},
      {10, false, nullptr},
      {10, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.redirects << " redirects, https " << c.https);
    {
      std::lock_guard lock(mu);
      referers.clear();
    }
    net::Request req;
    req.url = base + "/hop/" + std::to_string(c.redirects);
    req.header["Referer"] = "http://origin.example/page";
    auto res = netdisk.Get("ua", c.https).Req(std::move(req));
    // Locked only after Req has returned: the handler needs mu to answer, so holding it during the
    // request would block both sides.
    std::lock_guard lock(mu);
    ASSERT_FALSE(referers.empty());
    EXPECT_EQ(referers.front(), "http://origin.example/page");  // the first request carries it always
    if (!c.final_referer) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, net::HttpErrorKind::kRedirect);
      EXPECT_NE(res.error().message.find("stopped after 10 redirects"), std::string::npos) << res.error().message;
      EXPECT_EQ(referers.size(), 10u);  // the tenth redirect reply is not followed
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "end");
    ASSERT_EQ(referers.size(), static_cast<size_t>(c.redirects + 1));
    EXPECT_EQ(referers.back(), c.final_referer);
  }
}

}  // namespace
}  // namespace velmora::download
