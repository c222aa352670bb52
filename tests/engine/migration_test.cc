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

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "baidu/config.h"
#include "baidu/forum.h"
#include "net/requester.h"
#include "engine/command.h"
#include "engine/task_query.h"
#include "engine/proof.h"
#include "engine/task_states.h"
#include "download/file_check.h"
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
  uint64_t key = 0;      // content key of its bytes
  std::string content;   // its name on the content service (faults name it)
};

class MigrationTest : public testing::EngineStoreTest {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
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
    t.list_retry_pause = std::chrono::milliseconds(20);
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
    BaiduFile f{path, size, sim::ContentKeyOf(path, 7), ""};
    httplib::Client content(sim_.Url("baidu_content"));
    // The content name goes into download links as it is: a plain one.
    const std::string name = "migration-" + std::to_string(++files_added_);
    f.content = name;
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
  TaskStorage Task(const std::vector<std::string>& paths, const std::string& dst, const std::string& save_to = "") {
    TaskStorage t = NewTask(paths, dst);
    t.hv_uid = hv_uid_;
    t.bd_uid = std::to_string(alice_.uid);
    t.save_to = save_to;
    t.SetTaskMd5();
    EXPECT_TRUE(TaskStore(db()).SaveTask(t));
    return t;
  }
  TaskStorage Stored(int64_t id) { return *TaskStore(db()).GetTaskById(id); }

  void Post(const std::string& service, const std::string& path, const json& body) {
    httplib::Client c(service == "drive" ? settings_.hovana_drive_url : sim_.Url(service));
    auto r = c.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path << " " << (r ? r->body : "no answer");
  }
  // Every answer for the content file is `status` (after `skip` answers let through).
  void FailContent(const BaiduFile& f, int status, int skip = 0) {
    Post("baidu_content", "/__sim/content/faults",
         {{"faults", json::array({{{"kind", "status"}, {"status", status}, {"count", -1}, {"skip", skip},
                                   {"file", f.content}}})}});
  }
  void FailListing(const std::string& folder, int count) {
    Post("baidu_pcs", "/__sim/baidu/pcs/list_fault", {{"path", folder}, {"count", count}, {"status", 500}});
  }
  std::vector<TansferLogStorage> Records(int64_t task_id, std::vector<int64_t> statuses = {}) {
    auto page = TansferLogStore(db()).ListTLog(std::to_string(alice_.uid), hv_uid_, task_id, statuses, 0, 1000);
    EXPECT_TRUE(page);
    return page ? page->list : std::vector<TansferLogStorage>{};
  }
  // Waits for the task's verdict: a status other than waiting or running, with nothing active.
  TaskStorage Verdict(const TaskStorage& task) {
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto s = Stored(task.id);
          return (s.status == kTaskFinished || s.status == kTaskFailed) && !cmd_->registry.IsActiveTask(task);
        },
        std::chrono::seconds(90)))
        << Stored(task.id).message;
    return Stored(task.id);
  }
  // The drive entries below `dst` are exactly the files given, each with its bytes.
  void ExpectDriveHolds(const std::string& dst, const std::vector<BaiduFile>& files) {
    auto drive = DrivePaths(dst);
    size_t drive_files = 0;
    for (const auto& [path, e] : drive) drive_files += e.value("kind", "") == "drive#file" ? 1 : 0;
    EXPECT_EQ(drive_files, files.size());
    for (const auto& f : files) {
      auto it = drive.find(f.path);
      ASSERT_NE(it, drive.end()) << f.path;
      EXPECT_EQ(it->second.value("size", ""), std::to_string(f.size)) << f.path;
      EXPECT_EQ(it->second.value("hash", ""), GcidOf(f)) << f.path;
      EXPECT_EQ(it->second.value("phase", ""), "PHASE_TYPE_COMPLETE") << f.path;
    }
  }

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

// A content server that refuses every range (its length probe aside) leaves a pre-sized target
// with its state file. Neither the task nor the sweep may take that copy for the file: the drive
// never gets bytes that are not the file's, and once the server recovers, the sweep downloads the
// rest into the task's own save folder and the task completes.
TEST_F(MigrationTest, AnUnfinishedDownloadIsNeverUploaded) {
  const BaiduFile good = AddFile("/拒绝/good.bin", 3000);
  const BaiduFile refused = AddFile("/拒绝/refused.bin", 300000);
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());
  FailContent(refused, 403, /*skip=*/1);
  const fs::path save_to = dir_.path() / "own save";
  TaskStorage task = Task({"/拒绝"}, dst, save_to.string());
  cmd_->taskWorker->PushTask(task);
  TaskStorage judged = Verdict(task);
  EXPECT_EQ(judged.status, kTaskFailed);
  EXPECT_EQ(judged.message, "任务失败");
  EXPECT_EQ(judged.reason, "1 个文件未能传输");
  const fs::path copy = save_to / "拒绝" / "refused.bin";
  ASSERT_TRUE(fs::exists(download::InstanceStatePathOf(copy.string()))) << "the download left its state beside the copy";
  auto failed = Records(task.id, {kLogDownloadFailed});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].save_to, save_to.string()) << "a failure record names the task's save folder";

  // The sweep (as after a restart) sends the record again: its upload must refuse the copy.
  ASSERT_TRUE(cmd_->sweep->GetUpFiledLog());
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = Records(task.id, {kLogUploadFailed});
    return r.size() == 1 && !cmd_->uploadWorker->InFlight(r[0].id);
  }));
  EXPECT_EQ(Records(task.id, {kLogUploadFailed})[0].reason, "本地文件未下载完成");
  ExpectDriveHolds(dst, {good});

  // The server recovers: the sweep resumes the download where the task keeps its files, a later
  // sweep uploads it.
  Post("baidu_content", "/__sim/content/reset", json::object());
  ASSERT_TRUE(cmd_->sweep->GetUpFiledLog());
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::error_code ec;
    return fs::file_size(copy, ec) == static_cast<uintmax_t>(refused.size) &&
           !fs::exists(download::InstanceStatePathOf(copy.string()), ec);
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(testing::WaitUntil([&] { return !cmd_->registry.IsActiveTask(task); }));
  ASSERT_TRUE(cmd_->sweep->GetUpFiledLog());
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }, std::chrono::seconds(60)))
      << Stored(task.id).message << " " << Stored(task.id).reason;
  EXPECT_EQ(Stored(task.id).message, "传输完成");
  ExpectDriveHolds(dst, {good, refused});
}

// A sub-folder whose listing fails while the task counts is listed again; when it keeps
// failing, the count fails: the task is not counted, nothing is downloaded, it fails with the
// listing's error, and once the folder lists again a re-run moves every file.
TEST_F(MigrationTest, AFolderThatCannotBeListedNeverDropsItsFiles) {
  struct Case {
    const char* name;
    int failures;  // listings of the sub-folder that fail (-1: all)
  };
  for (const Case& c : {Case{"passing", 2}, Case{"lasting", -1}}) {
    SCOPED_TRACE(c.name);
    const std::string root = std::string("/列出/") + c.name;
    std::vector<BaiduFile> files = {AddFile(root + "/top.bin", 100), AddFile(root + "/子/a.bin", 2000),
                                    AddFile(root + "/子/深/b.bin", 3000)};
    const std::string dst = FolderId("迁移 目标");
    ASSERT_FALSE(dst.empty());
    FailListing(root + "/子", c.failures);
    TaskStorage task = Task({root}, dst);
    cmd_->taskWorker->PushTask(task);
    TaskStorage judged = Verdict(task);
    if (c.failures > 0) {
      EXPECT_EQ(judged.status, kTaskFinished) << judged.reason;
      EXPECT_EQ(judged.total_file_count, 3);
    } else {
      EXPECT_EQ(judged.status, kTaskFailed);
      EXPECT_EQ(judged.message, "任务失败");
      EXPECT_NE(judged.reason.find(root + "/子"), std::string::npos) << judged.reason;
      EXPECT_FALSE(judged.counted);
      EXPECT_TRUE(Records(task.id).empty()) << "nothing of an uncounted task is downloaded";
      FailListing(root + "/子", 0);
      cmd_->taskWorker->PushTask(Stored(task.id));
      judged = Verdict(task);
      EXPECT_EQ(judged.status, kTaskFinished) << judged.reason;
    }
    EXPECT_EQ(judged.upload_suc_file_count, 3);
    auto drive = DrivePaths(dst);
    for (const auto& f : files) {
      auto it = drive.find(f.path.substr(std::string("/列出").size()));
      ASSERT_NE(it, drive.end()) << f.path;
      EXPECT_EQ(it->second.value("hash", ""), GcidOf(f)) << f.path;
    }
  }
}

// A task deleted while it waits behind another never runs and never comes back.
TEST_F(MigrationTest, ATaskDeletedWhileQueuedStaysDeleted) {
  const BaiduFile first = AddFile("/先/one.bin", 200000);
  const BaiduFile second = AddFile("/后/two.bin", 1000);
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());
  Post("baidu_content", "/__sim/content/throttle", {{"bytes_per_second", 100000}});
  TaskStorage a = Task({"/先"}, dst);
  TaskStorage b = Task({"/后"}, dst);
  cmd_->taskWorker->PushTask(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(a.id).message == "文件统计完成，开始传输"; }));
  cmd_->taskWorker->PushTask(b);  // returns once queued behind a

  TaskStore tasks(db());
  TansferLogStore logs(db());
  BdFileInfoStore infos(db());
  TaskQueries queries({tasks, logs, infos, *creds_, *config_, *cmd_->taskWorker, cmd_->registry, nullptr});
  ASSERT_EQ(queries.DeleteTask(static_cast<int>(b.id)).ErrMsg, "");
  EXPECT_EQ(Verdict(a).status, kTaskFinished);
  ASSERT_TRUE(testing::WaitUntil([&] { return !cmd_->registry.IsActiveTask(b); }));
  EXPECT_FALSE(TaskStore(db()).GetTaskById(b.id)) << "the deleted task came back";
  EXPECT_TRUE(Records(b.id).empty());
  ExpectDriveHolds(dst, {first});
}

// Every task gets a verdict when its download stage ends, also when no upload ever started.
TEST_F(MigrationTest, ATaskWithoutUploadsStillGetsItsVerdict) {
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());
  const BaiduFile refused = AddFile("/判定/全部失败/only.bin", 5000);
  AddFolder("/判定/空");
  FailContent(refused, 403);
  struct Case {
    std::string path;
    int64_t status;
    std::string reason;  // a part of it
  };
  for (const Case& c : {Case{"/判定/全部失败", kTaskFailed, "1 个文件未能传输"},
                        Case{"/判定/不存在", kTaskFailed, "/判定/不存在"},
                        Case{"/判定/空", kTaskFinished, ""}}) {
    SCOPED_TRACE(c.path);
    TaskStorage task = Task({c.path}, dst);
    cmd_->taskWorker->PushTask(task);
    TaskStorage judged = Verdict(task);
    EXPECT_EQ(judged.status, c.status) << judged.message << " " << judged.reason;
    if (c.status == kTaskFailed) {
      EXPECT_NE(judged.reason.find(c.reason), std::string::npos) << judged.reason;
    } else {
      EXPECT_EQ(judged.total_file_count, 0);
    }
  }
  ExpectDriveHolds(dst, {});
}

// Every file of a task gets its proof of arrival, and each verdict shows and is stored: a file the
// drive spoiled on arrival fails at task end, so the task does not finish; a file whose Baidu MD5
// is not that of its bytes and a plain file arrive with their gcids; and a re-check after the task
// finds a drive copy altered and one removed.
TEST_F(MigrationTest, EachFileGetsItsProofAndEachVerdictIsStored) {
  const std::string dst = FolderId("迁移 目标");
  ASSERT_FALSE(dst.empty());
  const BaiduFile plain = AddFile("/证明/plain.bin", 5000);
  const BaiduFile empty = AddFile("/证明/empty.txt", 0);
  // Listed by Baidu with an MD5 that is not that of its bytes, as some old uploads are.
  const std::string wrong_md5(32, 'f');
  const BaiduFile wrong{"/证明/旧/wrong.bin", 7000, sim::ContentKeyOf("/证明/旧/wrong.bin", 7), "proof-wrong"};
  Post("baidu_content", "/__sim/content/files",
       {{"name", wrong.content}, {"size", wrong.size}, {"key", wrong.key}, {"uid", alice_.uid}, {"baidu_path", wrong.path}});
  Post("baidu_pcs", "/__sim/baidu/pcs/entries",
       {{"uid", alice_.uid}, {"entries", json::array({{{"path", wrong.path}, {"size", wrong.size}, {"md5", wrong_md5}}})}});
  const BaiduFile spoiled = AddFile("/证明/spoiled.bin", 3000);
  Post("drive", "/__sim/hovana/drive/damage", {{"name", "spoiled.bin"}});

  TaskQueries queries({cmd_->taskStore, cmd_->logStore, cmd_->finfoStore, *creds_, *config_, *cmd_->taskWorker,
                       cmd_->registry, nullptr, &cmd_->proofStore, cmd_->proofs.get()});
  auto proofs_of = [&](int64_t task_id) {
    std::map<std::string, FileProofStorage> by_path;
    auto rows = FileProofStore(db()).ListByTask(task_id);
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& p : *rows) by_path[p.path] = p;
    return by_path;
  };

  TaskStorage task = Task({"/证明"}, dst);
  cmd_->taskWorker->PushTask(task);
  TaskStorage judged = Verdict(task);
  EXPECT_EQ(judged.status, kTaskFailed) << "a file the drive reports otherwise has not arrived";
  EXPECT_EQ(judged.reason, "1 个文件与云盘不一致");
  EXPECT_EQ(judged.upload_suc_file_count, 3);
  auto failed = Records(task.id, {kLogUploadFailed});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, spoiled.path);
  EXPECT_TRUE(failed[0].reason.starts_with("云盘核对不一致: ")) << failed[0].reason;

  auto drive = DrivePaths(dst);
  auto proofs = proofs_of(task.id);
  ASSERT_EQ(proofs.size(), 4u);
  for (const BaiduFile* f : {&plain, &empty, &wrong, &spoiled}) {
    SCOPED_TRACE(f->path);
    const FileProofStorage& p = proofs[f->path];
    const json& entry = drive[f->path];
    EXPECT_EQ(p.bd_size, f->size);
    EXPECT_EQ(p.gcid, GcidOf(*f)) << "the gcid of the bytes sent";
    EXPECT_EQ(p.drive_file_id, entry.value("id", ""));
    EXPECT_EQ(p.drive_size, std::to_string(f->size));
    EXPECT_EQ(p.drive_hash, entry.value("hash", ""));
    EXPECT_FALSE(p.checked_at.IsZero());
  }
  EXPECT_EQ(proofs[wrong.path].bd_md5, wrong_md5);
  // The download vouched for the plain file's MD5; two equal downloads against Baidu's wrong MD5
  // leave that file arrived but unproven against Baidu.
  EXPECT_EQ(proofs[plain.path].md5_check, kMd5Matched);
  EXPECT_EQ(proofs[plain.path].verdict, kVerdictChecked);
  EXPECT_EQ(proofs[empty.path].md5_check, kMd5Matched) << "an empty file needs no download to be checked";
  EXPECT_EQ(proofs[empty.path].verdict, kVerdictChecked);
  EXPECT_EQ(proofs[wrong.path].md5_check, kMd5BaiduWrong);
  EXPECT_EQ(proofs[wrong.path].verdict, kVerdictUncheckable);
  EXPECT_EQ(proofs[spoiled.path].verdict, kVerdictMismatch);
  EXPECT_NE(proofs[spoiled.path].drive_hash, proofs[spoiled.path].gcid);

  // A task that finished, its drive copies changed weeks later: the re-check finds both, keeps
  // what it found, and leaves the task's verdict as it was.
  const BaiduFile kept = AddFile("/后来/kept.bin", 4000);
  const BaiduFile altered = AddFile("/后来/altered.bin", 4100);
  const BaiduFile removed = AddFile("/后来/removed.bin", 4200);
  TaskStorage later = Task({"/后来"}, dst);
  cmd_->taskWorker->PushTask(later);
  ASSERT_EQ(Verdict(later).status, kTaskFinished) << Stored(later.id).reason;
  EXPECT_EQ(Stored(later.id).message, "传输完成");
  drive = DrivePaths(dst);
  Post("drive", "/__sim/hovana/drive/alter", {{"id", drive["/后来/altered.bin"]["id"]}, {"hash", std::string(40, 'E')}});
  Post("drive", "/__sim/hovana/drive/alter", {{"id", drive["/后来/removed.bin"]["id"]}, {"remove", true}});

  // Read and written two at a time, so that a task larger than one piece is compared whole.
  ProofKeeper in_pieces({.proofs = cmd_->proofStore, .creds = *creds_, .drive = *drive_, .proofs_at_once = 2});
  TaskQueries rechecks({cmd_->taskStore, cmd_->logStore, cmd_->finfoStore, *creds_, *config_, *cmd_->taskWorker,
                        cmd_->registry, nullptr, &cmd_->proofStore, &in_pieces});
  ApiResp again = rechecks.RecheckTask(later.id);
  ASSERT_EQ(again.ErrMsg, "");
  EXPECT_EQ(again.Data.dump(), R"({"files":3,"checked":1,"uncheckable":0,"mismatch":2,"pending":0})");
  proofs = proofs_of(later.id);
  EXPECT_EQ(proofs[kept.path].verdict, kVerdictChecked);
  EXPECT_EQ(proofs[altered.path].verdict, kVerdictMismatch);
  EXPECT_EQ(proofs[altered.path].drive_hash, std::string(40, 'E'));
  EXPECT_EQ(proofs[removed.path].verdict, kVerdictMismatch);
  EXPECT_EQ(proofs[removed.path].drive_size, "");
  EXPECT_EQ(Stored(later.id).status, kTaskFinished);

  // The page's views of it: the counts in the finished list, the groups, the CSV.
  ApiResp done = queries.ListTask(2, 0, 10);
  ASSERT_EQ(done.ErrMsg, "");
  ASSERT_EQ(done.Data["list"].size(), 1u);
  EXPECT_EQ(done.Data["list"][0]["proof"]["mismatch"], 2);
  ApiResp mismatched = queries.ListProofs(later.id, 3, 0, 10);
  ASSERT_EQ(mismatched.ErrMsg, "");
  ASSERT_EQ(mismatched.Data["list"].size(), 2u);
  EXPECT_EQ(mismatched.Data["list"][0]["path"], altered.path);
  EXPECT_EQ(mismatched.Data["list"][1]["path"], removed.path);
  ApiResp csv = queries.ExportProof(later.id);
  ASSERT_EQ(csv.ErrMsg, "");
  EXPECT_EQ(csv.Data["name"], fmt::format("velmora-proof-{}.csv", later.id));
  const std::string text = csv.Data["csv"];
  EXPECT_NE(text.find(fmt::format("\"{}\",\"4100\"", altered.path)), std::string::npos) << text;
  EXPECT_NE(text.find("\"mismatch\"\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::engine
