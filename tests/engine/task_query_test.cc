/*
 * Tests the task and transfer-record queries, along with the helpers that compute progress and
 * detect dead runs. Tests write rows straight through the stores, call TaskQueries, and check
 * mostly the JSON of its replies. A listing adjusts what it shows, such as progress or a stale
 * run's failure, while the stored row stays as it was. Staleness also depends on the registry,
 * which tracks uploads in flight. The base fixture leaves its worker idle; a derived one runs it
 * with a download stage that blocks until stopped, so that a task can be deleted mid-download.
 */
#include "engine/task_query.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "engine/task_states.h"
#include "engine_fixture.h"

namespace velmora::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TaskProgressTest, EachFileCountsHalfDownloadedAndHalfUploaded) {
  struct Case {
    int64_t total, downloaded, uploaded, progress;
  };
  // Progress is (downloaded + uploaded) * 100 / (2 * total), cut to a whole number: 10, 10, 5
  // gives 1500 / 20 = 75, and 3, 1, 0 gives 100 / 6 = 16. A total of zero or less yields 0
  // whatever the counters say, which also avoids dividing by zero.
  std::vector<Case> cases = {{10, 10, 5, 75}, {0, 3, 3, 0}, {-1, 0, 0, 0}, {3, 1, 0, 16}, {4, 4, 4, 100}, {7, 0, 0, 0}};
  for (const auto& c : cases) {
    TaskStorage t;
    t.total_file_count = c.total;
    t.download_suc_file_count = c.downloaded;
    t.upload_suc_file_count = c.uploaded;
    EXPECT_EQ(TaskProgress(t), c.progress) << c.total << "/" << c.downloaded << "/" << c.uploaded;
  }
}

TEST(StaleRunTest, RunningUntouchedForMoreThanThirtyMinutesAndNotActive) {
  const Time now = Time::Now();
  // Moves only the seconds field, so the result keeps the nanos of now and the age is an exact
  // number of seconds.
  auto at = [&](std::chrono::seconds ago) {
    Time t = now;
    t.seconds -= ago.count();
    return t;
  };
  TaskStorage t;
  t.status = kTaskRunning;
  t.update_at = at(31min);
  EXPECT_TRUE(IsStaleRun(t, false, now));
  EXPECT_FALSE(IsStaleRun(t, true, now));
  t.update_at = at(29min);
  EXPECT_FALSE(IsStaleRun(t, false, now));
  // Fractions of a minute count.
  t.update_at = at(30min);
  // With equal nanos the age is exactly 30 minutes, which is not yet stale; the limit must be
  // exceeded, as the one second taken off next does.
  t.update_at.nanos = now.nanos;
  EXPECT_FALSE(IsStaleRun(t, false, now));
  t.update_at.seconds -= 1;
  EXPECT_TRUE(IsStaleRun(t, false, now));
  // The update time is still 30 minutes and 1 second old here, so only the status can make these
  // cases false.
  for (int64_t status : {kTaskWaiting, kTaskFinished, kTaskFailed}) {
    t.status = status;
    EXPECT_FALSE(IsStaleRun(t, false, now)) << status;
  }
}

class TaskQueryTest : public testing::EngineStoreTest {
 protected:
  TaskQueryTest() : tasks_(db()), logs_(db()), infos_(db()) {}

  void SetUp() override {
    // HOME points into the test's own directory before the config is created and initialised.
    home_.emplace("HOME", dir_.path().c_str());
    config_ = std::make_unique<baidu::PCSConfig>(dir_.path() / baidu::kConfigFileName, requester_, settings_, forum_);
    ASSERT_TRUE(config_->Init());
    FileLog::Options log_options;
    log_options.dir = dir_.path() / "logs";
    file_log_ = std::make_unique<FileLog>(log_options);
    // This fixture never calls Run, so no queued task reaches the empty download stage; the tests
    // set up activity through registry_ instead.
    worker_ = std::make_unique<TaskWorker>(TaskWorker::Deps{.tasks = tasks_,
                                                            .creds = *creds_,
                                                            .registry = registry_,
                                                            .download_stage = {},
                                                            .stop_download = {}});
    queries_ = std::make_unique<TaskQueries>(
        TaskQueries::Deps{tasks_, logs_, infos_, *creds_, *config_, *worker_, registry_, file_log_.get()});
  }
  void TearDown() override {
    // Must happen here and not be left to the destructors: a derived fixture's hooks use its own
    // mutex and condition variable, which are destroyed before the worker_ of this base class.
    worker_->Stop();
    home_.reset();
  }

  // Saves a task with a fresh source path from made_, last updated age ago. The save is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  TaskStorage Stored(int64_t status, int64_t total = 0, int64_t dl = 0, int64_t up = 0,
                     std::chrono::seconds age = 0s) {
    TaskStorage t = NewTask({"/p" + std::to_string(++made_)});
    t.status = status;
    t.total_file_count = total;
    t.download_suc_file_count = dl;
    t.upload_suc_file_count = up;
    t.update_at.seconds -= age.count();
    EXPECT_TRUE(tasks_.SaveTask(t));
    return t;
  }
  // Goes through the serialized text and parses it back, so the tests check the field names and
  // values a reader of the reply gets.
  json Data(const ApiResp& resp) {
    EXPECT_EQ(resp.ErrMsg, "");
    return json::parse(resp.ToJsonText())["data"];
  }

  // Declaration order matters: caches_ feeds requester_, which feeds forum_, and the stores and
  // registry_ come before worker_ and queries_, so that they outlive both on destruction.
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_{caches_};
  baidu::ForumClient forum_{requester_.DefaultClient(), settings_};
  std::optional<testkit::ScopedEnv> home_;
  std::unique_ptr<baidu::PCSConfig> config_;
  std::unique_ptr<FileLog> file_log_;
  TaskStore tasks_;
  TansferLogStore logs_;
  BdFileInfoStore infos_;
  TaskRegistry registry_;
  std::unique_ptr<TaskWorker> worker_;
  std::unique_ptr<TaskQueries> queries_;
  int made_ = 0;
};

TEST_F(TaskQueryTest, GroupsProgressAndPaging) {
  SignIn();
  const TaskStorage waiting = Stored(kTaskWaiting, 10, 10, 5);
  Stored(kTaskRunning);
  Stored(kTaskFailed);
  const TaskStorage finished = Stored(kTaskFinished, 4, 4, 4);
  // Status 2 alone selects finished tasks; each other value tried here, even -7, lists the three
  // unfinished ones.
  for (int status : {0, 1, 3, 4, -7}) {
    json data = Data(queries_->ListTask(status, 0, 10));
    EXPECT_EQ(data["total"], 3) << status;
    EXPECT_EQ(data["list"].size(), 3u) << status;
    EXPECT_EQ(data["more"], false);
  }
  // A negative offset and a size of zero are accepted and still give the first page.
  json done = Data(queries_->ListTask(2, -5, 0));
  ASSERT_EQ(done["list"].size(), 1u);
  EXPECT_EQ(done["list"][0]["id"], finished.id);
  EXPECT_EQ(done["list"][0]["progress"], 100);
  EXPECT_EQ(done["total"], 1);
  json page = Data(queries_->ListTask(1, 0, 2));
  EXPECT_EQ(page["more"], true);
  // The token is the offset of the next page: 0 + 2 = 2, with one of the three unfinished tasks
  // left.
  EXPECT_EQ(page["next_page_token"], 2);
  json in_progress = Data(queries_->ListTask(1, 0, 10));
  for (const auto& t : in_progress["list"]) {
    // The waiting task has (10 + 5) * 100 / 20 = 75; the other two have a total of 0 and so show
    // 0.
    EXPECT_EQ(t["progress"], t["id"] == waiting.id ? 75 : 0) << t["id"];
  }
  // Progress is shown, never stored.
  EXPECT_EQ(tasks_.GetTaskById(waiting.id)->progress, 0);
}

TEST_F(TaskQueryTest, SizeZeroAsksForTen) {
  SignIn();
  for (int i = 0; i < 12; ++i) Stored(kTaskWaiting);
  json data = Data(queries_->ListTask(1, 0, 0));
  EXPECT_EQ(data["list"].size(), 10u);
  EXPECT_EQ(data["more"], true);
  EXPECT_EQ(data["total"], 12);
}

TEST_F(TaskQueryTest, StaleRunsShownFailedWithoutBeingStored) {
  SignIn();
  const TaskStorage stale = Stored(kTaskRunning, 10, 10, 5, 31min);
  const TaskStorage recent = Stored(kTaskRunning, 0, 0, 0, 29min);
  const TaskStorage uploading = Stored(kTaskRunning, 0, 0, 0, 31min);
  // This entry makes the task active, so its 31-minute-old update does not count as stale.
  registry_.SetTaskLog(uploading.id, 77);  // an upload of it still in flight
  json list = Data(queries_->ListTask(1, 0, 10))["list"];
  ASSERT_EQ(list.size(), 3u);
  for (const auto& t : list) {
    if (t["id"] == stale.id) {
      EXPECT_EQ(t["status"], kTaskFailed);
      EXPECT_EQ(t["message"], "异常关闭");
      EXPECT_EQ(t["progress"], 75);
    } else {
      EXPECT_EQ(t["status"], kTaskRunning) << t["id"];
    }
  }
  // The failure exists only in the reply: the row keeps its running status and its old message.
  TaskStorage kept = *tasks_.GetTaskById(stale.id);
  EXPECT_EQ(kept.status, kTaskRunning);
  EXPECT_EQ(kept.message, "任务等待中...");
  // Every query shows it again.
  EXPECT_EQ(Data(queries_->ListTask(1, 0, 10))["list"].size(), 3u);
  EXPECT_EQ(tasks_.GetTaskById(stale.id)->status, kTaskRunning);

  // Once its last upload ends, the other one is stale too.
  registry_.DeleteTaskLog(uploading.id, 77);
  json again = Data(queries_->ListTask(1, 0, 10));
  for (const auto& t : again["list"])
    if (t["id"] == uploading.id) {
      EXPECT_EQ(t["message"], "异常关闭");
    }

  std::string logged;
  // Showing a stale run as failed also leaves a trace in the file log.
  for (const auto& f : std::filesystem::directory_iterator(dir_.path() / "logs")) logged += testkit::ReadFile(f.path());
  EXPECT_NE(logged.find("异常关闭"), std::string::npos);
}

TEST_F(TaskQueryTest, TransferRecordsByOutcomeWithoutFolders) {
  SignIn();
  const TaskStorage task = Stored(kTaskRunning);
  auto add = [&](const std::string& name, int64_t status, bool dir = false) {
    TansferLogStorage l;
    l.task_id = task.id;
    l.hv_uid = "hvuser";
    l.bd_uid = "0";
    l.task_md5 = task.task_md5;
    l.file_name = name;
    l.path = "/p/" + name;
    l.is_dir = dir;
    l.status = status;
    l.create_at = l.update_at = Time::Now();
    ASSERT_TRUE(logs_.SaveTlog(l));
  };
  add("downloaded", kLogDownloaded);
  add("uploaded", kLogUploaded);
  add("dl-failed", kLogDownloadFailed);
  add("up-failed", kLogUploadFailed);
  // Has the same status as an uploaded file, so its absence from the results for 0 and 1 below
  // comes from is_dir alone.
  add("folder", kLogUploaded, true);
  auto names = [&](int status) {
    // A set, because these checks concern which records are chosen and not their order.
    std::set<std::string> out;
    json data = Data(queries_->ListTransferFileLog(task.id, status, 0, 0));
    for (const auto& l : data["list"])
      out.insert(l["file_name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(0), (std::set<std::string>{"downloaded", "uploaded", "dl-failed", "up-failed"}));
  EXPECT_EQ(names(1), (std::set<std::string>{"uploaded"}));
  EXPECT_EQ(names(2), (std::set<std::string>{"dl-failed", "up-failed"}));
  // An unlisted status such as 5 selects the failures, just as 2 does; failed downloads and failed
  // uploads are not told apart.
  EXPECT_EQ(names(5), (std::set<std::string>{"dl-failed", "up-failed"}));
  json page = Data(queries_->ListTransferFileLog(task.id, 0, 1, 2));
  EXPECT_EQ(page["list"].size(), 2u);
  EXPECT_EQ(page["more"], true);
  // Offset 1 plus two records gives 3, and the fourth file record is still to come, hence more is
  // true. The folder is not counted.
  EXPECT_EQ(page["next_page_token"], 3);
  EXPECT_FALSE(page.contains("total"));
}

TEST_F(TaskQueryTest, ListsNeedAHovanaSignIn) {
  // The refusal is carried in the message with null data; it is not an empty list.
  EXPECT_EQ(queries_->ListTask(1, 0, 10).ToJsonText(), R"({"message":"没有登录用户","data":null})");
  EXPECT_EQ(queries_->ListTransferFileLog(1, 0, 0, 10).ToJsonText(), R"({"message":"没有登录用户","data":null})");
}

// No sign-in is needed to delete.
TEST_F(TaskQueryTest, DeleteRemovesTheTaskItsRecordsAndItsCachedMetadata) {
  const TaskStorage task = Stored(kTaskFailed);
  // A second task with the same kinds of rows shows that the deletion is limited to the given id.
  const TaskStorage other = Stored(kTaskFailed);
  for (const TaskStorage* t : {&task, &other}) {
    TansferLogStorage l;
    l.task_id = t->id;
    l.hv_uid = "hvuser";
    l.bd_uid = "0";
    l.file_name = "f";
    l.path = "/f";
    l.status = kLogUploaded;
    ASSERT_TRUE(logs_.SaveTlog(l));
    ASSERT_TRUE(infos_.SaveFileInfo(t->id, 42, "m", std::string("{}")));
  }
  auto cached = [&](int64_t id) {
    int n = 0;
    // The callback runs once per row and its result is true each time, since n has just been
    // raised; n ends as the number of rows.
    EXPECT_TRUE(infos_.ListFileInfo(id, "0", 10, [&](std::string_view) { return ++n > 0; }));
    return n;
  };
  EXPECT_EQ(queries_->DeleteTask(static_cast<int>(task.id)).ToJsonText(), R"({"message":"","data":null})");
  EXPECT_FALSE(tasks_.GetTaskById(task.id));
  EXPECT_TRUE(tasks_.GetTaskById(other.id));
  EXPECT_TRUE(logs_.ListTLog("0", "hvuser", task.id, {}, 0, 10)->list.empty());
  EXPECT_EQ(logs_.ListTLog("0", "hvuser", other.id, {}, 0, 10)->list.size(), 1u);
  EXPECT_EQ(cached(task.id), 0);
  EXPECT_EQ(cached(other.id), 1);
  // A missing id is no error.
  EXPECT_EQ(queries_->DeleteTask(987654).ErrMsg, "");
}

// The task worker's stop hook is where the download command's executor is stopped; here the
// download stage runs until its task's stop comes through it.
class DeleteRunningTaskTest : public TaskQueryTest {
 protected:
  // Replaces the base fixture's idle worker with one whose stage blocks.
  void SetUp() override {
    TaskQueryTest::SetUp();
    worker_->Stop();
    TaskWorker::Options opt;
    opt.poll = 10ms;
    worker_ = std::make_unique<TaskWorker>(
        TaskWorker::Deps{.tasks = tasks_,
                         .creds = *creds_,
                         .registry = registry_,
                         .download_stage =
                             [this](const TaskStorage& t, const std::vector<std::string>&, const Credentials&) {
                               std::unique_lock lock(mu_);
                               running_ = t.id;
                               // Waiting releases mu_, which lets Running() and the stop hook in.
                               // Comparing ids means that a stop meant for another task does not
                               // end this one.
                               cv_.wait(lock, [&] { return stopped_ == t.id; });
                               running_ = 0;
                             },
                         .stop_download =
                             [this](int64_t id, const std::string&) {
                               std::lock_guard lock(mu_);
                               stops_.push_back(id);
                               // Each request is recorded in stops_, but only one for the task now
                               // in the stage lets it go on.
                               if (id == running_) stopped_ = id;
                               cv_.notify_all();
                             }},
        opt);
    // The previous queries_ was built on the worker just replaced, so it has to be rebuilt before
    // use.
    queries_ = std::make_unique<TaskQueries>(
        TaskQueries::Deps{tasks_, logs_, infos_, *creds_, *config_, *worker_, registry_, file_log_.get()});
  }
  // Returns 0 while no task is in the download stage.
  int64_t Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;       // guarded by mu_
  int64_t stopped_ = 0;       // guarded by mu_
  std::vector<int64_t> stops_;  // guarded by mu_
};

TEST_F(DeleteRunningTaskTest, DeletingTheRunningTaskStopsItsDownload) {
  SignIn();
  worker_->Run();
  const TaskStorage task = Stored(kTaskWaiting);
  worker_->PushTask(task);
  // Ensures the deletion meets a task inside its download stage and not one still in the queue.
  ASSERT_TRUE(testing::WaitUntil([&] { return Running() == task.id; }));
  EXPECT_EQ(queries_->DeleteTask(static_cast<int>(task.id)).ErrMsg, "");
  // The stage clears running_ before the runner has finished, so both conditions are needed; the
  // next check then also shows that the ending runner did not bring the row back.
  ASSERT_TRUE(testing::WaitUntil([&] { return Running() == 0 && !worker_->IsActiveTask(task); }));
  EXPECT_FALSE(tasks_.GetTaskById(task.id));
  // Held only to the end of the test body, so it is free again when TearDown stops the worker,
  // whose hook may lock it.
  std::lock_guard lock(mu_);
  EXPECT_EQ(stops_, std::vector<int64_t>{task.id});
}

}  // namespace
}  // namespace velmora::engine
