#include "download/unit_support.h"

#include <gtest/gtest.h>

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
  std::chrono::nanoseconds TimeElapsed() const override { return 62'345'678'901ns; }
  std::chrono::nanoseconds TimeLeft() const override { return left; }
  int64_t speed = 2048;
  std::chrono::nanoseconds left = 5s;
};

TEST(FormatDownloadStatusTest, FillsTheFormatInOrder) {
  FixedStatus s;
  const std::string format = "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n";
  EXPECT_EQ(FormatDownloadStatus(format, "7", s), "\r[7] ↓ 1.50KB/3.00MB 2.00KB/s in 1m2.34s, left 5s ............\n");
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
  EXPECT_FALSE(BaiduBodyCheck(R"({"error_code":0})"));
  auto junk = BaiduBodyCheck("<html>busy</html>");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->text.starts_with("下载单个文件: json 数据解析失败, ")) << junk->text;
}

}  // namespace
}  // namespace velmora::download
