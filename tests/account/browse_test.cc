/*
 * Drives folder changes, path listings and drive listings against a simulated server, checking
 * both the returned ApiResp and the state left behind. The folder tests sign in first and then
 * move the active user's Workdir, the base for the next relative target, so the order of their
 * steps matters. A second configuration object, loaded from the same file, shows whether a move
 * was saved. The drive test stores an active credential instead and follows page tokens until none
 * comes back.
 */
#include "account/browse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "hovana/startup.h"
#include "sim/baidu_pcs_files.h"

namespace velmora::account {
namespace {

using nlohmann::json;

class BrowseTest : public testing::AccountFixture {
 protected:
  // Returns void because ASSERT_TRUE needs it; a failure ends this helper only, and the calling
  // test runs on.
  void BdSignIn() { ASSERT_TRUE(config_->SetupUserByBDUSS(Alice().bduss, "", "", "")); }

  std::vector<std::string> Names(const ApiResp& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Data) out.push_back(e["Filename"].get<std::string>());
    return out;
  }

  // The working folder as a fresh load of the configuration file sees it.
  std::string SavedWorkdir() {
    // Reads its users from the file, so a Workdir changed only in config_'s memory would show as a
    // mismatch.
    baidu::PCSConfig reloaded(config_dir() / baidu::kConfigFileName, requester_, settings_, forum_);
    EXPECT_TRUE(reloaded.Init());
    return reloaded.ActiveUser().Workdir;
  }
};

TEST_F(BrowseTest, ChangingIntoFoldersMovesTheWorkingFolderAndLists) {
  BdSignIn();
  struct Step {
    std::string target;
    std::string workdir;                 // afterwards
    std::vector<std::string> some_names;  // expected among the listing
  };
  // Each target is resolved against the folder the row above left, so the rows cannot be
  // reordered: "../other" from /browse/a gives /browse/other. In the last row w* matches one
  // folder, and the match, not the pattern, becomes the Workdir.
  std::vector<Step> steps = {
      {"/", "/", {"browse", "资料", "top.zip"}},
      {"browse", "/browse", {"a", "[draft]", "star*name", "file.txt"}},
      {"a/", "/browse/a", {"sub", "one.txt"}},
      {"../other", "/browse/other", {"o.txt"}},
      {"/browse/空 格 目录/", "/browse/空 格 目录", {"文件 1.txt"}},
      {"..", "/browse", {"a"}},
      // Names holding pattern characters open as themselves.
      {"star*name", "/browse/star*name", {"s1.txt"}},
      {"../[draft]", "/browse/[draft]", {"x.txt"}},
      {"/browse/w*", "/browse/wide", {"sub01", "sub12"}},
  };
  for (const auto& s : steps) {
    ApiResp r = BdChangeDirectory(*config_, s.target, true);
    ASSERT_EQ(r.ErrMsg, "") << s.target;
    ASSERT_TRUE(r.Data.is_array()) << s.target;
    auto names = Names(r);
    for (const auto& n : s.some_names)
      EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << s.target << ": " << n;
    EXPECT_EQ(config_->ActiveUser().Workdir, s.workdir) << s.target;
    EXPECT_EQ(SavedWorkdir(), s.workdir) << s.target;
  }
  // The records carry the keys the page reads.
  ApiResp root = BdChangeDirectory(*config_, "/", true);
  const json& first = root.Data.at(0);
  for (const char* key : {"FsID", "Path", "Filename", "Isdir", "Size", "MD5", "Children", "Parent"})
    EXPECT_TRUE(first.contains(key)) << key;
  // The listing asks for the folder ordered by time.
  auto requests = sim::PcsFilesOf(sim_).Requests();
  // back() on an empty list is undefined, so this check must be fatal.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().query.at("by"), "time");
  EXPECT_EQ(requests.back().query.at("order"), "asc");
}

TEST_F(BrowseTest, FailuresLeaveTheWorkingFolder) {
  BdSignIn();
  // Starting below the root means a wrong reset to "/" would be noticed too.
  ASSERT_EQ(BdChangeDirectory(*config_, "/browse", false).ErrMsg, "");
  struct Case {
    std::string target;
    std::string message;
  };
  std::vector<Case> cases = {
      {"file.txt", "错误: /browse/file.txt 不是一个目录 (文件夹)\n"},
      {"s*", "多条通配符匹配结果"},
      {"zz*", "未匹配到路径, 请检测通配符"},
      {"nope", "获取文件/目录的元信息: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在"},
      {"nope/*", "获取目录下的文件列表: 遇到错误, 远端服务器返回错误, 代码: 31066, 消息: 文件或目录不存在"},
  };
  for (const auto& c : cases) {
    ApiResp r = BdChangeDirectory(*config_, c.target, true);
    EXPECT_EQ(r.ErrMsg, c.message) << c.target;
    EXPECT_TRUE(r.Data.is_null());
    // The folder stays put, so every row resolves from /browse and the rows do not depend on each
    // other.
    EXPECT_EQ(config_->ActiveUser().Workdir, "/browse");
  }
}

TEST_F(BrowseTest, WithoutTheListFlagTheFolderStillChanges) {
  BdSignIn();
  ApiResp r = BdChangeDirectory(*config_, "/browse/wide/sub03", false);
  EXPECT_EQ(r.ErrMsg, "");
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_EQ(SavedWorkdir(), "/browse/wide/sub03");
  // The relative "inner" starts from the folder just set, and the entry still comes back with its
  // full path.
  auto ls = RunLs(*config_, "inner");
  ASSERT_TRUE(ls) << ls.error()->Error();
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0]->Path, "/browse/wide/sub03/inner/deep.txt");
  // A pattern without a match is an error, not an empty list.
  EXPECT_FALSE(RunLs(*config_, "missing*"));
}

TEST_F(BrowseTest, HvFileListPagesThroughTheActiveSignIn) {
  auto account = hovana::NewAccountClient(settings_, requester_, *storage_, "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(account) << account.error();
  hovana::DriveClient drive(settings_.hovana_drive_url, **account);

  ApiResp none = HvFileList(*storage_, drive, {});
  EXPECT_EQ(none.ErrMsg, "没有登录用户");

  auto hv = sim::HovanaAccountOf(sim_, "hovana_account");
  auto cred = (*account)->Login(hv->DefaultUser().first, hv->DefaultUser().second);
  ASSERT_TRUE(cred) << cred.error().Text();
  cred->actived = true;
  cred->device_id = "00112233445566778899aabbccddeeff";
  // HvFileList finds the sign-in through storage_, so the login result is marked active, given a
  // device id and stored here.
  storage_->SetCredentails({cred->project_id, cred->client_id, cred->user_id}, *cred);

  // An empty ParentID lists the root, where the id of "many" is looked up.
  ApiResp root = HvFileList(*storage_, drive, {.ParentID = "", .PageToken = "", .Filter = "", .Limit = 100});
  ASSERT_EQ(root.ErrMsg, "");
  std::string many;
  for (const auto& f : root.Data["files"])
    if (f["name"] == "many") many = f["id"];
  ASSERT_FALSE(many.empty());
  EXPECT_FALSE(root.Data.contains("next_page_token"));

  std::vector<size_t> sizes;
  std::string token;
  // The bound stops a server that never runs out of tokens. With a limit of 10, 25 entries take
  // three requests, and the third answer has no token, which value() turns into "" to end the
  // loop.
  for (int guard = 0; guard < 5; ++guard) {
    ApiResp page = HvFileList(*storage_, drive, {.ParentID = many, .PageToken = token, .Filter = "", .Limit = 10});
    ASSERT_EQ(page.ErrMsg, "");
    sizes.push_back(page.Data["files"].size());
    token = page.Data.value("next_page_token", "");
    if (token.empty()) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));

  ApiResp bad = HvFileList(*storage_, drive, {.ParentID = many, .PageToken = "forged", .Filter = "", .Limit = 10});
  EXPECT_NE(bad.ErrMsg.find("invalid_argument"), std::string::npos) << bad.ErrMsg;
  EXPECT_TRUE(bad.Data.is_null());
}

}  // namespace
}  // namespace velmora::account
