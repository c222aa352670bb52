#include "hovana/drive_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"

namespace velmora::hovana {
namespace {

using nlohmann::json;
using testing::HovanaSimTest;

using testing::kDevice;
using testing::kPassword;
using testing::kUser;

class DriveTest : public HovanaSimTest {
 protected:
  void SetUp() override {
    HovanaSimTest::SetUp();
    Control("POST", "/__sim/hovana/drive/reset", json::object(), DriveUrl());
    auto c = Client::NewClient(requester_, settings().hovana_project_id, settings().hovana_client_id,
                               settings().hovana_client_secret, AccountUrl(),
                               {SetCaptchaSalts(settings().hovana_captcha_salts), SetWebURL(settings().hovana_web_url),
                                SetDeviceID(kDevice)});
    ASSERT_TRUE(c);
    account_ = std::move(*c);
    auto cred = account_->Login(kUser, kPassword);
    ASSERT_TRUE(cred) << cred.error().Text();
    cred_ = *cred;
    cred_.device_id = kDevice;
    drive_ = std::make_unique<DriveClient>(DriveUrl() + "/", *account_);
  }
  static std::string DriveUrl() { return settings().hovana_drive_url; }
  json DriveControl(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Control(method, "/__sim/hovana/drive/" + path, body, DriveUrl());
  }
  json Requests() { return DriveControl("GET", "requests"); }
  void ExpectNoDriveWireErrors() { EXPECT_EQ(DriveControl("GET", "stats")["wire_errors"], json::array()); }
  std::vector<std::string> Names(const GetFileListResponse& page) {
    std::vector<std::string> out;
    for (const auto& f : page.Files) out.push_back(f.Name);
    return out;
  }
  std::string IdOf(const std::string& name, const std::string& parent = "") {
    auto page = drive_->GetFileList({.ParentID = parent, .Limit = 100}, cred_);
    EXPECT_TRUE(page);
    for (const auto& f : page->Files)
      if (f.Name == name) return f.ID;
    return "";
  }

  std::unique_ptr<Client> account_;
  Credentials cred_;
  std::unique_ptr<DriveClient> drive_;
};

TEST_F(DriveTest, ListingSendsTheQueryAndHeadersAndHidesUnfinishedEntries) {
  EXPECT_EQ(drive_->Host(), DriveUrl());
  auto root = drive_->GetFileList({}, cred_);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"我的资源", "迁移 目标", "readme.txt", "many"}));
  EXPECT_EQ(root->Files[0].Kind, kKindFolder);
  EXPECT_EQ(root->Files[2].Size, "120");
  EXPECT_EQ(root->Files[2].Audit.Status, "STATUS_OK");
  EXPECT_TRUE(root->PageToken.empty());

  json seen = Requests().back();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/drive/v1/files");
  EXPECT_EQ(seen["query"],
            "filters=%7B%22phase%22%3A%7B%22eq%22%3A%22PHASE_TYPE_COMPLETE%22%7D%2C%22trashed%22%3A%7B%22eq%22%3Afalse%7D%7D"
            "&limit=0&page_token=&parent_id=&with_audit=true");
  EXPECT_EQ(seen["headers"]["x-device-id"], kDevice);
  EXPECT_EQ(seen["headers"]["user-agent"], kUserAgent);
  EXPECT_EQ(seen["headers"]["authorization_valid"], true);
  EXPECT_FALSE(seen["headers"].contains("x-client-id"));

  // A filter of the caller's goes out unchanged: now the trashed file shows.
  auto trashed = drive_->GetFileList({.Filter = R"({"trashed":{"eq":true}})", .Limit = 5}, cred_);
  ASSERT_TRUE(trashed) << trashed.error().Text();
  EXPECT_EQ(Names(*trashed), (std::vector<std::string>{"old.bin"}));
  EXPECT_EQ(Requests().back()["query"],
            "filters=%7B%22trashed%22%3A%7B%22eq%22%3Atrue%7D%7D&limit=5&page_token=&parent_id=&with_audit=true");
  ExpectNoDriveWireErrors();
}

TEST_F(DriveTest, PagingFollowsNextPageToken) {
  std::string many = IdOf("many");
  ASSERT_FALSE(many.empty());
  std::vector<std::string> all;
  std::vector<size_t> sizes;
  GetFileListRequest req{.ParentID = many, .Limit = 10};
  for (int guard = 0; guard < 10; ++guard) {
    auto page = drive_->GetFileList(req, cred_);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->Files.size());
    for (const auto& n : Names(*page)) all.push_back(n);
    if (page->PageToken.empty()) break;
    req.PageToken = page->PageToken;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front(), "item-01.txt");
  EXPECT_EQ(all.back(), "item-25.txt");

  auto bad = drive_->GetFileList({.ParentID = many, .PageToken = "forged"}, cred_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsKind("invalid_argument"));
  EXPECT_NE(bad.error().Text().find("invalid page_token"), std::string::npos);
}

TEST_F(DriveTest, FoldersDuplicatesAndFiles) {
  UploadFileRequest folder{.Name = "新 目录", .ParentID = "", .Kind = kKindFolder, .IgnoreDuplicatedName = true};
  auto made = drive_->UploadFile(folder, cred_);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_FALSE(made->File.ID.empty());
  EXPECT_EQ(made->File.Kind, kKindFolder);
  EXPECT_EQ(Requests().back()["headers"]["x-client-id"], settings().hovana_client_id);

  auto again = drive_->UploadFile(folder, cred_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->File.ID, made->File.ID);  // the existing folder comes back

  folder.IgnoreDuplicatedName = false;
  auto duplicate = drive_->UploadFile(folder, cred_);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().Text().find("file_duplicated_name"), std::string::npos);

  std::string known_hash(40, 'E');
  DriveControl("POST", "known", {{"hash", known_hash}});
  UploadFileRequest instant{.Name = "known.bin", .ParentID = made->File.ID, .Hash = known_hash, .Kind = kKindFile,
                            .Size = "77", .UploadType = kUploadTypeResumable, .Params = {{"md5", "m1"}}};
  auto done = drive_->UploadFile(instant, cred_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->File.Phase, kPhaseComplete);
  EXPECT_EQ(done->File.ParentID, made->File.ID);

  UploadFileRequest fresh = instant;
  fresh.Name = "fresh.bin";
  fresh.Hash = std::string(40, 'F');
  auto pending = drive_->UploadFile(fresh, cred_);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_NE(pending->File.Phase, kPhaseComplete);
  EXPECT_FALSE(pending->Resumable.Params.Bucket.empty());
  EXPECT_FALSE(pending->Resumable.Params.Key.empty());
  EXPECT_EQ(pending->File.Params.at("task_id"), pending->Task.Id);

  auto listed = drive_->GetFileList({.ParentID = made->File.ID}, cred_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"known.bin"}));  // the unfinished one is hidden
  ExpectNoDriveWireErrors();
}

TEST_F(DriveTest, DeletingFilesAndTasks) {
  EXPECT_EQ(drive_->DeleteFile(nullptr, cred_).error().Text(), "invalid request");
  std::string readme = IdOf("readme.txt");
  DeleteFileRequest del{readme};
  ASSERT_TRUE(drive_->DeleteFile(&del, cred_));
  EXPECT_EQ(IdOf("readme.txt"), "");

  // An identifier stays one path segment: nothing else of the drive can be named through it.
  std::string many = IdOf("many");
  DeleteFileRequest odd{"x?y z/../" + many};
  auto refused = drive_->DeleteFile(&odd, cred_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsKind("file_not_found"));
  EXPECT_EQ(Requests().back()["target"], "/drive/v1/files/x%3Fy%20z%2F..%2F" + many);
  EXPECT_EQ(IdOf("many"), many);

  UploadFileRequest a{.Name = "a.bin", .ParentID = "", .Hash = std::string(40, '1'), .Kind = kKindFile, .Size = "1"};
  UploadFileRequest b = a;
  b.Name = "b.bin";
  b.Hash = std::string(40, '2');
  auto ta = drive_->UploadFile(a, cred_);
  auto tb = drive_->UploadFile(b, cred_);
  ASSERT_TRUE(ta && tb);
  ASSERT_TRUE(drive_->DeleteDriveTasks({.TaskIDs = {tb->Task.Id, ta->Task.Id}}, cred_));
  json seen = Requests().back();
  EXPECT_EQ(seen["method"], "DELETE");
  EXPECT_EQ(seen["target"], "/drive/v1/tasks?task_ids=" + tb->Task.Id + "&task_ids=" + ta->Task.Id);
  EXPECT_EQ(DriveControl("GET", "stats")["deleted_task_ids"], json::array({json::array({tb->Task.Id, ta->Task.Id})}));
  json tree = DriveControl("GET", "tree?user_id=" + cred_.user_id);
  for (const auto& t : tree["tasks"]) {
    EXPECT_NE(t["id"], ta->Task.Id);
    EXPECT_NE(t["id"], tb->Task.Id);
  }
  ExpectNoDriveWireErrors();
}

// The control API changes and removes files after a task; what the drive then answers (listing,
// lookup by id, instant uploads by content hash) follows, whichever way it finds the entry.
TEST_F(DriveTest, AlteredAndRemovedFilesAreAnsweredAsTheyNowAre) {
  UploadFileRequest folder{.Name = "改过", .ParentID = "", .Kind = kKindFolder, .IgnoreDuplicatedName = true};
  auto made = drive_->UploadFile(folder, cred_);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string dir = made->File.ID, was(40, '7'), now(40, '8');  // no seeded file has these
  auto add = [&](const std::string& name, const std::string& hash) {
    return DriveControl("POST", "files", {{"user_id", cred_.user_id}, {"parent_id", dir}, {"name", name}, {"size", "5"},
                                          {"hash", hash}})["id"].get<std::string>();
  };
  const std::string first = add("first.bin", was);
  add("second.bin", std::string(40, '9'));
  EXPECT_EQ(DriveControl("POST", "alter", {{"id", first}, {"hash", now}}), (json{{"ok", true}}));

  auto listed = drive_->GetFileList({.ParentID = dir}, cred_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(Names(*listed), (std::vector<std::string>{"first.bin", "second.bin"}));
  EXPECT_EQ(listed->Files[0].Hash, now);
  // Content the drive holds is the altered hash now, not the one the file came with.
  auto upload = [&](const std::string& name, const std::string& hash) {
    UploadFileRequest r{.Name = name, .ParentID = dir, .Hash = hash, .Kind = kKindFile, .Size = "5",
                        .UploadType = kUploadTypeResumable};
    auto done = drive_->UploadFile(r, cred_);
    EXPECT_TRUE(done) << done.error().Text();
    return done ? done->File.Phase : "";
  };
  EXPECT_EQ(upload("same as now.bin", now), kPhaseComplete);
  EXPECT_NE(upload("same as before.bin", was), kPhaseComplete);

  EXPECT_EQ(DriveControl("POST", "alter", {{"id", first}, {"remove", true}}), (json{{"ok", true}}));
  listed = drive_->GetFileList({.ParentID = dir}, cred_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"second.bin", "same as now.bin"}));
  DeleteFileRequest gone{first};
  auto refused = drive_->DeleteFile(&gone, cred_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsKind("file_not_found"));
  EXPECT_EQ(DriveControl("POST", "alter", {{"id", first}, {"remove", true}})["error"], "no file " + first);
  // The entries behind the removed one are still found by their ids.
  DeleteFileRequest second{IdOf("second.bin", dir)};
  ASSERT_TRUE(drive_->DeleteFile(&second, cred_));
  listed = drive_->GetFileList({.ParentID = dir}, cred_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"same as now.bin"}));
  ExpectNoDriveWireErrors();
}

TEST_F(DriveTest, CaptchaDemandIsAnsweredAndTheTokenKept) {
  DriveControl("POST", "config", {{"captcha_demands", 1}});
  auto page = drive_->GetFileList({}, cred_);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_FALSE(cred_.captcha_token.empty());
  json retry = Requests().back();
  EXPECT_EQ(retry["headers"]["x-captcha-token"], cred_.captcha_token);
  EXPECT_NE(retry["query"].get<std::string>().find("&captcha_token=" + cred_.captcha_token), std::string::npos);
  // Later calls carry the kept token in their header.
  ASSERT_TRUE(drive_->GetFileList({}, cred_));
  EXPECT_EQ(Requests().back()["headers"]["x-captcha-token"], cred_.captcha_token);
  ExpectNoDriveWireErrors();
  ExpectNoWireErrors();
}

TEST_F(DriveTest, UnauthenticatedSignsInAgainOnlyWithAUserAccount) {
  int signins = Stats()["signins"];
  DriveControl("POST", "config", {{"unauthenticated_demands", 1}});
  auto plain = drive_->GetFileList({}, cred_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().IsKind(kErrUnauthenticated));
  EXPECT_EQ(Stats()["signins"], signins);

  DriveClient with_account(DriveUrl(), *account_, UserAccount{cred_.user_id, kUser, kPassword});
  DriveControl("POST", "config", {{"unauthenticated_demands", 1}});
  auto again = with_account.GetFileList({}, cred_);
  ASSERT_FALSE(again);  // the caller still sees the refusal
  EXPECT_TRUE(again.error().IsKind(kErrUnauthenticated));
  EXPECT_EQ(Stats()["signins"], signins + 1);

  DriveClient wrong(DriveUrl(), *account_, UserAccount{cred_.user_id, kUser, "not-the-password"});
  DriveControl("POST", "config", {{"unauthenticated_demands", 1}});
  auto failed = wrong.GetFileList({}, cred_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().IsKind(kErrUnauthenticated));  // the sign-in's own failure
}

}  // namespace
}  // namespace velmora::hovana
