#include "engine/transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "engine/task_states.h"
#include "engine_fixture.h"
#include "sim/baidu_share.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "util/md5.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;

// The task worker with a download stage that only notes which tasks reached it.
class TransferTest : public testing::EngineStoreTest {
 protected:
  TransferTest() : tasks_(db()), logs_(db()) {}

  void SetUp() override {
    testkit::ClearProxyEnvironment();
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    settings_ = sim_.VelmoraSettings();
    home_.emplace("HOME", dir_.path().c_str());
    config_ = std::make_unique<baidu::PCSConfig>(dir_.path() / baidu::kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
    TaskWorker::Options opt;
    opt.poll = 10ms;
    worker_ = std::make_unique<TaskWorker>(
        TaskWorker::Deps{.tasks = tasks_,
                         .creds = *creds_,
                         .registry = registry_,
                         .download_stage =
                             [this](const TaskStorage& t, const std::vector<std::string>& paths, const Credentials&) {
                               std::lock_guard lock(mu_);
                               staged_.push_back({t.id, paths});
                             },
                         .stop_download = {}},
        opt);
    creator_ = std::make_unique<TaskCreator>(TaskCreator::Deps{tasks_, *creds_, *config_, *worker_, logs_});
  }
  void TearDown() override {
    worker_->Stop();
    creator_->Stop();
    home_.reset();
  }

  void SignInBaidu() {
    alice_ = sim::BaiduWorldOf(sim_).Users().at(0);
    ASSERT_TRUE(config_->SetupUserByBDUSS(alice_.bduss, "", Md5Hex("stoken:" + alice_.bduss), ""));
  }
  ApiResp FileTask(const std::vector<std::string>& paths, const std::string& dst) {
    return creator_->Transfer(events_, paths, kTaskTypeFile, "", dst, "", "");
  }
  std::vector<TaskStorage> AllTasks() {
    auto page = tasks_.ListTaskByStatus(config_->ActiveUser().UID == 0 ? "0" : std::to_string(config_->ActiveUser().UID),
                                        "hvuser", {}, 0, 100);
    EXPECT_TRUE(page);
    return page ? page->list : std::vector<TaskStorage>{};
  }
  // How often the worker ran the task's download stage.
  int Staged(int64_t id) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [task_id, paths] : staged_) n += task_id == id;
    return n;
  }
  std::vector<std::string> StagedPaths(int64_t id) {
    std::lock_guard lock(mu_);
    for (const auto& [task_id, paths] : staged_)
      if (task_id == id) return paths;
    return {};
  }
  int Events() {
    std::lock_guard lock(mu_);
    return static_cast<int>(events_seen_.size());
  }

  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  baidu::ForumClient forum_{requester_.DefaultClient(), settings_};
  std::optional<testkit::ScopedEnv> home_;
  std::unique_ptr<baidu::PCSConfig> config_;
  sim::BaiduSimUser alice_;
  TaskStore tasks_;
  TansferLogStore logs_;
  TaskRegistry registry_;
  std::unique_ptr<TaskWorker> worker_;
  std::unique_ptr<TaskCreator> creator_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::vector<std::string>>> staged_;  // guarded by mu_
  std::vector<std::string> events_seen_;                              // guarded by mu_
  PageEventSink events_ = [this](std::string_view script) {
    std::lock_guard lock(mu_);
    events_seen_.emplace_back(script);
  };
};

TEST_F(TransferTest, SameRequestSameTaskAnotherDestinationAnotherTask) {
  SignIn();
  worker_->Run();
  const std::vector<std::string> paths = {"/资料", "/top.zip"};
  ApiResp first = FileTask(paths, "folder-A");
  EXPECT_EQ(first.ToJsonText(), R"({"message":"","data":null})");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_seen_.size(), 1u);
    EXPECT_EQ(events_seen_[0], kRefreshTaskScript);
  }
  auto tasks = AllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const TaskStorage task = tasks[0];
  // Nobody is signed in to Baidu: the task belongs to Baidu user "0".
  EXPECT_EQ(task.bd_uid, "0");
  EXPECT_EQ(task.type, "file");
  EXPECT_EQ(task.src_path, R"(["/资料","/top.zip"])");
  EXPECT_EQ(task.task_md5, Md5Hex("hvuser0" + task.src_path + "folder-A"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 1 && !worker_->IsActiveTask(task); }));
  EXPECT_EQ(StagedPaths(task.id), paths);

  // The same request re-runs the stored task from zero counters, its total and counted flag kept.
  TaskStorage ran = *tasks_.GetTaskById(task.id);
  ran.status = kTaskFailed;
  ran.total_file_count = 4;
  ran.download_suc_file_count = 4;
  ran.upload_suc_file_count = 3;
  ran.counted = true;
  ASSERT_TRUE(tasks_.SaveTask(ran));
  EXPECT_EQ(FileTask(paths, "folder-A").ErrMsg, "");
  ASSERT_EQ(AllTasks().size(), 1u);
  TaskStorage rerun = *tasks_.GetTaskById(task.id);
  EXPECT_EQ(rerun.download_suc_file_count, 0);
  EXPECT_EQ(rerun.upload_suc_file_count, 0);
  EXPECT_EQ(rerun.total_file_count, 4);
  EXPECT_TRUE(rerun.counted);
  // Waiting, unless the running worker has already picked it up again (its runner's own message).
  EXPECT_TRUE(rerun.message == kMsgWaiting || rerun.status == kTaskRunning) << rerun.message;
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 2 && !worker_->IsActiveTask(task); }));
  EXPECT_EQ(Events(), 2);

  // Another destination is another task; the same paths in another order too.
  EXPECT_EQ(FileTask(paths, "folder-B").ErrMsg, "");
  EXPECT_EQ(FileTask({"/top.zip", "/资料"}, "folder-A").ErrMsg, "");
  EXPECT_EQ(AllTasks().size(), 3u);
}

TEST_F(TransferTest, AFinishedTaskIsRefusedUntilItsStatusChanges) {
  SignIn();
  worker_->Run();
  ASSERT_EQ(FileTask({"/资料"}, "d").ErrMsg, "");
  TaskStorage task = AllTasks().at(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 1 && !worker_->IsActiveTask(task); }));
  task = *tasks_.GetTaskById(task.id);
  task.status = kTaskFinished;
  task.total_file_count = 3;
  task.download_suc_file_count = 3;
  task.upload_suc_file_count = 3;
  ASSERT_TRUE(tasks_.SaveTask(task));

  EXPECT_EQ(FileTask({"/资料"}, "d").ToJsonText(), R"({"message":"任务已完成","data":null})");
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(tasks_.GetTaskById(task.id)->status, kTaskFinished);

  // A finished task with nothing in it is run again.
  task.total_file_count = 0;
  task.download_suc_file_count = 0;
  task.upload_suc_file_count = 0;
  ASSERT_TRUE(tasks_.SaveTask(task));
  EXPECT_EQ(FileTask({"/资料"}, "d").ErrMsg, "");
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 2; }));
}

TEST_F(TransferTest, ATaskStillQueuedKeepsItsCounters) {
  SignIn();
  // The worker does not run: a queued task stays active.
  ASSERT_EQ(FileTask({"/资料"}, "d").ErrMsg, "");
  TaskStorage task = AllTasks().at(0);
  // Active from the moment it is pushed; in the queue a moment later.
  ASSERT_TRUE(testing::WaitUntil([&] { return worker_->IsActiveTask(task) && worker_->QueueLength() == 1; }));
  task = *tasks_.GetTaskById(task.id);
  task.total_file_count = 5;
  task.download_suc_file_count = 2;
  task.upload_suc_file_count = 1;
  ASSERT_TRUE(tasks_.SaveTask(task));
  EXPECT_EQ(FileTask({"/资料"}, "d").ErrMsg, "");
  TaskStorage kept = *tasks_.GetTaskById(task.id);
  EXPECT_EQ(kept.download_suc_file_count, 2);
  EXPECT_EQ(kept.upload_suc_file_count, 1);
  EXPECT_EQ(worker_->QueueLength(), 1u);
}

TEST_F(TransferTest, WithoutHovanaSignInNothingIsStored) {
  EXPECT_EQ(FileTask({"/资料"}, "d").ToJsonText(), R"({"message":"没有登录用户","data":null})");
  EXPECT_EQ(creator_->TransferByShareLink(events_, settings_.baidu_pan_url + "/s/1vmOpenFile", "none", "d").ErrMsg,
            "没有登录用户");
  EXPECT_TRUE(AllTasks().empty());
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(sim::ShareStoreOf(sim_).Requests("page"), 0);
}

TEST_F(TransferTest, ASaveFolderMustBeAbsoluteAndWhole) {
  SignIn();
  using namespace std::string_literals;
  const struct {
    std::string save_to;
    const char* message;
  } cases[] = {
      {"../../escape", "保存目录必须是绝对路径"},
      {"downloads", "保存目录必须是绝对路径"},
      {(dir_.path() / "save").string() + "\0/../../escape"s, "保存目录不能包含空字符"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(creator_->Transfer(events_, {"/资料"}, kTaskTypeFile, c.save_to, "d", "", "").ErrMsg, c.message)
        << c.save_to;
  EXPECT_TRUE(AllTasks().empty());
  EXPECT_EQ(Events(), 0);
  // An absolute folder the user names is taken as it is.
  const std::string named = (dir_.path() / "my save <dir>:|?*").string();
  EXPECT_EQ(creator_->Transfer(events_, {"/资料"}, kTaskTypeFile, named, "d", "", "").ErrMsg, "");
  auto tasks = AllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].save_to, named);
}

TEST_F(TransferTest, ShareLinkTasks) {
  SignIn();
  SignInBaidu();
  worker_->Run();
  auto& shares = sim::ShareStoreOf(sim_);
  const std::string link = settings_.baidu_pan_url + "/s/1vmThreeItems";
  ASSERT_EQ(creator_->TransferByShareLink(events_, link, "vm42", "dst").ErrMsg, "");
  auto tasks = AllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const TaskStorage task = tasks[0];
  EXPECT_EQ(task.bd_uid, std::to_string(alice_.uid));
  EXPECT_EQ(task.type, "link");
  EXPECT_EQ(task.bd_link, link);
  EXPECT_EQ(task.bd_code, "vm42");
  EXPECT_EQ(task.task_md5, Md5Hex("hvuser" + std::to_string(alice_.uid) + link + "vm42"));
  // The saved items, whole names (one holds a comma), as paths of the folder they were saved in.
  const std::vector<std::string> saved = {"/分享 资料", "/说明.md", "/逗号,名字.txt"};
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 1 && !worker_->IsActiveTask(task); }));
  EXPECT_EQ(StagedPaths(task.id), saved);
  EXPECT_EQ(shares.Requests("transfer"), 1);

  // The same link and code re-run the task without saving the share again, wherever the user is now.
  config_->SetActiveWorkdir("/资料");
  ASSERT_EQ(creator_->TransferByShareLink(events_, link, "vm42", "dst").ErrMsg, "");
  EXPECT_EQ(AllTasks().size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(task.id) == 2; }));
  EXPECT_EQ(shares.Requests("transfer"), 1);

  // Another link is another task; a share that cannot be saved makes none.
  ASSERT_EQ(creator_->TransferByShareLink(events_, settings_.baidu_pan_url + "/s/1vmOpenFile", "none", "dst").ErrMsg,
            "");
  EXPECT_EQ(AllTasks().size(), 2u);
  EXPECT_TRUE(sim::BaiduWorldOf(sim_).Meta(alice_.uid, "/资料/公开 文件.txt"));
  EXPECT_EQ(creator_->TransferByShareLink(events_, link, "bad!", "dst").ToJsonText(),
            R"({"message":"转存百度分享链接失败","data":null})");
  EXPECT_EQ(creator_->TransferByShareLink(events_, link, "abc", "dst").ErrMsg, "转存百度分享链接失败");
  EXPECT_EQ(AllTasks().size(), 2u);
}

// A share item whose name is not one name ("..", or holding "/") would, joined to the folder,
// name the folder's parent or something else than the item: it is not migrated, and its task
// keeps a failed record of it, so that the task cannot end finished without it.
TEST_F(TransferTest, AShareItemThatIsNotOneNameIsKeptAsAFailure) {
  SignIn();
  SignInBaidu();
  worker_->Run();
  sim::ShareStoreOf(sim_).Put({"vmDots", "vm42", false, 0, 0, {{"../上层.txt", false, 20, 0}, {"正常.txt", false, 23, 0}}});
  sim::ShareStoreOf(sim_).Put({"vmOnlyDots", "vm42", false, 0, 0, {{"../x.txt", false, 20, 0}}});
  config_->SetActiveWorkdir("/资料");
  ASSERT_EQ(creator_->TransferByShareLink(events_, settings_.baidu_pan_url + "/s/1vmDots", "vm42", "dst").ErrMsg, "");
  auto tasks = AllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(testing::WaitUntil([&] { return Staged(tasks[0].id) == 1; }));
  EXPECT_EQ(StagedPaths(tasks[0].id), std::vector<std::string>{"/资料/正常.txt"});
  auto failed = logs_.ListTLog(tasks[0].bd_uid, tasks[0].hv_uid, tasks[0].id, {3}, 0, 10);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->list.size(), 1u);
  EXPECT_EQ(failed->list[0].file_name, "..");  // the reply names the item by its first element
  EXPECT_EQ(failed->list[0].reason, "分享中的文件名无效, 未迁移");

  // A share whose every item is such a name cannot be saved at all.
  EXPECT_EQ(creator_->TransferByShareLink(events_, settings_.baidu_pan_url + "/s/1vmOnlyDots", "vm42", "dst").ErrMsg,
            "转存百度分享链接失败");
  EXPECT_EQ(AllTasks().size(), 1u);
}

}  // namespace
}  // namespace velmora::engine
