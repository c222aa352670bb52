/*
 * Checks how download links are obtained: a signed request goes to the service, the answer is
 * decoded into link records, and a downloader fetches the file from them. The first tests pin the
 * signature and the rewriting of URLs on fixed inputs. LocateDownloadTest then asks the simulator,
 * or points the client at a scripted local server where the raw request or unusual answers matter.
 * Its helper Pcs builds a client with the first user's BDUSS; the uid, which the signature needs
 * as well, is set by the test or learned on the first call.
 */
#include "baidu/locate_download.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "download/downloader.h"
#include "download/pcs_url_check.h"
#include "download/sim_fixture.h"
#include "testkit/serving.h"

namespace velmora::baidu {
namespace {

using download::testing::TargetFile;

TEST(LocateDownloadSignTest, DevUIDAndRand) {
  EXPECT_EQ(DevUID(""), "D41D8CD98F00B204E9800998ECF8427E|0");
  // The id is an MD5 in 32 hex digits followed by "|0", which makes 34 characters.
  EXPECT_EQ(DevUID("").size(), 34u);
  // The time is passed in and not read from the clock, so the hashes below can be fixed.
  auto sign = NewLocateDownloadSign(42, "bd", "0123456789abcdef0123456789abcdef", 1700000000);
  EXPECT_EQ(sign.Time, 1700000000);
  // Known answers computed by hand with openssl dgst -md5 / -sha1 from the same inputs.
  EXPECT_EQ(sign.DevUID, "C419B06B4C6579B50FF05ADB3B8424F1|0");
  EXPECT_EQ(sign.Rand, "b69d253243ef73f1b1755a8b9fc6eaa42f5f158f");
  // devuid and cuid carry the same value, and the bar inside them is not percent-encoded.
  EXPECT_EQ(sign.URLParam(),
            "time=1700000000&rand=b69d253243ef73f1b1755a8b9fc6eaa42f5f158f"
            "&devuid=C419B06B4C6579B50FF05ADB3B8424F1|0&cuid=C419B06B4C6579B50FF05ADB3B8424F1|0");
}

TEST(URLInfoTest, URLStringsSetTheSchemeAndSkipWhatDoesNotParse) {
  URLInfo info{{{"https://a.example/x?y=1"}, {"::not a url"}, {"http://b.example:81/z"}}};
  EXPECT_EQ(info.URLStrings(false), (std::vector<std::string>{"http://a.example/x?y=1", "http://b.example:81/z"}));
  EXPECT_EQ(info.URLStrings(true), (std::vector<std::string>{"https://a.example/x?y=1", "https://b.example:81/z"}));
}

class LocateDownloadTest : public download::testing::SimFixture {
 protected:
  void SetUp() override {
    // Has to come first, because the control URL is read from sim_ on the next line.
    SimFixture::SetUp();
    httplib::Client control(sim_.control_url());
    auto state = nlohmann::json::parse(control.Get("/__sim/state")->body);
    bduss_ = state["baidu"]["users"][0]["bduss"];
    uid_ = state["baidu"]["users"][0]["uid"];
  }
  // The client gets the first user's BDUSS but no uid. Settings are a parameter so that a test can
  // pass a copy with a wrong salt, and HTTPS is off because the local servers speak plain HTTP.
  std::unique_ptr<BaiduPCS> Pcs(const Settings& settings) {
    auto pcs = BaiduPCS::NewPCS(*requester_, settings, 266719, bduss_);
    pcs->SetHTTPS(false);
    return pcs;
  }
  std::string bduss_;
  uint64_t uid_ = 0;
};

TEST_F(LocateDownloadTest, LearnsTheUidSignsAndGetsThreeLinksOfWhichTheLastTwoServeTheFile) {
  Settings settings = sim_.settings();
  auto pcs = Pcs(settings);
  // Zero means that the uid is not known yet. LocateDownload has to find it out before signing,
  // since the uid goes into the hash.
  ASSERT_EQ(pcs->UID(), 0u);
  auto info = LocateDownload(*pcs, "/资料/a b.txt");
  ASSERT_TRUE(info) << info.error()->Error();
  EXPECT_EQ(pcs->UID(), uid_);
  auto urls = info->URLStrings(false);
  ASSERT_EQ(urls.size(), 3u);
  // Names under .invalid are reserved and do not resolve, so the loop below downloads from links 1
  // and 2 only.
  EXPECT_TRUE(urls[0].starts_with("http://allall01.baidupcs.com.invalid:")) << urls[0];
  for (int i : {1, 2}) {
    auto path = (dir_ / ("a" + std::to_string(i))).string();
    TargetFile target(path);
    download::FdWriterAt writer(target.fd());
    download::BufferPool buffers;
    // The downloader is handed plain pointers to the writer and the client, so both have to
    // outlive it; the writer in turn works on the descriptor that target owns.
    download::Downloader d(urls[i], &writer, buffers);
    d.SetClient(client_.get());
    d.SetDURLCheckFunc(download::BaiduPCSURLCheckFunc);
    auto r = d.Execute();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(testkit::ReadFile(path).size(), 1234u);
  }
  // A file registered for the user's path is the one the links serve.
  Control("/__sim/content/files", {{"name", "mine"}, {"size", 5}, {"uid", uid_}, {"baidu_path", "/x/mine.bin"}});
  auto mine = LocateDownload(*pcs, "/x/mine.bin");
  ASSERT_TRUE(mine) << mine.error()->Error();
  // The link ends in the name the file was registered under, and not in the path that was asked
  // for.
  EXPECT_TRUE(mine->URLStrings(false)[1].ends_with("/file/mine"));
}

TEST_F(LocateDownloadTest, ErrorsOfTheService) {
  Settings settings = sim_.settings();
  auto pcs = Pcs(settings);
  // With the uid set by hand, the error cannot come from looking it up.
  pcs->SetUID(uid_);
  auto missing = LocateDownload(*pcs, "/no such file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->GetErrType(), ErrType::kRemote);
  EXPECT_EQ(missing.error()->Error(), "获取下载链接: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在");

  Settings wrong_salt = settings;
  // This salt is well-formed but wrong, so the service refuses the signature with a code of its
  // own, different from that of a missing file.
  wrong_salt.baidu_locate_salt = "ffffffffffffffffffffffffffffffff";
  auto pcs2 = Pcs(wrong_salt);
  pcs2->SetUID(uid_);
  auto refused = LocateDownload(*pcs2, "/资料/a b.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->GetRemoteErrCode(), 31326);

  auto pcs3 = Pcs(settings);
  pcs3->SetUID(uid_ + 1);  // a uid that is not the BDUSS's: the signature does not match
  EXPECT_FALSE(LocateDownload(*pcs3, "/资料/a b.txt"));
}

TEST_F(LocateDownloadTest, PcsDownloadUrlsGoToTheDownloadFunctionWithTheJar) {
  Settings settings = sim_.settings();
  auto pcs = Pcs(settings);
  // No request goes to this address: the download function below merely records the URL it is
  // given.
  pcs->SetPCSAddr("127.0.0.1:9");
  std::vector<std::string> seen;
  auto fn = [&](const std::string& url, std::shared_ptr<net::CookieJar> jar) -> ErrorPtr {
    seen.push_back(url);
    // Comparing shared pointers compares addresses, so this checks that the function gets the
    // client's own jar and not a copy of it.
    EXPECT_EQ(jar, pcs->GetClient().Jar());
    return nullptr;
  };
  EXPECT_EQ(DownloadFile(*pcs, "/a b", fn), nullptr);
  EXPECT_EQ(DownloadStreamFile(*pcs, "/a b", fn), nullptr);
  // The two calls differ just in the endpoint, file or stream. In the path the slash becomes %2F
  // and the space becomes a plus sign.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "http://127.0.0.1:9/rest/2.0/pcs/file?app_id=266719&method=download&path=%2Fa+b",
                      "http://127.0.0.1:9/rest/2.0/pcs/stream?app_id=266719&method=download&path=%2Fa+b"}));
  // An error made by the download function has to come back to the caller with its operation text
  // intact.
  auto refused = DownloadFile(*pcs, "/x", [](const std::string&, std::shared_ptr<net::CookieJar>) -> ErrorPtr {
    auto e = NewPCSErrorInfo(kOperationDownloadFile);
    e->SetNetError("boom");
    return e;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetOperation(), "下载单个文件");
}

TEST_F(LocateDownloadTest, QueryKeysAscendThenTheFourSignaturePairs) {
  httplib::Server pcs_host;
  std::string target;
  pcs_host.Get("/rest/2.0/pcs/file", [&](const httplib::Request& req, httplib::Response& res) {
    // The raw request target is kept, because the order and the escaping of the parameters are
    // what is checked.
    target = req.target;
    res.set_content(R"({"urls":[{"url":"http://127.0.0.1:1/a"},{"url":"%%"}],"request_id":1})", "application/json");
  });
  testkit::Serving serving(pcs_host);
  const int port = serving.port();
  Settings settings = sim_.settings();
  auto pcs = Pcs(settings);
  // The scripted host does not check the signature, so the value does not matter as long as it is
  // not 0, which would mean unknown.
  pcs->SetUID(7);
  pcs->SetPCSAddr("127.0.0.1:" + std::to_string(port));
  auto info = LocateDownload(*pcs, "/a b.txt");
  // Stopped before target is read, so that no handler can still be writing to it.
  serving.Stop();
  ASSERT_TRUE(info) << info.error()->Error();
  EXPECT_EQ(info->URLs.size(), 2u);
  // The link "%%" stays in URLs as a record but does not parse as a URL, so URLStrings drops it.
  EXPECT_EQ(info->URLStrings(false).size(), 1u);
  // Keys ascend from apn_id to ver; the pairs time, rand, devuid and cuid follow in their own
  // order. The values of time and rand change from run to run, so they are not compared.
  const std::string head =
      "/rest/2.0/pcs/file?apn_id=1_0&app_id=250528&channel=0&check_blue=1&clienttype=17&es=1&esl=1&freeisp=0"
      "&method=locatedownload&path=%2Fa+b.txt&queryfree=0&use=0&ver=4.0&time=";
  ASSERT_TRUE(target.starts_with(head)) << target;
  std::string dev = DevUID(bduss_);
  EXPECT_TRUE(target.ends_with("&devuid=" + dev + "&cuid=" + dev)) << target;
  EXPECT_NE(target.find("&rand="), std::string::npos);
}

// Each "urls" element decodes into a link record: a wrong shape is a decoding error, never a
// link that quietly goes missing.
TEST_F(LocateDownloadTest, AnswersDecodeIntoLinkRecordsOrFail) {
  struct Case {
    const char* reply;
    std::vector<std::string> urls;  // when it decodes
    const char* error;              // the decoding error otherwise
  };
  const Case cases[] = {
      {R"({"urls":[{"url":"http://h/a"},{"url":"http://h/b","rank":2}]})", {"http://h/a", "http://h/b"}, nullptr},
      {R"({"request_id":1})", {}, nullptr},
      {R"({"urls":null})", {}, nullptr},
      {R"({"urls":[null,{"rank":1},{"url":null},{"url":"http://h/c"}]})", {"http://h/c"}, nullptr},
      {R"({"urls":"http://h/a"})", {}, R"(json: cannot unmarshal string into field "urls" of type []URLInfo.URLItem)"},
      {R"({"urls":[{"url":"http://h/a"},"http://h/b"]})", {},
       R"(json: cannot unmarshal string into field "urls[1]" of type URLInfo.URLItem)"},
      {R"({"urls":[["http://h/a"]]})", {}, R"(json: cannot unmarshal array into field "urls[0]" of type URLInfo.URLItem)"},
      {R"({"urls":[{"url":7}]})", {}, R"(json: cannot unmarshal number into field "urls[0].url" of type string)"},
      {R"({"urls":[{"url":{"href":"http://h/a"}}]})", {},
       R"(json: cannot unmarshal object into field "urls[0].url" of type string)"},
  };
  httplib::Server pcs_host;
  std::mutex mu;
  std::string reply;  // guarded by mu
  pcs_host.Get("/rest/2.0/pcs/file", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(reply, "application/json");
  });
  testkit::Serving serving(pcs_host);
  auto pcs = Pcs(sim_.settings());
  pcs->SetUID(7);
  pcs->SetPCSAddr("127.0.0.1:" + std::to_string(serving.port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      // The lock ends with this block. Held during LocateDownload, it would block the handler,
      // which needs the same mutex to answer, and the call would wait for a reply that cannot be
      // sent.
      std::lock_guard lock(mu);
      reply = c.reply;
    }
    auto info = LocateDownload(*pcs, "/a");
    if (c.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error()->GetErrType(), ErrType::kJSON);
      // GetError gives the decoder's text alone, while Error puts the operation and the kind of
      // failure in front of it.
      EXPECT_EQ(info.error()->GetError(), c.error);
      EXPECT_EQ(info.error()->Error(), std::string("获取下载链接: json 数据解析失败, ") + c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error()->Error();
    std::vector<std::string> got;
    for (const auto& u : info->URLs) got.push_back(u.URL);
    EXPECT_EQ(got, c.urls);
  }
}

}  // namespace
}  // namespace velmora::baidu
