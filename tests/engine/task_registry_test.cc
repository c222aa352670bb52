#include "engine/task_registry.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::engine
