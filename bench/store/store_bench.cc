// The page's queries and the download callbacks' log saves on a large store, each measured
// through the storages and, as the peer, as the same SQL run directly through the sqlite3 C API
// on its own connection to the same file, alternating in the same run.
#include <sqlite3.h>

#include "bench/common/raw_sqlite.h"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Task ids run from 1 to kTasks, and the queries and saves in main pick their ids from that range.
constexpr int kTasks = 10'000;
constexpr int kLogsPerTask = 100;  // 1,000,000 transfer records
constexpr int kQueryRuns = 300;
constexpr int kSaves = 5'000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50 = 0, p99 = 0;
};
// Sorts its own copy and picks by index, without interpolation: for 300 samples p50 is element 150
// and p99 element 297, counted from 0. The list must not be empty, or size() - 1 would wrap
// around.
Stats Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Ends the process with status 1, so the code after a call can rely on the condition that was
// checked.
void Die(const std::string& what) {
  std::fprintf(stderr, "store bench: %s\n", what.c_str());
  std::exit(1);
}

using Raw = velmora::bench::RawSqlite;

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the temporary strings made from
// literals may be gone by the time the statement runs.
void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }

// Writes all tasks and records inside one transaction, so that a million inserts do not each pay
// for a commit. The fixed seed repeats the same random values in each run. An error returned from
// the callback ends up in `r` and stops the bench.
void Fill(Db& db) {
  std::mt19937 rng(7);
  auto r = db.Transaction([&](DbSession& s) -> DbStatus {
    const Time base{1696982400, 0, 8 * 3600};
    for (int t = 1; t <= kTasks; ++t) {
      // Task t is created 37 * t seconds after the base plus a fraction of a second, so creation
      // order follows the id. The status is drawn from 1 to 4; about three quarters of the tasks
      // therefore match the three statuses that the raw list query asks for.
      std::vector<DbValue> task{int64_t{t}, fmt::format("{:032x}", t), std::string("hv-user"), std::string("1234567"),
                                std::string(R"(["/我的资源/folder"])"), int64_t{1 + int64_t(rng() % 4)},
                                FormatDbTime(Time{base.seconds + t * 37, int32_t(rng() % 1000000000), base.offset}),
                                std::string("传输完成")};
      auto ok = s.Exec(
          "INSERT INTO task_storages (id, task_md5, hv_uid, bd_uid, src_path, status, create_at, message, type, "
          "progress, total_file_count, download_suc_file_count, upload_suc_file_count, update_at, reason, counted, "
          "bd_link, bd_code, hv_link, hv_code, dst_file_id, fmd5, save_to) VALUES (?,?,?,?,?,?,?,?,'file',0,100,100,"
          "100,'2023-10-11 11:35:57+08:00',' ',1,'','','','','F0','','D:/save')",
          task);
      if (!ok) return std::unexpected(ok.error());
      // Each task gets 100 records with statuses from 1 to 4. Asking for statuses 3 and 4, as the
      // queries below do, matches about 50 of them.
      for (int l = 0; l < kLogsPerTask; ++l) {
        std::vector<DbValue> log{int64_t{t}, fmt::format("file-{:03d}.bin", l),
                                 fmt::format("/我的资源/folder/file-{:03d}.bin", l), int64_t{1 + int64_t(rng() % 4)},
                                 FormatDbTime(Time{base.seconds + t * 37 + l, int32_t(rng() % 1000000000), base.offset}),
                                 fmt::format("{:032x}", rng())};
        // Numbered marks let one value serve twice: ?5 fills both create_at and update_at. ?6, the
        // random fmd5, stands before ?2 in the list but is still the sixth value of `log`.
        auto lok = s.Exec(
            "INSERT INTO log_storages (task_id, hv_uid, bd_uid, task_md5, src_path, is_dir, dst_file_id, fmd5, "
            "file_size, file_name, path, status, hvfid, hvgcid, save_to, create_at, update_at, reason) VALUES "
            "(?1,'hv-user','1234567','','[]',0,'F0',?6,1048576,?2,?3,?4,'','','D:/save',?5,?5,' ')",
            log);
        if (!lok) return std::unexpected(lok.error());
      }
    }
    return {};
  });
  if (!r) Die("fill: " + r.error().message);
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place with the unique suffix.
  char tmpl[] = "/tmp/velmora-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  {
    // Everything that uses the database lives in this block, so it is destroyed before remove_all
    // deletes the directory.
    auto store = InitDb(dir);
    if (!store) Die(store.error());
    Db& db = *store->db;
    auto fill_start = Clock::now();
    Fill(db);
    std::printf("filled %d tasks and %d records in %.1f s\n", kTasks, kTasks * kLogsPerTask,
                Ms(Clock::now() - fill_start) / 1000);
    std::fflush(stdout);

    TaskStore tasks(db);
    TansferLogStore logs(db);
    Raw raw(db.Path(), SQLITE_OPEN_READWRITE);
    // Shared by the count and the list, so marks 1 to 5 mean the same in both: the two user ids,
    // then three statuses. The list adds its limit and offset as 6 and 7.
    const char* kWhereTask = " FROM `task_storages` WHERE (bd_uid = ? and hv_uid = ?) AND (status in (?,?,?))";
    auto* count_task = raw.Prepare((std::string("SELECT count(*)") + kWhereTask).c_str());
    auto* list_task = raw.Prepare(
        (std::string("SELECT `id`,`task_md5`,`hv_uid`,`bd_uid`,`src_path`,`bd_link`,`bd_code`,`hv_link`,`hv_code`,"
                     "`dst_file_id`,`fmd5`,`save_to`,`type`,`status`,`progress`,`message`,`total_file_count`,"
                     "`download_suc_file_count`,`upload_suc_file_count`,`create_at`,`update_at`,`reason`,`counted`") +
         kWhereTask + " ORDER BY create_at desc LIMIT ? OFFSET ?")
            .c_str());
    auto* list_tlog = raw.Prepare(
        "SELECT `id`,`task_id`,`hv_uid`,`bd_uid`,`task_md5`,`src_path`,`is_dir`,`dst_file_id`,`fmd5`,`file_size`,"
        "`file_name`,`path`,`status`,`hvfid`,`hvgcid`,`save_to`,`create_at`,`update_at`,`reason` FROM `log_storages` "
        "WHERE (bd_uid = ? and hv_uid = ? and task_id = ? and is_dir = false) AND (status in (?,?)) ORDER BY "
        "update_at desc LIMIT ? OFFSET ?");

    // Separate from the generator in Fill, with a fixed seed, so each run of the bench asks for
    // the same task ids.
    std::mt19937 rng(11);
    std::vector<double> ours_task, raw_task, ours_tlog, raw_tlog;
    // The order alternates so that neither side always finds the pages warmed by the other.
    for (int i = 0; i < kQueryRuns; ++i) {
      // Cycles through 0, 10, 20, 30 and 40, which covers the first five pages of ten.
      const int64_t offset = (i % 5) * 10;
      const int64_t task_id = 1 + int64_t(rng() % kTasks);
      auto ours_list_task = [&] {
        auto t0 = Clock::now();
        auto page = tasks.ListTask("1234567", "hv-user", 1, offset, 10);
        ours_task.push_back(Ms(Clock::now() - t0));
        // Checked after the sample is taken, so the check costs no measured time. The page has to
        // be full: thousands of tasks match, far more than the largest offset needs.
        if (!page || page->list.size() != 10) Die("ListTask");
      };
      auto raw_list_task = [&] {
        auto t0 = Clock::now();
        for (auto* s : {count_task, list_task}) {
          Text(s, 1, "1234567");
          Text(s, 2, "hv-user");
          sqlite3_bind_int64(s, 3, 4);
          sqlite3_bind_int64(s, 4, 1);
          sqlite3_bind_int64(s, 5, 3);
        }
        // One row more than the page of 10 that the store is asked for, so a complete answer has
        // 11 rows.
        sqlite3_bind_int64(list_task, 6, 11);
        sqlite3_bind_int64(list_task, 7, offset);
        // The sample covers both statements, the count and the page, together with binding their
        // values.
        raw.Rows(count_task);
        size_t n = raw.Rows(list_task);
        raw_task.push_back(Ms(Clock::now() - t0));
        if (n != 11) Die("raw ListTask");
      };
      auto ours_list_tlog = [&] {
        auto t0 = Clock::now();
        auto page = logs.ListTLog("1234567", "hv-user", task_id, {3, 4}, 0, 10);
        ours_tlog.push_back(Ms(Clock::now() - t0));
        // Just an empty page counts as a failure here, because the number of matching records
        // varies with the random statuses.
        if (!page || page->list.empty()) Die("ListTLog");
      };
      auto raw_list_tlog = [&] {
        auto t0 = Clock::now();
        Text(list_tlog, 1, "1234567");
        Text(list_tlog, 2, "hv-user");
        sqlite3_bind_int64(list_tlog, 3, task_id);
        sqlite3_bind_int64(list_tlog, 4, 3);
        sqlite3_bind_int64(list_tlog, 5, 4);
        sqlite3_bind_int64(list_tlog, 6, 11);
        sqlite3_bind_int64(list_tlog, 7, 0);
        raw.Rows(list_tlog);
        raw_tlog.push_back(Ms(Clock::now() - t0));
      };
      if (i % 2 == 0) {
        ours_list_task();
        raw_list_task();
        ours_list_tlog();
        raw_list_tlog();
      } else {
        raw_list_task();
        ours_list_task();
        raw_list_tlog();
        ours_list_tlog();
      }
    }

    // Bulk saves of new records (lookup, then insert), as the download callbacks do.
    auto* find_log = raw.Prepare(
        "SELECT `id`,`task_id`,`hv_uid`,`bd_uid`,`task_md5`,`src_path`,`is_dir`,`dst_file_id`,`fmd5`,`file_size`,"
        "`file_name`,`path`,`status`,`hvfid`,`hvgcid`,`save_to`,`create_at`,`update_at`,`reason` FROM `log_storages` "
        "WHERE (task_id = ? and hv_uid = ? and bd_uid = ? and task_md5 = ? and dst_file_id = ? and file_name = ? and "
        "path = ?) ORDER BY `id` LIMIT ? OFFSET ?");
    auto* insert_log = raw.Prepare(
        "INSERT INTO `log_storages` (`task_id`,`hv_uid`,`bd_uid`,`task_md5`,`src_path`,`is_dir`,`dst_file_id`,`fmd5`,"
        "`file_size`,`file_name`,`path`,`status`,`hvfid`,`hvgcid`,`save_to`,`create_at`,`update_at`,`reason`) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // The braces start both sums at zero; a plain duration variable would begin with an
    // indeterminate value.
    Clock::duration ours_saves{}, raw_saves{};
    for (int i = 0; i < kSaves; ++i) {
      TansferLogStorage log;
      // Runs from 1 to 5,000 here, since kSaves is below kTasks; each of these tasks gets one
      // record from either side.
      log.task_id = 1 + i % kTasks;
      log.hv_uid = "hv-user";
      log.bd_uid = "1234567";
      log.src_path = R"(["/我的资源/folder"])";
      log.dst_file_id = "F0";
      log.fmd5 = fmt::format("{:032x}", i);
      log.file_size = 4096;
      log.file_name = fmt::format("new-{}.bin", i);
      log.path = "/我的资源/folder/" + log.file_name;
      log.status = 1;
      log.save_to = "D:/save";
      log.create_at = log.update_at = Time::Now();
      log.reason = " ";
      // The clock starts once the record is built, so preparing its strings is not measured.
      auto t0 = Clock::now();
      if (!logs.SaveTlog(log)) Die("SaveTlog");
      ours_saves += Clock::now() - t0;

      // The raw side needs a name of its own. With new-<i> its lookup would match the record that
      // the store has just saved, and the row check below would end the bench.
      log.file_name = fmt::format("raw-{}.bin", i);
      log.path = "/我的资源/folder/" + log.file_name;
      t0 = Clock::now();
      // The store was handed a Time, so the raw side turns it into text within its own measured
      // time.
      std::string created = FormatDbTime(log.create_at);
      sqlite3_bind_int64(find_log, 1, log.task_id);
      Text(find_log, 2, log.hv_uid);
      Text(find_log, 3, log.bd_uid);
      Text(find_log, 4, log.task_md5);
      Text(find_log, 5, log.dst_file_id);
      Text(find_log, 6, log.file_name);
      Text(find_log, 7, log.path);
      // Limit 1 and offset 0: the lookup wants one match at most, and for a new record it has to
      // find none.
      sqlite3_bind_int64(find_log, 8, 1);
      sqlite3_bind_int64(find_log, 9, 0);
      if (raw.Rows(find_log) != 0) Die("raw lookup");
      sqlite3_bind_int64(insert_log, 1, log.task_id);
      Text(insert_log, 2, log.hv_uid);
      Text(insert_log, 3, log.bd_uid);
      Text(insert_log, 4, log.task_md5);
      Text(insert_log, 5, log.src_path);
      sqlite3_bind_int64(insert_log, 6, 0);
      Text(insert_log, 7, log.dst_file_id);
      Text(insert_log, 8, log.fmd5);
      sqlite3_bind_int64(insert_log, 9, log.file_size);
      Text(insert_log, 10, log.file_name);
      Text(insert_log, 11, log.path);
      sqlite3_bind_int64(insert_log, 12, log.status);
      Text(insert_log, 13, log.hvfid);
      Text(insert_log, 14, log.hvgcid);
      Text(insert_log, 15, log.save_to);
      Text(insert_log, 16, created);
      Text(insert_log, 17, created);
      Text(insert_log, 18, log.reason);
      raw.Rows(insert_log);
      raw_saves += Clock::now() - t0;
    }

    Stats ot = Percentiles(ours_task), rt = Percentiles(raw_task);
    Stats ol = Percentiles(ours_tlog), rl = Percentiles(raw_tlog);
    // Saves per second from the summed milliseconds: 5,000 saves in 250 ms give 20,000.
    double ours_rate = kSaves / (Ms(ours_saves) / 1000), raw_rate = kSaves / (Ms(raw_saves) / 1000);
    std::printf("ListTask  store p50=%.3f ms p99=%.3f ms | sqlite3 p50=%.3f ms p99=%.3f ms\n", ot.p50, ot.p99, rt.p50,
                rt.p99);
    std::printf("ListTLog  store p50=%.3f ms p99=%.3f ms | sqlite3 p50=%.3f ms p99=%.3f ms\n", ol.p50, ol.p99, rl.p50,
                rl.p99);
    std::printf("SaveTlog  store %.0f/s | sqlite3 %.0f/s\n", ours_rate, raw_rate);
    // The ratios point in opposite directions. The two list ratios divide times, so above 1 means
    // the store is slower than sqlite3; the save ratio divides rates, so there a value below 1
    // means it is slower.
    std::printf("store: list_task_p99_ms=%.3f list_task_vs_sqlite=%.2f list_tlog_vs_sqlite=%.2f save_tlog_per_s=%.0f "
                "save_tlog_vs_sqlite=%.2f\n",
                ot.p99, ot.p50 / rt.p50, ol.p50 / rl.p50, ours_rate, ours_rate / raw_rate);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
