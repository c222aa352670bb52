#include "engine/task_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/task_states.h"
#include "engine_fixture.h"

namespace velmora::engine {
namespace {

TEST(TaskRegistryTest, ActiveWhileRunningOrWithRecordsInFlight) {
  TaskRegistry reg;
  TaskStorage t;
  t.id = 7;
  EXPECT_FALSE(reg.IsActiveTask(t));

  reg.SetRunningTask(t);
  reg.SetTaskLog(7, 100);
  reg.SetTaskLog(7, 101);
  EXPECT_TRUE(reg.IsActiveTask(t));

  // The runner ended; two uploads still in flight.
  reg.DeleteRunningTask(t);
  EXPECT_TRUE(reg.IsActiveTask(t));
  reg.DeleteTaskLog(7, 100);
  EXPECT_TRUE(reg.IsActiveTask(t));
  reg.DeleteTaskLog(7, 101);
  EXPECT_FALSE(reg.CheckTaskRunning(7));
  EXPECT_FALSE(reg.IsActiveTask(t));

  // Another task's records never count for this one; removing an unknown record is harmless.
  reg.SetTaskLog(8, 100);
  reg.DeleteTaskLog(9, 100);
  EXPECT_FALSE(reg.IsActiveTask(t));
  EXPECT_TRUE(reg.CheckTaskRunning(8));
}

using UpdateTaskStatusTest = testing::EngineStoreTest;

TEST_F(UpdateTaskStatusTest, WritesOnlyWhatIsSetAndStampsTheUpdateTime) {
  TaskStorage t = NewTask({"/a"});
  TaskStore tasks(db());
  t.total_file_count = 9;
  ASSERT_TRUE(tasks.SaveTask(t));
  const Time before = Time::Now();

  TaskStorage change;
  change.id = t.id;
  change.status = kTaskRunning;  // message empty, counts 0
  ASSERT_TRUE(UpdateTaskStatus(tasks, change));

  auto stored = tasks.GetTaskById(t.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 1);
  EXPECT_EQ(stored->message, "任务等待中...");
  EXPECT_EQ(stored->total_file_count, 9);
  EXPECT_GE(stored->update_at, before);
}

// Once MarkDeleted returns no save of the task is running and none runs again; its leftovers go
// to whoever takes them first, once.
TEST(TaskRegistryTest, ADeletedTaskIsNeverSavedAgain) {
  TaskRegistry registry;
  std::atomic<bool> inside{false}, release{false};
  std::jthread saver([&] {
    EXPECT_TRUE(registry.WhileLive(7, [&] {
      inside = true;
      while (!release) std::this_thread::yield();
    }));
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> marked{false};
  std::jthread deleter([&] {
    registry.MarkDeleted(7, {"/stage/a", "/stage/b"});
    marked = true;
  });
  // The deletion waits for the save in progress (a pause here can only hide a fault, never make one).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(marked.load());
  release = true;
  deleter.join();
  EXPECT_TRUE(registry.IsDeleted(7));
  EXPECT_FALSE(registry.IsDeleted(8));
  bool ran = false;
  EXPECT_FALSE(registry.WhileLive(7, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(registry.WhileLive(8, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(registry.TakeLeftovers(7), (std::vector<std::filesystem::path>{"/stage/a", "/stage/b"}));
  EXPECT_TRUE(registry.TakeLeftovers(7).empty());
}

}  // namespace
}  // namespace velmora::engine
