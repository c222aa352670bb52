/*
 * Lets six threads share a pool of two connections, so callers have to wait for one, and checks
 * that no update fails or gets lost.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/task_storage.h"
#include "store_fixture.h"

namespace velmora::testing {
namespace {

TEST_F(StoreTest, PoolLimitMakesCallersWaitInsteadOfFailing) {
  db().SetMaxIdleConns(1);
  db().SetMaxOpenConns(2);
  TaskStore tasks(db());
  TaskStorage task;
  task.total_file_count = 1000;  // the counters stop at the total
  ASSERT_TRUE(tasks.SaveTask(task));
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i)
          if (!tasks.UpdateTaskAddUpCount(task, "", 1, 0)) ++failures;
      });
  }
  // The threads were joined at the end of the block, so all 6 * 100 updates are done; 600 stays
  // below the total of 1000.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tasks.GetTaskById(task.id)->upload_suc_file_count, 600);
}

}  // namespace
}  // namespace velmora::testing
