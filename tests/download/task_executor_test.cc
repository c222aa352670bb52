/*
 * Scripts units of work and runs them through TaskExecutor to pin down which hooks it calls, what
 * it retries, what it keeps as failed and in which order units run. A test appends ScriptedUnit
 * objects or sets a source, calls Execute, which blocks until the work has ended or been stopped,
 * and then reads the recorded events and run counts. Script bodies may run in parallel, so the
 * state they share is atomic or guarded by a mutex.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/task_executor.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

// A unit whose Run answer comes from a function and which records every hook call.
class ScriptedUnit : public TaskUnit {
 public:
  explicit ScriptedUnit(std::function<std::optional<TaskUnitRunResult>(int run)> script) : script_(std::move(script)) {}
  void OnComplete(const TaskUnitRunResult*) override { Log("complete"); }
  void OnFailed(const TaskUnitRunResult*) override { Log("failed"); }
  // Needs info_, so the executor must have called SetTaskInfo before the first retry; the number
  // logged is already raised for the coming retry, 1 for the first.
  void OnRetry(const TaskUnitRunResult*) override { Log("retry " + std::to_string(info_->Retry())); }
  void OnSuccess(const TaskUnitRunResult*) override { Log("success"); }
  std::chrono::nanoseconds RetryWait() override { return wait_; }
  // The counter is raised before the call, so a script sees 1 on its first run; scripts that want
  // a single retry test for run == 1.
  std::optional<TaskUnitRunResult> Run() override { return script_(++runs_); }
  void SetTaskInfo(std::shared_ptr<TaskInfo> info) override { info_ = std::move(info); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int runs() const { return runs_; }
  std::chrono::nanoseconds wait_ = 1ms;
  std::shared_ptr<TaskInfo> info_;

 private:
  void Log(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::function<std::optional<TaskUnitRunResult>(int)> script_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::vector<std::string> events_;
};

TaskUnitRunResult Result(bool succeed, bool retry, std::string extra = "") {
  TaskUnitRunResult r;
  r.Succeed = succeed;
  r.NeedRetry = retry;
  if (!extra.empty()) r.Extra = extra;
  return r;
}
TaskUnitRunResult Retry() { return Result(false, true); }
TaskUnitRunResult Ok() { return Result(true, false); }

TEST(TaskExecutorTest, RetriesUpToTheLimitThenFailsOnce) {
  TaskExecutor ex(true);
  auto unit = std::make_shared<ScriptedUnit>([](int) { return Retry(); });
  auto info = ex.Append(unit, 3);
  EXPECT_EQ(info->Id(), "1");
  EXPECT_EQ(unit->info_, info);
  ex.Execute();
  // One first run plus three retries; the fourth failing answer ends in "failed" instead of a
  // "retry 4".
  EXPECT_EQ(unit->runs(), 4);
  EXPECT_EQ(unit->Events(), (std::vector<std::string>{"retry 1", "complete", "retry 2", "complete", "retry 3",
                                                      "complete", "failed", "complete"}));
  ASSERT_EQ(ex.FailedDeque().size(), 1u);
  EXPECT_EQ(ex.FailedDeque()[0].Info->Id(), "1");
}

TEST(TaskExecutorTest, OutcomesAndTheFailedList) {
  struct Case {
    const char* name;
    std::function<std::optional<TaskUnitRunResult>(int)> script;
    std::vector<std::string> events;
    bool in_failed;
  };
  // Each case gets a limit of one retry. An empty result fires neither success nor failed, and a
  // default-constructed result counts as a failure without retry. Extra "skip" still fires the
  // failed hook but keeps the unit out of the failed list; "keep" does not.
  const Case cases[] = {
      {"success", [](int) { return Ok(); }, {"success", "complete"}, false},
      {"no result", [](int) { return std::optional<TaskUnitRunResult>{}; }, {"complete"}, false},
      {"retry then success", [](int run) { return run == 1 ? Retry() : Ok(); }, {"retry 1", "complete", "success", "complete"}, false},
      {"failed without retry", [](int) { return TaskUnitRunResult{}; }, {"failed", "complete"}, true},
      {"skip", [](int) { return Result(false, false, "skip"); }, {"failed", "complete"}, false},
      {"other extra", [](int) { return Result(false, false, "keep"); }, {"failed", "complete"}, true},
  };
  for (const auto& c : cases) {
    TaskExecutor ex(true);
    auto unit = std::make_shared<ScriptedUnit>(c.script);
    ex.Append(unit, 1);
    ex.Execute();
    EXPECT_EQ(unit->Events(), c.events) << c.name;
    EXPECT_EQ(ex.FailedDeque().size(), c.in_failed ? 1u : 0u) << c.name;
  }
  // Built with false, the executor lists no failures even though this unit fails.
  TaskExecutor without(false);
  auto unit = std::make_shared<ScriptedUnit>([](int) { return TaskUnitRunResult{}; });
  without.AppendNoRetry(unit);
  without.Execute();
  EXPECT_TRUE(without.FailedDeque().empty());
}

TEST(TaskExecutorTest, ParallelLimitAndRetriesRunInALaterPass) {
  TaskExecutor ex;
  ex.SetParallel(2);
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::vector<std::string> order;
  auto body = [&](std::string name, bool retry_first) {
    // The name and retry_first are copied because they are parameters of body, gone by the time
    // the script runs; the counters outlive Execute and are captured by reference.
    return [&, name, retry_first](int run) -> std::optional<TaskUnitRunResult> {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now without overwriting a higher value: a failed exchange reloads p, so
      // with now 2 and another thread having just stored 2 the loop ends.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(name + "#" + std::to_string(run));
      }
      // Holds each run long enough for others to overlap it, so a broken limit would show in peak.
      std::this_thread::sleep_for(30ms);
      --running;
      return retry_first && run == 1 ? Retry() : Ok();
    };
  };
  std::vector<std::shared_ptr<ScriptedUnit>> units;
  for (int i = 1; i <= 5; ++i) units.push_back(std::make_shared<ScriptedUnit>(body("u" + std::to_string(i), i == 5)));
  for (auto& u : units) ex.Append(u, 3);
  ex.Execute();
  EXPECT_LE(peak.load(), 2);
  // u5 asked for a retry after the queue ran empty; it runs again only after the others ended.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.back(), "u5#2");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(units[i - 1]->runs(), 1);
}

TEST(TaskExecutorTest, ASourceBuildsUnitsOnlyAsTheyAreTakenInTheOrderOfAppendingThemAll) {
  TaskExecutor ex;
  // Running one unit at a time makes the order and the made counts below exact.
  ex.SetParallel(1);
  std::mutex mu;
  std::vector<std::string> order;
  int made = 0;  // guarded by mu
  std::vector<std::shared_ptr<ScriptedUnit>> units;
  auto unit = [&](std::string name, bool retry_first) {
    return std::make_shared<ScriptedUnit>([&, name, retry_first](int run) -> std::optional<TaskUnitRunResult> {
      {
        std::lock_guard lock(mu);
        order.push_back(name + "#" + std::to_string(run) + " made " + std::to_string(made));
      }
      if (name == "s1" && run == 1) ex.Append(units.back(), 0);  // appended while the source lasts
      return retry_first && run == 1 ? Retry() : Ok();
    });
  };
  ex.Append(unit("a1", false), 0);
  units.push_back(unit("late", false));
  std::vector<std::string> ids;
  // The source is handed an info that already has its id, and returns null after three units to
  // say it is used up. The second argument, 1, leaves s1 the one retry it asks for.
  ex.SetSource(
      [&, n = 0](const TaskInfo& info) mutable -> std::shared_ptr<TaskUnit> {
        if (n == 3) return nullptr;
        ++n;
        std::lock_guard lock(mu);
        ++made;
        ids.push_back(info.Id());
        return unit("s" + std::to_string(n), n == 1);
      },
      1);
  ex.Execute();
  // Each unit of the source is made when the previous one has run; s1's retry and the unit
  // appended meanwhile wait behind the source's last unit.
  EXPECT_EQ(order, (std::vector<std::string>{"a1#1 made 0", "s1#1 made 1", "s2#1 made 2", "s3#1 made 3",
                                             "late#1 made 3", "s1#2 made 3"}));
  // Ids follow the order in which units enter: a1 takes 1, s1 takes 2, late takes 3 during s1's
  // first run, then s2 and s3 take 4 and 5.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "5"}));
  EXPECT_EQ(units.back()->info_->Id(), "3");
  EXPECT_EQ(ex.Count(), 0);
}

TEST(TaskExecutorTest, StopDropsTheQueueAndWakesRetryWaits) {
  TaskExecutor ex;
  ex.SetParallel(1);
  auto waiting = std::make_shared<ScriptedUnit>([](int) { return Retry(); });
  waiting->wait_ = 1h;
  auto never = std::make_shared<ScriptedUnit>([](int) { return Ok(); });
  ex.Append(waiting, 5);
  ex.Append(never, 0);
  // Waits for the first run to start, then 50 ms more, so that the unit should be in its hour-long
  // retry wait when Stop is called.
  std::jthread stopper([&] {
    while (waiting->runs() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ex.Stop();
  });
  ex.Execute();  // returns although the retry wait is an hour
  EXPECT_EQ(waiting->runs(), 1);
  EXPECT_EQ(never->runs(), 0);
  EXPECT_EQ(ex.Count(), 0);
  EXPECT_TRUE(ex.Stopped());
}

}  // namespace
}  // namespace velmora::download
