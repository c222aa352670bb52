// The whole engine in-process against velmora-sim: tasks stored in a real database migrate from
// the simulated Baidu netdisk into the simulated Hovana drive through downloads, the upload
// worker, the monitor and the sweep.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "baidu/config.h"
#include "baidu/forum.h"
#include "net/requester.h"
#include "engine/command.h"
#include "engine/task_states.h"
#include "engine_fixture.h"
#include "hovana/gcid.h"
#include "hovana/startup.h"
#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHvUser = "hovana-user@example.com";
constexpr const char* kHvPassword = "hovana-pass-1";
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

struct BaiduFile {
  std::string path;
  int64_t size = 0;
  uint64_t key = 0;  // content key of its bytes
};

class MigrationTest : public testing::EngineStoreTest {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    requester_ = std::make_unique<net::Requester>(caches_);
    forum_ = std::make_unique<baidu::ForumClient>(requester_->DefaultClient(), settings_);
    config_ = std::make_unique<baidu::PCSConfig>(dir_.path() / "cfg" / "pcs_config.json", *requester_, settings_,
                                                 *forum_);
    ASSERT_TRUE(config_->Init());
    config_->Update([&](baidu::PCSConfigData& d) { d.SaveDir = (dir_.path() / "save").string(); });
    alice_ = sim::BaiduWorldOf(sim_).Users().at(0);
    auto user = config_->SetupUserByBDUSS(alice_.bduss, "", "", "");
    ASSERT_TRUE(user) << user.error().message;
    ASSERT_TRUE(config_->Save());

    auto account = hovana::NewAccountClient(settings_, *requester_, *creds_, kDevice);
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    auto cred = account_->Login(kHvUser, kHvPassword);
    ASSERT_TRUE(cred) << cred.error().Text();
    cred->actived = true;
    cred->device_id = kDevice;
    creds_->SetCredentails(CredentialKey{cred->project_id, cred->client_id, cred->user_id}, *cred);
    hv_uid_ = cred->user_id;
    drive_ = std::make_unique<hovana::DriveClient>(settings_.hovana_drive_url + "/", *account_);

    EngineTimings t;
    t.tasks.poll = std::chrono::milliseconds(20);
    t.uploads.poll = std::chrono::milliseconds(20);
    t.uploads.decide_after = std::chrono::milliseconds(300);
    // The sweep runs when a test calls it.
    t.uploads.tick = std::chrono::hours(1);
    t.uploads.first_sweep = std::chrono::hours(1);
    auto cmd = Init({.db = db(),
                     .storage = *creds_,
                     .requester = *requester_,
                     .settings = settings_,
                     .config = *config_,
                     .drive = *drive_,
                     .file_log = nullptr,
                     .timings = t},
                    false);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    cmd_ = std::move(*cmd);
  }
  void TearDown() override {
    if (cmd_) cmd_->Stop();
    cmd_.reset();
  }

  // A file of Alice's netdisk whose listed MD5 is that of the bytes the content service serves.
  BaiduFile AddFile(const std::string& path, int64_t size) {
    BaiduFile f{path, size, sim::ContentKeyOf(path, 7)};
    httplib::Client content(sim_.Url("baidu_content"));
    // The content name goes into download links as it is: a plain one.
    const std::string name = "migration-" + std::to_string(++files_added_);
    json body = {{"name", name}, {"size", size}, {"key", f.key}, {"uid", alice_.uid}, {"baidu_path", path}};
    auto r = content.Post("/__sim/content/files", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path;
    sim::BaiduSimEntry e;
    e.path = path;
    e.size = size;
    e.md5 = json::parse(r->body)["md5"];
    EXPECT_TRUE(sim::BaiduWorldOf(sim_).AddEntry(alice_.uid, e)) << path;
    return f;
  }
  void AddFolder(const std::string& path) {
    sim::BaiduSimEntry e;
    e.path = path;
    e.isdir = true;
    EXPECT_TRUE(sim::BaiduWorldOf(sim_).AddEntry(alice_.uid, e)) << path;
  }
  // The gcid of a file's bytes, computed from a copy written here.
  std::string GcidOf(const BaiduFile& f) {
    fs::path copy = dir_.path() / "expected";
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      std::string buf(65536, '\0');
      for (int64_t at = 0; at < f.size; at += static_cast<int64_t>(buf.size())) {
        size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), f.size - at));
        sim::FillContent(f.key, at, buf.data(), n);
        out.write(buf.data(), static_cast<std::streamsize>(n));
      }
    }
    auto g = hovana::CalcFileGcid(copy);
    EXPECT_TRUE(g);
    return g ? g->gcid : "";
  }

  json DriveTree() {
    httplib::Client drive(settings_.hovana_drive_url);
    auto r = drive.Get("/__sim/hovana/drive/tree?user_id=" + hv_uid_);
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json();
  }
  // Drive entries by their path below the folder `root_id`, "/"-separated.
  std::map<std::string, json> DrivePaths(const std::string& root_id) {
    json tree = DriveTree();
    json entries = tree.contains("files") ? tree["files"] : tree;
    std::map<std::string, json> by_id;
    for (const auto& e : entries) {
      if (e.contains("id")) by_id[e["id"]] = e;
    }
    std::map<std::string, json> out;
    for (const auto& [id, e] : by_id) {
      std::string path = e.value("name", "");
      std::string parent = e.value("parent_id", "");
      bool under = false;
      for (int depth = 0; depth < 64; ++depth) {
        if (parent == root_id) {
          under = true;
          break;
        }
        auto p = by_id.find(parent);
        if (p == by_id.end()) break;
        path = p->second.value("name", "") + "/" + path;
        parent = p->second.value("parent_id", "");
      }
      if (under) out["/" + path] = e;
    }
    return out;
  }
  std::string FolderId(const std::string& name) {
    // The drive seeds a user's tree on the user's first request.
    auto cred = creds_->GetActivedCred();
    EXPECT_TRUE(cred);
    EXPECT_TRUE(drive_->GetFileList(hovana::GetFileListRequest{}, *cred));
    json tree = DriveTree();
    json entries = tree.contains("files") ? tree["files"] : tree;
    for (const auto& e : entries) {
      if (e.value("name", "") == name && e.value("kind", "") == "drive#folder") return e["id"];
    }
    return "";
  }
  int64_t ContentRequests() {
    httplib::Client content(sim_.Url("baidu_content"));
    auto r = content.Get("/__sim/content/stats");
    if (!r) return -1;
    json s = json::parse(r->body);
    return s.contains("requests") ? static_cast<int64_t>(s["requests"].size()) : s.value("bytes_served", int64_t{-1});
  }
  size_t StagedFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path() / "save", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  TaskStorage Task(const std::vector<std::string>& paths, const std::string& dst) {
    TaskStorage t = NewTask(paths, dst);
    t.hv_uid = hv_uid_;
    t.bd_uid = std::to_string(alice_.uid);
    t.SetTaskMd5();
    EXPECT_TRUE(TaskStore(db()).SaveTask(t));
    return t;
  }
  TaskStorage Stored(int64_t id) { return *TaskStore(db()).GetTaskById(id); }

  sim::Sim sim_{sim::SimOptions{.port_base = 0, .seed = 7, .headed = false}};
  Settings settings_;
  net::CacheOpMap caches_;
  std::unique_ptr<net::Requester> requester_;
  std::unique_ptr<baidu::ForumClient> forum_;
  std::unique_ptr<baidu::PCSConfig> config_;
  std::unique_ptr<hovana::Client> account_;
  std::unique_ptr<hovana::DriveClient> drive_;
  std::unique_ptr<Command> cmd_;
  sim::BaiduSimUser alice_;
  std::string hv_uid_;
  int files_added_ = 0;
};

TEST_F(MigrationTest, AnAwkwardTreeMigratesAndARerunDownloadsNothing) {
  std::vector<BaiduFile> files = {
      AddFile("/迁移/a b.txt", 1234),
      AddFile("/迁移/[模式]*?/c&d?.bin", 300001),
      AddFile("/迁移/子 目录/空 文件.txt", 0),
      AddFile("/迁移/子 目录/深 层/另一个 空.txt", 0),
      AddFile("/迁移/子 目录/深 层/中文 名字.dat", 70000),
      AddFile("/迁移/..hidden", 7),
  };
  AddFolder("/迁移/empty folder");
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());

  TaskStorage task = Task({"/迁移"}, dst);
  cmd_->taskWorker->PushTask(task);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }, std::chrono::seconds(120)))
      << Stored(task.id).message;
  TaskStorage done = Stored(task.id);
  EXPECT_EQ(done.message, "传输完成");
  EXPECT_EQ(done.total_file_count, static_cast<int64_t>(files.size()));
  EXPECT_EQ(done.upload_suc_file_count, static_cast<int64_t>(files.size()));

  // Every drive file matches its Baidu file; folders exist only for files.
  auto drive = DrivePaths(dst);
  for (const auto& f : files) {
    auto it = drive.find(f.path);
    ASSERT_NE(it, drive.end()) << f.path;
    EXPECT_EQ(it->second.value("size", ""), std::to_string(f.size)) << f.path;
    EXPECT_EQ(it->second.value("hash", ""), GcidOf(f)) << f.path;
    EXPECT_EQ(it->second.value("phase", ""), "PHASE_TYPE_COMPLETE") << f.path;
  }
  EXPECT_EQ(drive.count("/迁移/empty folder"), 0u);
  EXPECT_EQ(StagedFiles(), 0u) << "every uploaded local copy is deleted";

  // Again: every file is uploaded already, so nothing is downloaded and the task is complete.
  ASSERT_TRUE(testing::WaitUntil([&] { return !cmd_->registry.IsActiveTask(task); }));
  const int64_t served = ContentRequests();
  cmd_->taskWorker->PushTask(Stored(task.id));
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).message == "任务完成"; }, std::chrono::seconds(60)));
  ASSERT_TRUE(testing::WaitUntil([&] { return !cmd_->registry.IsActiveTask(task); }));
  EXPECT_EQ(Stored(task.id).status, kTaskFinished);
  EXPECT_EQ(ContentRequests(), served);
  EXPECT_EQ(StagedFiles(), 0u);
}

TEST_F(MigrationTest, AFailedUploadFailsTheTaskAndTheSweepCompletesIt) {
  std::vector<BaiduFile> files = {AddFile("/重试/one.bin", 5000), AddFile("/重试/two.bin", 6000)};
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());
  {
    // The drive answers the next upload without object-storage credentials.
    httplib::Client drive(settings_.hovana_drive_url);
    auto r = drive.Post("/__sim/hovana/drive/config", json{{"no_resumable_demands", 1}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  TaskStorage task = Task({"/重试"}, dst);
  cmd_->taskWorker->PushTask(task);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFailed; }, std::chrono::seconds(60)))
      << Stored(task.id).message;
  EXPECT_EQ(Stored(task.id).message, "任务失败");
  EXPECT_EQ(Stored(task.id).upload_suc_file_count, 1);
  auto failed = TansferLogStore(db()).ListTLog(std::to_string(alice_.uid), hv_uid_, task.id, {kLogUploadFailed}, 0, 10);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->list.size(), 1u);
  const std::string reason = failed->list[0].reason;
  ASSERT_TRUE(reason.starts_with("fid:") && reason.ends_with(", resumable params invalid")) << reason;
  const std::string left_behind = reason.substr(4, reason.find(',') - 4);

  ASSERT_TRUE(cmd_->sweep->GetUpFiledLog());
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }, std::chrono::seconds(60)))
      << Stored(task.id).message;
  EXPECT_EQ(Stored(task.id).message, "传输完成");
  EXPECT_EQ(Stored(task.id).upload_suc_file_count, 2);
  auto drive = DrivePaths(dst);
  for (const auto& f : files) {
    auto it = drive.find(f.path);
    ASSERT_NE(it, drive.end()) << f.path;
    EXPECT_EQ(it->second.value("hash", ""), GcidOf(f)) << f.path;
    EXPECT_EQ(it->second.value("phase", ""), "PHASE_TYPE_COMPLETE") << f.path;
  }
  // The unfinished drive file the failure left behind is gone.
  for (const auto& [path, e] : drive) EXPECT_NE(e.value("id", ""), left_behind) << path;
  EXPECT_EQ(StagedFiles(), 0u);
}

}  // namespace
}  // namespace velmora::engine
