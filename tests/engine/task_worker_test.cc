#include "engine/task_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/task_states.h"
#include "engine_fixture.h"

namespace velmora::engine {
namespace {

// A download stage the test holds: each call records its task and waits for the gate.
class HeldStage {
 public:
  void operator()(const TaskStorage& task, const std::vector<std::string>& paths) {
    int now = ++inside_;
    {
      std::unique_lock lock(mu_);
      order_.push_back(task.id);
      paths_.push_back(paths);
      max_inside_ = std::max(max_inside_, now);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || released_ > 0; });
      if (!open_) --released_;
    }
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<int64_t> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::vector<std::vector<std::string>> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> order_;
  std::vector<std::vector<std::string>> paths_;
  bool open_ = false;
  int released_ = 0;
  int max_inside_ = 0;
  std::atomic<int> inside_{0};
};

class TaskWorkerTest : public testing::EngineStoreTest {
 protected:
  TaskWorkerTest() : tasks_(db()) {}

  std::unique_ptr<TaskWorker> MakeWorker() {
    TaskWorker::Options opt;
    opt.poll = std::chrono::milliseconds(10);
    opt.report_every = std::chrono::milliseconds(10);
    auto w = std::make_unique<TaskWorker>(
        TaskWorker::Deps{.tasks = tasks_,
                         .creds = *creds_,
                         .registry = registry_,
                         .download_stage =
                             [this](const TaskStorage& t, const std::vector<std::string>& p, const Credentials&) {
                               stage_(t, p);
                             },
                         .stop_download = [this](int64_t id, const std::string&) { stopped_ = id; }},
        opt);
    w->Run();
    return w;
  }
  TaskStorage Stored(int64_t id) { return *tasks_.GetTaskById(id); }

  TaskStore tasks_;
  TaskRegistry registry_;
  HeldStage stage_;
  std::atomic<int64_t> stopped_{0};
};

TEST_F(TaskWorkerTest, TasksRunTheirDownloadStagesOneAtATimeInCreationOrder) {
  SignIn();
  auto worker = MakeWorker();
  TaskStorage a = NewTask({"/a", "/b c"}), b = NewTask({"/x"}), c = NewTask({"/y"});
  worker->PushTask(a);
  worker->PushTask(b);
  worker->PushTask(c);
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 1; }));
  // The first holds the only runner slot; the others wait, queued and marked active.
  EXPECT_EQ(Stored(a.id).status, kTaskRunning);
  EXPECT_EQ(Stored(a.id).message, "任务启动中...");
  EXPECT_EQ(Stored(b.id).status, kTaskWaiting);
  EXPECT_EQ(Stored(b.id).message, "任务等待中...");
  EXPECT_TRUE(worker->IsActiveTask(b));
  stage_.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 3; }));
  EXPECT_EQ(stage_.Order(), (std::vector<int64_t>{a.id, b.id, c.id}));
  EXPECT_EQ(stage_.MaxInside(), 1);
  EXPECT_EQ(stage_.Paths()[0], (std::vector<std::string>{"/a", "/b c"}));
  // Once its runner ended a task is no longer active and can be queued again.
  ASSERT_TRUE(testing::WaitUntil([&] { return !worker->IsActiveTask(c); }));
  worker->PushTask(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 4; }));
  worker->Stop();
}

TEST_F(TaskWorkerTest, AnActiveTaskIsNotQueuedAgainAndKeepsItsStatus) {
  SignIn();
  auto worker = MakeWorker();
  TaskStorage a = NewTask({"/a"});
  TaskStorage b = NewTask({"/b"});
  worker->PushTask(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 1; }));
  worker->PushTask(a);  // its runner is in the download stage
  EXPECT_EQ(worker->QueueLength(), 0u);

  // Uploads of b still in flight: re-creating b leaves it as stored and does not start it.
  registry_.SetTaskLog(b.id, 1);
  TaskStorage changed = b;
  changed.message = "传输完成";
  ASSERT_TRUE(tasks_.UpdateTask(changed));
  worker->PushTask(b);
  EXPECT_EQ(worker->QueueLength(), 0u);
  EXPECT_EQ(Stored(b.id).message, "传输完成");

  stage_.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return !registry_.IsRunningTask(a.id); }));
  EXPECT_EQ(stage_.Order(), std::vector<int64_t>{a.id});
  worker->Stop();
}

TEST_F(TaskWorkerTest, FullQueueMakesPushTaskWaitUntilTheDispatcherTakesOne) {
  SignIn();
  auto worker = MakeWorker();
  TaskStorage running = NewTask({"/run"}), held = NewTask({"/held"});
  worker->PushTask(running);
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 1; }));
  worker->PushTask(held);  // the dispatcher takes it and waits for the runner slot
  ASSERT_TRUE(testing::WaitUntil([&] { return worker->QueueLength() == 0; }));
  for (int i = 0; i < 50; ++i) worker->PushTask(NewTask({"/q" + std::to_string(i)}));
  EXPECT_EQ(worker->QueueLength(), 50u);

  TaskStorage extra = NewTask({"/extra"});
  std::atomic<bool> returned{false};
  std::jthread pusher([&] {
    worker->PushTask(extra);
    returned = true;
  });
  // Marked running before it waits for room.
  ASSERT_TRUE(testing::WaitUntil([&] { return registry_.IsRunningTask(extra.id); }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(worker->QueueLength(), 50u);

  stage_.ReleaseOne();  // the first ends, the held one runs, the dispatcher takes the next
  ASSERT_TRUE(testing::WaitUntil([&] { return returned.load(); }));
  EXPECT_EQ(Stored(extra.id).message, "任务等待中...");
  EXPECT_EQ(worker->QueueLength(), 50u);
  stage_.Open();
  pusher.join();
  worker->Stop();
  // Whatever was still queued left the running set with the stop.
  EXPECT_FALSE(registry_.IsRunningTask(extra.id));
}

TEST_F(TaskWorkerTest, WithoutHovanaSignInTheRunnerEndsAndTheTaskStaysWaiting) {
  auto worker = MakeWorker();
  TaskStorage a = NewTask({"/a"});
  worker->PushTask(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return !registry_.IsRunningTask(a.id); }));
  EXPECT_TRUE(stage_.Order().empty());
  EXPECT_EQ(Stored(a.id).status, kTaskWaiting);
  EXPECT_EQ(Stored(a.id).message, "任务等待中...");
  worker->Stop();
}

TEST_F(TaskWorkerTest, StopEndsAWaitingPushAndAsksTheRunningDownloadToStop) {
  SignIn();
  auto worker = MakeWorker();
  TaskStorage a = NewTask({"/a"});
  worker->PushTask(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return stage_.Order().size() == 1; }));
  std::jthread opener([&] {
    // The stage here ignores the stop request; it ends once the test opens it.
    testing::WaitUntil([&] { return stopped_.load() != 0; });
    stage_.Open();
  });
  worker->Stop();
  EXPECT_EQ(stopped_.load(), a.id);
  worker->PushTask(NewTask({"/late"}));  // returns at once
  EXPECT_EQ(worker->QueueLength(), 0u);
}

}  // namespace
}  // namespace velmora::engine
