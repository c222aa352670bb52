// The whole store under the engine's load: several writers and readers at once on one database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "store_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// The engine's load in small: counter updates from the uploads and the download callbacks, log
// saves, and the page's list queries, all at once on the one database.
TEST_F(StoreTest, ConcurrentWritersLoseNothingAndNeverSeeBusy) {
  TaskStore tasks(db());
  TansferLogStore logs(db());
  TaskStorage task;
  task.bd_uid = "bd";
  task.hv_uid = "hv";
  task.status = 1;
  task.total_file_count = int64_t{1} << 40;  // the counters stop at the total
  ASSERT_TRUE(tasks.SaveTask(task));

  constexpr int kThreads = 8;
  std::atomic<int64_t> up_adds{0}, dl_adds{0}, saves{0}, lists{0};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  // What each thread saved, file name to the status its row must hold (an upload is final).
  std::vector<std::map<std::string, int64_t>> saved(kThreads);
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(errors_mu);
    if (errors.size() < 20) errors.push_back(what);
  };

  const auto deadline = std::chrono::steady_clock::now() + 3s;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < deadline; ++i) {
          if (auto r = tasks.UpdateTaskAddUpCount(task, "", 1, 0); r) ++up_adds;
          else fail("up: " + r.error().message);
          if (auto r = tasks.UpdateTaskAddDlCount(task); r) ++dl_adds;
          else fail("dl: " + r.error().message);
          TansferLogStorage log;
          log.task_id = task.id;
          log.bd_uid = "bd";
          log.hv_uid = "hv";
          log.file_name = "f" + std::to_string(t) + "-" + std::to_string(i % 50);  // new rows and updates
          log.path = "/" + log.file_name;
          log.status = i % 2 ? 2 : 1;
          if (auto r = logs.SaveTlog(log); r) {
            ++saves;
            int64_t& status = saved[t][log.file_name];
            if (status != TansferLogStore::kStatusUploaded) status = log.status;
          } else {
            fail("save: " + r.error().message);
          }
          if (t % 4 == 0) {
            if (auto r = tasks.ListTask("bd", "hv", 1, 0, 10); r) ++lists;
            else fail("list: " + r.error().message);
            if (auto r = logs.ListTLog("bd", "hv", task.id, {}, 0, 10); !r) fail("tlog: " + r.error().message);
          }
        }
      });
    }
    std::this_thread::sleep_until(deadline);
  }  // stopped and joined

  EXPECT_TRUE(errors.empty()) << errors.front();
  auto got = tasks.GetTaskById(task.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->upload_suc_file_count, up_adds.load());
  EXPECT_EQ(got->download_suc_file_count, dl_adds.load());
  EXPECT_GT(up_adds.load(), kThreads);
  EXPECT_GT(lists.load(), 0);
  // One row per file saved, holding its last save: no save was lost or doubled.
  std::map<std::string, int64_t> want;
  for (const auto& thread_saved : saved) want.insert(thread_saved.begin(), thread_saved.end());
  std::map<std::string, int64_t> rows;
  auto r = db().Query("SELECT file_name, status FROM log_storages", {}, [&](const DbRow& row) {
    EXPECT_TRUE(rows.emplace(row.Text(0), row.Int(1)).second) << "two rows for " << row.Text(0);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rows, want);
  EXPECT_GT(saves.load(), int64_t{kThreads});
}

}  // namespace
}  // namespace velmora::testing
