/*
 * Covers saving a shared link into the user's own netdisk, from reading the link to naming the
 * saved items. A transfer visits the share page, submits the code unless it is "none", visits the
 * page again for its file list and posts the transfer. The steps exchange string maps in which an
 * "ErrMsg" of "0" means success, and the cookies of each reply have to reach the next request.
 * Most cases run the whole flow against the simulator, while the parsers and the replies it cannot
 * produce are tested directly.
 */
#include "baidu/share_transfer.h"

#include <httplib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "baidu/json_path.h"
#include "sim/baidu_content.h"
#include "sim/baidu_share.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::baidu {
namespace {

using nlohmann::json;

// Each path is read twice, as text and as an integer. A miss is not an error: it gives an empty
// text and 0.
TEST(JsonPathTest, ReadsKeysElementsAndEveryElement) {
  json doc = json::parse(R"({"a":{"b":"x","n":12,"f":2.9,"s":"34","t":true,"z":null},
    "list":[{"id":1,"name":"one"},{"id":123456789012345,"name":"two"},{"name":"three"}],
    "obj":{"k":[1,2]}})");
  struct Case {
    std::string path, text;
    int64_t integer;
  };
  // Integers are taken leniently: 2.9 is cut to 2, the text "34" becomes 34 and true becomes 1.
  // `#` alone counts the elements, while `#.id` collects that key from each element that has it,
  // so "three", which has no id, is left out and two ids remain. A collected list reads as 0 when
  // an integer is wanted.
  std::vector<Case> cases = {
      {"a.b", "x", 0},
      {"a.n", "12", 12},
      {"a.f", "2.9", 2},
      {"a.s", "34", 34},
      {"a.t", "true", 1},
      {"a.z", "", 0},
      {"a.missing", "", 0},
      {"list.0.name", "one", 0},
      {"list.1.id", "123456789012345", 123456789012345},
      {"list.3.name", "", 0},
      {"list.#", "3", 3},
      {"list.#.id", "[1,123456789012345]", 0},
      {"list.#.name", R"(["one","two","three"])", 0},
      {"list.name", "", 0},   // a key on an array
      {"obj.k", "[1,2]", 0},
      {"a.b.c", "", 0},        // below a text
      {"list.-1.name", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonPathText(doc, c.path), c.text) << c.path;
    EXPECT_EQ(JsonPathInt(doc, c.path), c.integer) << c.path;
  }
}

// A link and its code either give the share key or an empty text. The query form carries the key
// without its leading 1, which is put back: surl=abcDEF becomes 1abcDEF.
TEST(ShareKeyTest, LinkFormsAndRefusals) {
  struct Case {
    std::string link, code, key;  // empty key: refused
  };
  // 23 characters, the longest key accepted. The case with one more "a" is refused.
  const std::string k23 = "1" + std::string(22, 'a');
  std::vector<Case> cases = {
      {"https://pan.example/s/1abcDEF", "abcd", "1abcDEF"},
      {"https://pan.example/s/1abcDEF/", "abcd", "1abcDEF"},
      {"https://pan.example/share/init?surl=abcDEF", "abcd", "1abcDEF"},
      {"https://pan.example/share/init?surl=abcDEF/", "abcd", "1abcDEF"},
      {"https://pan.example/share/init?surl", "abcd", ""},
      {"1abcDEF", "none", "1abcDEF"},
      {"https://pan.example/s/" + k23, "abcd", k23},
      {"https://pan.example/s/" + k23 + "a", "abcd", ""},
      {"https://pan.example/s/2abcDEF", "abcd", ""},
      {"https://pan.example/s/", "abcd", ""},
      {"", "abcd", ""},
      {"https://pan.example/s/1abcDEF", "abc", ""},
      {"https://pan.example/s/1abcDEF", "abcde", ""},
      {"https://pan.example/s/1abcDEF", "", ""},
  };
  // The code has to be four characters long, which "none" satisfies too, so one length rule covers
  // both.
  for (const auto& c : cases) EXPECT_EQ(ShareKeyOf(c.link, c.code), c.key) << c.link << " / " << c.code;
}

// Signs the simulator's first user in with BDUSS and STOKEN. Members are destroyed in reverse
// order, so the configuration goes before the temporary folder, the forum client and the requester
// it was built with.
class ShareTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    alice_ = sim::BaiduWorldOf(sim_).Users().at(0);
    home_.emplace("HOME", dir_.path().c_str());
    config_ = std::make_unique<PCSConfig>(dir_.path() / kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
    // As the netdisk sign-in page of the simulator leaves it: BDUSS and its STOKEN.
    ASSERT_TRUE(config_->SetupUserByBDUSS(alice_.bduss, "", Md5Hex("stoken:" + alice_.bduss), ""));
  }

  std::string Link(const std::string& surl) const { return settings_.baidu_pan_url + "/s/1" + surl; }
  sim::ShareStore& Shares() { return sim::ShareStoreOf(sim_); }
  sim::BaiduWorld& World() { return sim::BaiduWorldOf(sim_); }
  // A fresh folder of alice's tree as the working folder.
  void WorkIn(const std::string& dir) {
    sim::BaiduSimEntry e;
    e.path = dir;
    e.isdir = true;
    ASSERT_TRUE(World().AddEntry(alice_.uid, e));
    config_->SetActiveWorkdir(dir);
  }
  std::vector<std::string> Run(const std::string& link, const std::string& code) {
    // Cleared first, so a test that runs several transfers compares the lines of the latest one
    // alone.
    lines_.clear();
    return RunShareTransferForHv(*config_, link, code, TransferOption{},
                                 [this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The steps of a transfer up to the transfer request, for its whole reply.
  ShareTransferReply TransferReply(const std::string& surl, const std::string& code) {
    // RunShareTransferForHv reports only names and output lines, so the steps are repeated here to
    // get at fields such as "ErrNo" and "limit".
    auto pcs = config_->ActiveUserBaiduPCS();
    std::string key = "1" + surl;
    // The first visit is for the bdstoken, which the code check has to send along.
    ShareResult page = AccessSharePage(*pcs, key, true);
    EXPECT_EQ(page["ErrMsg"], "0");
    ShareResult verified = PostShareQuery(
        *pcs, GenerateShareQueryURL(*pcs, "verify", {{"surl", surl}, {"bdstoken", page["bdstoken"]}}), surl,
        {{"pwd", code}, {"vcode", ""}, {"vcode_str", ""}});
    EXPECT_EQ(verified["ErrMsg"], "0");
    // The reply to the code check may set cookies whose names the jar already holds. Keeping the
    // later ones lets the next page visit run with the fresh values.
    pcs->UpdatePCSCookies(true);
    // This second visit comes after the code was accepted. Before that, the page of a protected
    // share has no file list to extract.
    page = AccessSharePage(*pcs, key, false);
    ShareResult meta = ExtractShareInfo(*pcs, page["metajson"]);
    EXPECT_EQ(meta["ErrMsg"], "0");
    // The target folder and the referer do not come from the share page, so they are added before
    // the request is built.
    meta["path"] = config_->ActiveUser().Workdir;
    meta["referer"] = settings_.baidu_pan_url + "/s/" + key;
    pcs->UpdatePCSCookies(true);
    return GenerateRequestQuery(*pcs, "POST", meta);
  }

  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  ForumClient forum_{requester_.DefaultClient(), settings_};
  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> home_;
  std::unique_ptr<PCSConfig> config_;
  sim::BaiduSimUser alice_;
  std::vector<std::string> lines_;
};

TEST_F(ShareTransferTest, SavesEveryItemIntoTheWorkingFolderAndNamesThemInReplyOrder) {
  WorkIn("/收到 的");
  auto names = Run(Link("vmThreeItems"), "vm42");
  // A name with a comma comes back whole.
  EXPECT_EQ(names, (std::vector<std::string>{"分享 资料", "说明.md", "逗号,名字.txt"}));
  // With several items the message names the first and adds "等多个文件/文件夹", so the full list is
  // available only from the return value.
  EXPECT_EQ(lines_, (std::vector<std::string>{"分享链接转存到网盘成功, 保存了分享 资料等多个文件/文件夹到当前目录"}));

  // The items are now the user's files, with the bytes the content service serves for them.
  auto deep = World().Meta(alice_.uid, "/收到 的/分享 资料/子目录/深 层.bin");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size, 70000);
  auto& content = sim::ContentStoreOf(sim_);
  auto served = content.NameForBaiduPath(alice_.uid, deep->path);
  ASSERT_TRUE(served);
  EXPECT_EQ(deep->md5, content.Md5Of(*served));
  for (const char* path : {"/收到 的/分享 资料/a,b.txt", "/收到 的/说明.md", "/收到 的/逗号,名字.txt"})
    EXPECT_TRUE(World().Meta(alice_.uid, path)) << path;
  // One code check and one transfer are enough for all three items.
  EXPECT_EQ(Shares().Requests("verify"), 1);
  EXPECT_EQ(Shares().Requests("transfer"), 1);
}

TEST_F(ShareTransferTest, BothLinkFormsWithOrWithoutTrailingSlash) {
  struct Case {
    std::string link, code;
    int verifies;  // code checks the service saw for this case
  };
  const std::string pan = settings_.baidu_pan_url;
  std::vector<Case> cases = {
      {pan + "/share/init?surl=vmThreeItems", "vm42", 1},
      {pan + "/s/1vmThreeItems/", "vm42", 1},
      {pan + "/share/init?surl=vmOpenFile/", "none", 0},  // "none" skips the code check
      {pan + "/s/1vmOpenFile", "none", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, because the same shares are used twice and a folder that
    // already holds an item of that name refuses the transfer.
    WorkIn("/case" + std::to_string(++n));
    // The counter runs over the simulator's whole life, so each case looks at the difference.
    int before = Shares().Requests("verify");
    auto names = Run(c.link, c.code);
    EXPECT_FALSE(names.empty()) << c.link << ": " << (lines_.empty() ? "" : lines_[0]);
    EXPECT_EQ(Shares().Requests("verify") - before, c.verifies) << c.link;
  }
  // Folder numbers follow the case order: /case3 received the open share and /case1 the protected
  // one.
  EXPECT_TRUE(World().Meta(alice_.uid, "/case3/公开 文件.txt"));
  EXPECT_TRUE(World().Meta(alice_.uid, "/case1/逗号,名字.txt"));
}

// One character too few and one too many. Even the share page is not fetched, as the zero counts
// for all four routes show.
TEST_F(ShareTransferTest, CodesOfWrongLengthAreRefusedBeforeAnyRequest) {
  for (const char* code : {"vm4", "vm42x"}) {
    EXPECT_TRUE(Run(Link("vmThreeItems"), code).empty());
    EXPECT_EQ(lines_, (std::vector<std::string>{"分享链接转存到网盘失败: 链接地址或提取码非法"}));
  }
  for (const char* route : {"page", "init", "verify", "transfer"}) EXPECT_EQ(Shares().Requests(route), 0) << route;
}

TEST_F(ShareTransferTest, EachFailingStepEndsWithItsReason) {
  struct Case {
    std::string link, code, reason;
  };
  // The code "xx42" has the right length, so it passes the local check and is turned down by the
  // service. "none" skips that check and fails later, when the page turns out to have no list.
  const std::string pan = settings_.baidu_pan_url;
  std::vector<Case> cases = {
      {Link("vmNoSuchShare"), "abcd", "页面不存在"},
      {Link("vmExpired"), "dead", "分享链接已失效"},
      {Link("vmThreeItems"), "xx42", "分享码错误"},
      // Without the code the share page carries no file list.
      {Link("vmThreeItems"), "none", "获取分享文件详情失败"},
  };
  WorkIn("/fails");
  for (const auto& c : cases) {
    EXPECT_TRUE(Run(c.link, c.code).empty()) << c.link;
    EXPECT_EQ(lines_, (std::vector<std::string>{"分享链接转存到网盘失败: " + c.reason})) << c.link;
  }
  // Every case stops before the transfer request, so the working folder stays empty.
  EXPECT_EQ(Shares().Requests("transfer"), 0);
  EXPECT_TRUE(World().List(alice_.uid, "/fails").empty());
}

TEST_F(ShareTransferTest, AnUnreachableHostFailsEachRequestWithItsText) {
  // Only this copy is changed, so the simulator and the signed-in user stay usable. The connection
  // to this local port fails, and each step reports that in "ErrMsg" with its own wording.
  Settings dead = settings_;
  dead.baidu_pan_url = "http://127.0.0.1:1";
  auto pcs = BaiduPCS::NewPCS(requester_, dead, 250528, alice_.bduss);
  EXPECT_EQ(AccessSharePage(*pcs, "1vmOpenFile", true)["ErrMsg"], "访问分享页失败");
  EXPECT_EQ(PostShareQuery(*pcs, GenerateShareQueryURL(*pcs, "verify", {{"surl", "vmOpenFile"}}), "vmOpenFile",
                           {{"pwd", "abcd"}})["ErrMsg"],
            "提交分享项查询请求时发生错误");
}

TEST_F(ShareTransferTest, WithoutStokenThePageHoldsNoShareData) {
  // Signs the same user in again, this time with an empty STOKEN. Even an open share, which needs
  // no code, then fails at its page.
  ASSERT_TRUE(config_->SetupUserByBDUSS(alice_.bduss, "", "", ""));
  EXPECT_TRUE(Run(Link("vmOpenFile"), "none").empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{"分享链接转存到网盘失败: 请确认登录参数中已经包含了网盘STOKEN"}));
}

TEST_F(ShareTransferTest, MoreFilesThanTheUserMaySaveIsErrNo4) {
  WorkIn("/limited");
  // The limit counts files, not shared items. The three items hold four files, two of them inside
  // the folder, so the message speaks of 4 against 2.
  Shares().SetLimit(alice_.uid, 2);
  ShareTransferReply reply = TransferReply("vmThreeItems", "vm42");
  EXPECT_EQ(reply.result["ErrNo"], "4");
  EXPECT_EQ(reply.result["ErrMsg"], "转存文件数4超过当前用户上限, 当前用户单次最大转存数2");
  EXPECT_EQ(reply.result["limit"], "2");
  EXPECT_TRUE(reply.filenames.empty());
  // An exceeded limit saves nothing, not even the first two files.
  EXPECT_TRUE(World().List(alice_.uid, "/limited").empty());

  EXPECT_TRUE(Run(Link("vmThreeItems"), "vm42").empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "分享链接转存到网盘失败: 转存文件数4超过当前用户上限, 当前用户单次最大转存数2"}));
}

TEST_F(ShareTransferTest, AnItemOfTheSameNameInTheFolderIsErrNo9) {
  WorkIn("/twice");
  // The first transfer has to succeed, since its files are what the second one collides with.
  ASSERT_FALSE(Run(Link("vmThreeItems"), "vm42").empty());
  ShareTransferReply reply = TransferReply("vmThreeItems", "vm42");
  EXPECT_EQ(reply.result["ErrNo"], "9");
  // The message names the first item of the share, and no file names are returned for a refused
  // transfer.
  EXPECT_EQ(reply.result["ErrMsg"], "当前目录下已有分享 资料同名文件/文件夹");
  EXPECT_TRUE(reply.filenames.empty());
}

TEST_F(ShareTransferTest, ShareMetadataFromThePageObject) {
  auto pcs = config_->ActiveUserBaiduPCS();
  // The ids arrive as a number and as a text, and both are read as text: shareid 123 and share_uk
  // "456", which is passed on as "from".
  ShareResult info = ExtractShareInfo(*pcs, R"({"loginstate":1,"bdstoken":"tok","shareid":123,"share_uk":"456",)"
                                            R"("file_list":[{"fs_id":11,"server_filename":"a b.txt"},)"
                                            R"({"fs_id":22,"server_filename":"c"}]})");
  EXPECT_EQ(info["ErrMsg"], "0");
  EXPECT_EQ(info["filename"], "a b.txt");
  EXPECT_EQ(info["shareid"], "123");
  EXPECT_EQ(info["from"], "456");
  EXPECT_EQ(info["bdstoken"], "tok");
  // The count and the id list cover every item, while "filename" is that of the first one only.
  // The ids are joined as a JSON array, the form the transfer request sends.
  EXPECT_EQ(info["item_num"], "2");
  EXPECT_EQ(info["fs_id"], "[11,22]");
  EXPECT_EQ(info["shareUrl"], settings_.baidu_pan_url +
                                  "/share/transfer?app_id=250528&bdstoken=tok&channel=chunlei&clienttype=0&"
                                  "filename=a+b.txt&from=456&shareid=123&web=1");

  struct Case {
    std::string metajson, reason;
  };
  // A page without a list and a page whose JSON breaks off give the same reason. A "file_list"
  // that is an object with an errno instead of an array is read as a wrong code.
  std::vector<Case> cases = {
      {R"({"loginstate":1,"bdstoken":"tok"})", "获取分享文件详情失败"},
      {R"({"loginstate":1,"file_list":{"errno":-9,"server_filename":"x"}})", "提取码错误"},
      {R"({"loginstate":1,"server_filename":)", "获取分享文件详情失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractShareInfo(*pcs, c.metajson)["ErrMsg"], c.reason) << c.metajson;
  // A parameter from the caller is kept as given, here channel=x, and the fixed ones are added
  // around it.
  EXPECT_EQ(GenerateShareQueryURL(*pcs, "verify", {{"surl", "abc"}, {"channel", "x"}}),
            settings_.baidu_pan_url + "/share/verify?app_id=250528&channel=x&clienttype=0&surl=abc&web=1");
}

// Replies the simulator never gives, from a server of the test.
TEST_F(ShareTransferTest, TransferRepliesReadAsTheirErrorTexts) {
  httplib::Server server;
  // The handler answers with whatever this holds, so each case swaps the reply without a new
  // server.
  std::string body;
  std::string method_seen, form_seen, referer_seen;
  std::mutex mu;
  server.Post("/t", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    method_seen = req.method;
    form_seen = req.body;
    referer_seen = req.get_header_value("Referer");
    res.set_content(body, "application/json");
  });
  testkit::Serving serving(server);
  const int port = serving.port();

  // An empty `message` or `filename` means that the field is not compared. `errno_text` is the
  // client's own number, not the server's: 0 success, 1 network, 2 unreadable reply, 3 unknown
  // code, 4 too many files.
  struct Case {
    std::string body, errno_text, message;
    std::vector<std::string> names;
    std::string filename;
  };
  // Names are the last part of each path: "/s/one/" gives "one", an empty path "." and "///" gives
  // "/". For errno 12 the item's own code counts, so -32 is reported and not 12. A count above the
  // limit wins over the item's code, so 9 files against 5 give number 4 although the item says
  // -30.
  std::vector<Case> cases = {
      {R"({"errno":0,"info":[{"path":"/s/a,b.txt","fsid":1},{"path":"","fsid":2},{"path":"///","fsid":3}]})", "0", "",
       {"a,b.txt", ".", "/"}, "a,b.txt等多个文件/文件夹"},
      {R"({"errno":0,"info":[{"path":"/s/one/","fsid":1}]})", "0", "", {"one"}, "one"},
      {"<html>busy</html>", "2", "返回json解析错误", {}, ""},
      {R"({"errno":-9})", "3", "未知错误, 错误代码-9", {}, ""},
      {R"({"errno":12,"info":[{"path":"/s/x","errno":-32}],"target_file_nums":1,"target_file_nums_limit":5})", "3",
       "未知错误, 错误代码-32", {}, ""},
      {R"({"errno":12,"info":[{"path":"/s/x","errno":-30}],"target_file_nums":9,"target_file_nums_limit":5})", "4",
       "转存文件数9超过当前用户上限, 当前用户单次最大转存数5", {}, ""},
  };
  auto pcs = config_->ActiveUserBaiduPCS();
  ShareResult meta = {{"shareUrl", "http://127.0.0.1:" + std::to_string(port) + "/t"},
                      {"fs_id", "[1,2]"},
                      {"path", "/to dir"},
                      {"referer", "http://ref/s/1x"}};
  for (const auto& c : cases) {
    {
      // The lock is released before the request goes out. Held any longer, it would block the
      // handler while the test waits for its reply.
      std::lock_guard lock(mu);
      body = c.body;
    }
    ShareTransferReply reply = GenerateRequestQuery(*pcs, "POST", meta);
    EXPECT_EQ(reply.result["ErrNo"], c.errno_text) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.result["ErrMsg"], c.message) << c.body;
    }
    EXPECT_EQ(reply.filenames, c.names) << c.body;
    if (!c.filename.empty()) {
      EXPECT_EQ(reply.result["filename"], c.filename) << c.body;
    }
  }
  {
    // Every case sends the same form, so looking at the last request is enough. The id list is
    // percent-encoded, and the space in the folder name becomes a plus sign.
    std::lock_guard lock(mu);
    EXPECT_EQ(method_seen, "POST");
    EXPECT_EQ(form_seen, "fsidlist=%5B1%2C2%5D&path=%2Fto+dir");
    EXPECT_EQ(referer_seen, "http://ref/s/1x");
  }
  serving.Stop();

  // With the server stopped, the same request cannot connect. This is the one outcome no reply
  // body can produce.
  ShareTransferReply down = GenerateRequestQuery(*pcs, "POST", meta);
  EXPECT_EQ(down.result["ErrNo"], "1");
  EXPECT_EQ(down.result["ErrMsg"], "网络错误");
}

}  // namespace
}  // namespace velmora::baidu
