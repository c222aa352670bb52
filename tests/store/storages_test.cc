/*
 * Runs the task, transfer log and file info stores against a SQLite file, and checks the record,
 * JSON, digest and file helpers beside them. The plain tests work on values in memory or on a
 * temporary folder. The fixture tests build on StoreTest, whose constructor has already opened the
 * database when a derived fixture binds its store member to that connection. Rows go in through
 * the store's own save calls, which write the row id back into the record, and later expectations
 * compare those ids. Raw SQL steps in where a row needs a state the test sets by hand, or must be
 * read past the store.
 */
#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "store/bd_file_info_storage.h"
#include "store/file_util.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "store_fixture.h"
#include "util/json_text.h"
#include "util/md5.h"

namespace velmora::testing {
namespace {

TEST(TaskRecordTest, SrcPathIsCompactJsonWithGoEscapes) {
  TaskStorage t;
  t.SetSrcPath({"/a b/<x>&y", "/引号\"\\", "/ctl\x01\u2028"});
  EXPECT_EQ(t.src_path, R"(["/a b/\u003cx\u003e\u0026y","/引号\"\\","/ctl\u0001\u2028"])");
  t.SetSrcPath({});
  // An empty list is stored as an empty JSON array, not as an empty string, so the column still
  // parses as JSON.
  EXPECT_EQ(t.src_path, "[]");
}

TEST(TaskRecordTest, TaskMd5IdentifiesTheRequest) {
  TaskStorage file;
  file.type = "file";
  file.hv_uid = "hv";
  file.bd_uid = "bd";
  file.dst_file_id = "F1";
  file.bd_link = "ignored";
  file.SetSrcPath({"/a", "/b"});
  file.SetTaskMd5();
  // For type "file" the digest input is hv_uid, bd_uid, the src_path text and dst_file_id, joined
  // without separators: "hv" + "bd" + the array + "F1". The bd_link set above plays no part.
  EXPECT_EQ(file.task_md5, Md5Hex(R"(hvbd["/a","/b"]F1)"));

  // Row id and creation time are outside the digest, so the same request made later gets the same
  // task_md5 and can be found by it.
  TaskStorage same = file;
  same.id = 99;
  same.create_at = Time::Now();
  same.SetTaskMd5();
  EXPECT_EQ(same.task_md5, file.task_md5);

  // The sources are hashed as their JSON text, so the same two paths in another order count as
  // another request.
  TaskStorage reordered = file;
  reordered.SetSrcPath({"/b", "/a"});
  reordered.SetTaskMd5();
  EXPECT_NE(reordered.task_md5, file.task_md5);

  // The copy still carries src_path and dst_file_id from the file task. The expected input holds
  // just the two uids, the link and the code, which shows that type decides which fields are
  // hashed.
  TaskStorage link = file;
  link.type = "link";
  link.bd_link = "https://pan.example/s/1x";
  link.bd_code = "abcd";
  link.SetTaskMd5();
  EXPECT_EQ(link.task_md5, Md5Hex("hvbdhttps://pan.example/s/1xabcd"));
  EXPECT_EQ(link.task_md5.size(), 32u);
}

TEST(TaskRecordTest, PageJsonKeysAndTimes) {
  TaskStorage t;
  t.id = 3;
  t.save_to = "D:/x";
  t.download_suc_file_count = 2;
  t.upload_suc_file_count = 1;
  t.counted = true;
  // The three parts are Unix seconds, nanoseconds and the zone offset in seconds. 1696995357 is
  // 03:35:57 UTC on 2023-10-11, so the +8 hour offset prints 11:35:57, and 42,100,000 ns prints as
  // .0421 with its trailing zeros dropped.
  t.create_at = Time{1696995357, 42'100'000, 8 * 3600};
  nlohmann::ordered_json j = t;
  // Both key order and key names are fixed here. Several keys differ from the members they come
  // from: save_to is written as saveto, download_suc_file_count as dl_suc_file_count, create_at as
  // created. A time that was never set prints as year 1 in UTC.
  EXPECT_EQ(GoJson(j),
            R"({"id":3,"task_md5":"","hv_uid":"","bd_uid":"","src_path":"","bd_link":"","bd_code":"","hv_link":"",)"
            R"("hv_code":"","dst_file_id":"","fmd5":"","saveto":"D:/x","type":"","status":0,"progress":0,"message":"",)"
            R"("total_file_count":0,"dl_suc_file_count":2,"up_suc_file_count":1,)"
            R"("created":"2023-10-11T11:35:57.0421+08:00","updated":"0001-01-01T00:00:00Z","reason":"","counted":true})");

  TansferLogStorage l;
  l.is_dir = true;
  l.save_to = "s";
  nlohmann::ordered_json lj = l;
  EXPECT_EQ(GoJson(lj),
            R"({"id":0,"task_id":0,"hv_uid":"","bd_uid":"","task_md5":"","src_path":"","is_dir":true,"dst_file_id":"",)"
            R"("fmd5":"","file_size":0,"file_name":"","path":"","status":0,"hvfid":"","hvgcid":"","saveto":"s",)"
            R"("created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z","reason":""})");
  EXPECT_EQ(lj["saveto"], "s");
  EXPECT_EQ(lj["created"], "0001-01-01T00:00:00Z");
}

// Creates tasks with predictable creation times, so the tests can state the exact order of a
// listing, and reduces pages to row ids for comparison.
class TaskStoreTest : public StoreTest {
 protected:
  // A task of the pair (bd, hv) with a creation time `minute` minutes into the day.
  TaskStorage Add(std::string bd, std::string hv, int64_t status, int minute) {
    TaskStorage t;
    t.bd_uid = std::move(bd);
    t.hv_uid = std::move(hv);
    t.status = status;
    // The base is midnight UTC on 2023-10-11, which reads 08:00 at the +08:00 offset. Minute 5 is
    // therefore 1696982700, and a larger minute means a newer task.
    t.create_at = Time{1696982400 + minute * 60, 0, 8 * 3600};
    t.message = "m" + std::to_string(minute);
    // EXPECT is needed here because ASSERT macros compile only in functions returning void. The
    // save fills in t.id, so the returned copy identifies its row.
    EXPECT_TRUE(tasks_.SaveTask(t));
    return t;
  }
  // Keeps the order of the page, so comparing ids checks the sorting as well as the selection.
  static std::vector<int64_t> Ids(const Page<TaskStorage>& p) {
    std::vector<int64_t> ids;
    for (const auto& t : p.list) ids.push_back(t.id);
    return ids;
  }

  TaskStore tasks_{db()};
};

TEST_F(TaskStoreTest, ListTaskGroups) {
  // Five tasks belong to the pair under test. The last two added share only one uid with it, so a
  // query that filtered on a single uid would return them.
  auto s1 = Add("bd", "hv", 1, 1);
  auto s2 = Add("bd", "hv", 2, 2);
  auto s3 = Add("bd", "hv", 3, 3);
  auto s4 = Add("bd", "hv", 4, 4);
  auto s2b = Add("bd", "hv", 2, 5);
  Add("bd", "other", 1, 6);
  Add("other", "hv", 2, 7);

  auto finished = tasks_.ListTask("bd", "hv", 2, 0, 10);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(Ids(*finished), (std::vector<int64_t>{s2b.id, s2.id}));  // newest first
  EXPECT_EQ(finished->total, 2);

  // Every status tried here other than 2, even the unused -5, selects the same group: the pair's
  // tasks that are not in status 2, newest first. The argument picks one of two groups and is not
  // an exact filter.
  for (int64_t status : {0, 1, 3, 4, -5}) {
    auto running = tasks_.ListTask("bd", "hv", status, 0, 10);
    ASSERT_TRUE(running);
    EXPECT_EQ(Ids(*running), (std::vector<int64_t>{s4.id, s3.id, s1.id})) << status;
    EXPECT_EQ(running->total, 3);
  }

  // This call does filter exactly. An empty status list means no filter and gives all five tasks
  // of the pair, while {3} gives just s3.
  auto by_status = tasks_.ListTaskByStatus("bd", "hv", {}, 0, 10);
  ASSERT_TRUE(by_status);
  EXPECT_EQ(by_status->total, 5);
  auto only_3 = tasks_.ListTaskByStatus("bd", "hv", {3}, 0, 10);
  ASSERT_TRUE(only_3);
  EXPECT_EQ(Ids(*only_3), std::vector<int64_t>{s3.id});
}

TEST_F(TaskStoreTest, OffsetPagingAtSizeAndSizePlusOne) {
  // want_next is offset + size when more rows follow and the unchanged offset otherwise. With 7
  // rows, offset 3 and size 3, rows 3 to 5 are returned, row 6 remains, and the next offset is 6.
  struct Case {
    int rows;
    int64_t offset, size;
    size_t want_len;
    bool want_more;
    int64_t want_next;
  };
  const Case cases[] = {
      {3, 0, 3, 3, false, 0},   // exactly size rows
      {4, 0, 3, 3, true, 3},    // size + 1 rows
      {4, 3, 3, 1, false, 3},   // the last page keeps its offset
      {7, 3, 3, 3, true, 6},    // a middle page
      {0, 0, 10, 0, false, 0},  // nothing at all
  };
  for (const auto& c : cases) {
    // Rows of the previous case would add to total and shift the pages, so each case starts from
    // an empty table.
    Exec("DELETE FROM task_storages");
    for (int i = 0; i < c.rows; ++i) Add("bd", "hv", 4, i);
    auto page = tasks_.ListTask("bd", "hv", 4, c.offset, c.size);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->list.size(), c.want_len) << c.rows << "/" << c.offset;
    EXPECT_EQ(page->more, c.want_more) << c.rows << "/" << c.offset;
    EXPECT_EQ(page->next_page, c.want_next) << c.rows << "/" << c.offset;
    // The total counts all matching rows, whatever part of them the page holds.
    EXPECT_EQ(page->total, c.rows);
  }
}

TEST_F(TaskStoreTest, CounterUpdatesTouchOnlyTheirColumns) {
  TaskStorage t = Add("bd", "hv", 1, 1);
  // The counters are capped by the total, so it is set well above the counts that follow;
  // otherwise the cap would hide the additions.
  t.total_file_count = 100;
  ASSERT_TRUE(tasks_.SaveTask(t));
  const Time before = tasks_.GetTaskById(t.id)->update_at;

  // An empty message and a status of 0 mean "leave as is": the row keeps "m1" and status 1,
  // update_at does not move, and the count goes from 0 to 2.
  ASSERT_TRUE(tasks_.UpdateTaskAddUpCount(t, "", 2, 0));
  auto got = tasks_.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->upload_suc_file_count, 2);
  EXPECT_EQ(got->message, "m1");
  EXPECT_EQ(got->status, 1);
  EXPECT_EQ(got->update_at, before);

  // A non-empty message and a non-zero status are written together with the addition, which takes
  // the count from 2 to 3.
  ASSERT_TRUE(tasks_.UpdateTaskAddUpCount(t, "传输完成", 1, 2));
  got = tasks_.GetTaskById(t.id);
  EXPECT_EQ(got->upload_suc_file_count, 3);
  EXPECT_EQ(got->message, "传输完成");
  EXPECT_EQ(got->status, 2);

  // The download update stores the record's total, here 17 in place of 100, and adds one per call.
  // The upload count stays at 3 although t never had that value set, so the call must not write
  // the whole record.
  t.total_file_count = 17;
  ASSERT_TRUE(tasks_.UpdateTaskAddDlCount(t));
  ASSERT_TRUE(tasks_.UpdateTaskAddDlCount(t));
  got = tasks_.GetTaskById(t.id);
  EXPECT_EQ(got->total_file_count, 17);
  EXPECT_EQ(got->download_suc_file_count, 2);
  EXPECT_FALSE(got->update_at.IsZero());
  EXPECT_EQ(got->upload_suc_file_count, 3);
}

// A file uploaded or downloaded twice (a retried record, rows doubled by an older version) must
// not push a task past its files.
TEST_F(TaskStoreTest, CountersNeverExceedTheTotal) {
  TaskStorage t = Add("bd", "hv", 1, 1);
  t.total_file_count = 2;
  ASSERT_TRUE(tasks_.SaveTask(t));
  // Three additions of one against a total of 2 run 1, 2, 2. The call that meets the cap still
  // reports success, and each counter is capped by itself.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks_.UpdateTaskAddUpCount(t, "", 1, 0));
    ASSERT_TRUE(tasks_.UpdateTaskAddDlCount(t));
  }
  auto got = tasks_.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->upload_suc_file_count, 2);
  EXPECT_EQ(got->download_suc_file_count, 2);
}

TEST_F(TaskStoreTest, OverwriteNeverBringsBackADeletedTask) {
  TaskStorage t = Add("bd", "hv", 1, 1);
  // The row was saved with the message "m1", so reading back an empty one shows that it was
  // replaced. UpdateTaskAddUpCount differs: there an empty message keeps the old text.
  t.message = "";
  t.total_file_count = 0;
  ASSERT_TRUE(tasks_.OverwriteTask(t));
  auto got = tasks_.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "") << "every column is written, zero values included";
  ASSERT_TRUE(tasks_.DeleteTask(t.id));
  // With its row gone the overwrite fails with a not-found error and inserts nothing, so a caller
  // still holding a stale record cannot recreate the task.
  auto again = tasks_.OverwriteTask(t);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().NotFound());
  EXPECT_FALSE(tasks_.GetTaskById(t.id));
}

TEST_F(TaskStoreTest, UpdateByIdentityAndCheckExistAndDelete) {
  TaskStorage t = Add("bd", "hv", 4, 1);
  t.task_md5 = "abc";
  ASSERT_TRUE(tasks_.SaveTask(t));
  Add("bd", "hv", 4, 2);

  // No id is set, so the row has to be found by bd_uid, hv_uid and task_md5 together.
  TaskStorage by_identity;
  by_identity.bd_uid = "bd";
  by_identity.hv_uid = "hv";
  by_identity.task_md5 = "abc";
  by_identity.status = 1;
  by_identity.message = "任务启动中...";
  ASSERT_TRUE(tasks_.UpdateTask(by_identity));
  auto found = tasks_.CheckExist("bd", "hv", "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, t.id);
  EXPECT_EQ(found->status, 1);
  EXPECT_EQ(found->message, "任务启动中...");
  // The second task of the same pair has an empty task_md5 and keeps its own message, so the
  // update reached only the matching row.
  EXPECT_EQ(Column("SELECT message FROM task_storages WHERE task_md5 != 'abc'"), std::vector<std::string>{"m2"});

  EXPECT_FALSE(tasks_.CheckExist("bd", "hv", "nope"));
  ASSERT_TRUE(tasks_.DeleteTask(t.id));
  EXPECT_FALSE(tasks_.CheckExist("bd", "hv", "abc"));
  EXPECT_TRUE(tasks_.DeleteTask(12345));  // a missing id is no error
}

// Builds log records whose path follows from the file name, so a test can look a row up by name
// alone.
class TLogStoreTest : public StoreTest {
 protected:
  TansferLogStorage Log(int64_t task, std::string name, int64_t status, bool dir = false) {
    TansferLogStorage l;
    l.task_id = task;
    l.bd_uid = "bd";
    l.hv_uid = "hv";
    l.file_name = name;
    l.path = "/src/" + name;
    l.status = status;
    l.is_dir = dir;
    // Among the tests here, 1 stands for a file downloaded and waiting for upload, 2 for uploaded,
    // 3 for a failed download and 4 for a failed upload. Only 3 gets a failure text by default;
    // the others get a single space.
    l.reason = status == 3 ? "bd download failed" : " ";
    return l;
  }
  std::vector<std::string> Names(const Page<TansferLogStorage>& p) {
    std::vector<std::string> out;
    for (const auto& l : p.list) out.push_back(l.file_name);
    return out;
  }
  TansferLogStore logs_{db()};
};

TEST_F(TLogStoreTest, SaveTlogInsertsThenUpdatesTheSameRow) {
  auto first = Log(1, "a.txt", 1);
  first.fmd5 = "f";
  ASSERT_TRUE(logs_.SaveTlog(first));
  EXPECT_GT(first.id, 0);

  auto again = Log(1, "a.txt", 4);  // same natural key, no id
  again.reason = "upload failed: timeout";
  ASSERT_TRUE(logs_.SaveTlog(again));
  // The second save found the first row by task, uids, name and path, and copied its id into the
  // caller's record.
  EXPECT_EQ(again.id, first.id);
  auto stored = logs_.CheckExist(1, "bd", "hv", "a.txt", "/src/a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 4);
  EXPECT_EQ(stored->reason, "upload failed: timeout");
  EXPECT_EQ(stored->fmd5, "f");  // the partial update kept it
  EXPECT_FALSE(stored->update_at.IsZero());
  EXPECT_EQ(Column("SELECT count(*) FROM log_storages"), std::vector<std::string>{"1"});
}

TEST_F(TLogStoreTest, SaveTlogNeverDowngradesASuccess) {
  auto up = Log(1, "a.txt", 2);
  up.hvfid = "HV1";
  ASSERT_TRUE(logs_.SaveTlog(up));

  auto failed = Log(1, "a.txt", 3);  // a late download failure
  // Status 2 is final. The save reports success but keeps the stored outcome, and it rewrites the
  // caller's record to match: status goes from 3 back to 2 and the reason to a single space. A
  // caller must read the record after saving to know what holds.
  ASSERT_TRUE(logs_.SaveTlog(failed));
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.reason, " ");
  auto stored = logs_.CheckExist(1, "bd", "hv", "a.txt", "/src/a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 2);
  EXPECT_EQ(stored->reason, " ");
  EXPECT_EQ(stored->hvfid, "HV1");

  // By id as well.
  TansferLogStorage by_id;
  // This record has only an id to go by, with its name and path empty, so the protection has to
  // hold for a row found by id too.
  by_id.id = up.id;
  by_id.status = 4;
  by_id.reason = "x";
  ASSERT_TRUE(logs_.SaveTlog(by_id));
  EXPECT_EQ(logs_.CheckExist(1, "bd", "hv", "a.txt", "/src/a.txt")->status, 2);
}

TEST_F(TLogStoreTest, SaveTlogWithUnknownIdInserts) {
  TansferLogStorage l = Log(5, "n.bin", 1);
  // An id without a row is not an error: the record is inserted and keeps 777 instead of getting a
  // new id.
  l.id = 777;
  ASSERT_TRUE(logs_.SaveTlog(l));
  EXPECT_EQ(l.id, 777);
  EXPECT_TRUE(logs_.CheckExist(5, "bd", "hv", "n.bin", "/src/n.bin"));
}

// A task's files by outcome count each file once, whatever rows an older version doubled.
TEST_F(TLogStoreTest, FilesCountOnceHoweverManyRowsTheyHave) {
  // The ASSERT inside the lambda ends only the lambda when it fails, not the test. For b, task_md5
  // is the one field that differs between the two records.
  auto save = [&](TansferLogStorage l, std::string task_md5) {
    l.task_md5 = std::move(task_md5);
    ASSERT_TRUE(logs_.SaveTlog(l));
  };
  save(Log(1, "a", 2), "m");   // a: uploaded, with a stale failed row beside it
  save(Log(1, "a", 4), "");
  save(Log(1, "b", 2), "m");   // b: uploaded twice
  save(Log(1, "b", 2), "");
  save(Log(1, "c", 3), "");    // c: failed twice, never uploaded
  save(Log(1, "c", 4), "m");
  save(Log(1, "d", 1), "");    // d: downloaded, upload pending
  save(Log(1, "e", 3, true), "");  // a folder that failed
  save(Log(2, "c", 2), "m");   // another task's upload of c
  // One uploaded row settles a file, so a counts as uploaded despite its failed row, and b counts
  // once. d has neither outcome and appears in neither number.
  auto counts = logs_.CountFiles(1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->uploaded, 2);
  EXPECT_EQ(counts->failed, 2) << "c and the folder e";
  // The answer has three values: true once a row is uploaded, false when rows exist but none is,
  // and no value when the file has no row.
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "a", "/src/a"), std::optional<bool>(true));
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "c", "/src/c"), std::optional<bool>(false));
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "z", "/src/z"), std::nullopt);
  // Looks at the paths of the given task that another task has not uploaded. Task 1 failed on c,
  // so task 2 gets /src/c; d is also open in task 1 but is left out because task 2 has no such
  // file.
  auto pending = logs_.PathsPendingElsewhere(2);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::set<std::string>{"/src/c"}));
  EXPECT_EQ(logs_.PathsPendingElsewhere(1)->size(), 0u) << "task 2's c is uploaded";
}

TEST_F(TLogStoreTest, ListsFilterOrderAndPage) {
  std::map<std::string, int64_t> ids;
  int i = 0;
  for (auto [name, status, dir] : std::vector<std::tuple<std::string, int64_t, bool>>{
           {"f1", 1, false}, {"f2", 2, false}, {"f3", 3, false}, {"f4", 4, false}, {"dir", 2, true}}) {
    // The counter gives f1 minute 1 and dir minute 5, so the folder is the newest row of all and
    // would come first in any list that failed to leave it out.
    auto l = Log(9, name, status, dir);
    ASSERT_TRUE(logs_.SaveTlog(l));
    ids[name] = l.id;
    // Distinct update times, f1 oldest.
    Exec("UPDATE log_storages SET update_at = ? WHERE id = ?",
         {FormatDbTime(Time{1696982400 + 60 * ++i, 0, 8 * 3600}), l.id});
  }
  auto other = Log(10, "g1", 2);
  ASSERT_TRUE(logs_.SaveTlog(other));

  auto all = logs_.ListTLog("bd", "hv", 9, {}, 0, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"f4", "f3", "f2", "f1"}));  // no folders, newest first
  auto failed = logs_.ListTLog("bd", "hv", 9, {3, 4}, 0, 10);
  ASSERT_TRUE(failed);
  EXPECT_EQ(Names(*failed), (std::vector<std::string>{"f4", "f3"}));
  // Offset 1 skips f4 and size 2 takes f3 and f2. f1 remains, so more is true and the next offset
  // is 1 + 2 = 3.
  auto page = logs_.ListTLog("bd", "hv", 9, {}, 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Names(*page), (std::vector<std::string>{"f3", "f2"}));
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->next_page, 3);

  // Unlike ListTLog, this listing includes folders.
  auto with_dirs = logs_.ListTLogByStatus({9}, "bd", "hv", {2}, 0, 10);
  ASSERT_TRUE(with_dirs);
  EXPECT_EQ(Names(*with_dirs), (std::vector<std::string>{"dir", "f2"}));
  // An empty task list means every task, so g1 of task 10 joins dir and f2.
  auto any_task = logs_.ListTLogByStatus({}, "bd", "hv", {2}, 0, 10);
  ASSERT_TRUE(any_task);
  EXPECT_EQ(any_task->list.size(), 3u);

  ASSERT_TRUE(logs_.DeleteByTaskId(9));
  auto after = logs_.ListTLogByStatus({}, "bd", "hv", {}, 0, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(Names(*after), std::vector<std::string>{"g1"});
}

// Supplies the decoding callback that ListFileInfo calls with each stored text; its result tells
// whether the text was usable.
class FileInfoStoreTest : public StoreTest {
 protected:
  // Collects what decodes; rejects texts that are not JSON objects.
  std::function<bool(std::string_view)> Collect(std::vector<std::string>* out) {
    // The callback keeps the pointer, so the vector has to outlive it. With exceptions turned off,
    // a parse error gives a discarded value, which becomes a plain false.
    return [out](std::string_view info) {
      auto j = nlohmann::json::parse(info, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return false;
      out->push_back(j.value("Path", ""));
      return true;
    };
  }
  // The path is pasted in without escaping, so it must not contain quotes or backslashes.
  static std::string Info(const std::string& path) { return R"({"FsID":1,"Path":")" + path + R"("})"; }
  BdFileInfoStore infos_{db()};
};

TEST_F(FileInfoStoreTest, IdsAreTextAndPagesFollowTextOrder) {
  // The id is the decimal task id followed directly by the decimal file id.
  EXPECT_EQ(BdFileInfoStorage::MakeId(12, 345), "12345");
  ASSERT_TRUE(infos_.SaveFileInfo(12, 9, "m9", Info("/nine")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 100, "m100", Info("/hundred")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 5, "m5", Info("/five")));
  ASSERT_TRUE(infos_.SaveFileInfo(13, 1, "x", Info("/other task")));
  ASSERT_TRUE(infos_.SaveFileInfo(12, 9, "m9b", Info("/nine again")));  // overwrites

  std::vector<std::string> paths;
  // "0" starts the listing, since it sorts before these ids. The returned token is the last id
  // read, and the next page begins after it in text order.
  auto p1 = infos_.ListFileInfo(12, "0", 2, Collect(&paths));
  ASSERT_TRUE(p1) << p1.error().message;
  EXPECT_EQ(paths, (std::vector<std::string>{"/hundred", "/five"}));  // "12100" < "125" < "129"
  EXPECT_TRUE(p1->more);
  EXPECT_EQ(p1->nptoken, "125");
  // Only "129" is left, so the page is short and more is false. The row of task 13 has the id
  // "131", sorts later still, and does not appear because the listing stays within task 12.
  auto p2 = infos_.ListFileInfo(12, p1->nptoken, 2, Collect(&paths));
  ASSERT_TRUE(p2);
  EXPECT_FALSE(p2->more);
  EXPECT_EQ(p2->nptoken, "129");
  EXPECT_EQ(paths.back(), "/nine again");
  auto p3 = infos_.ListFileInfo(12, p2->nptoken, 2, Collect(&paths));
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->more);
  EXPECT_EQ(p3->nptoken, "129");  // nothing read: the token comes back
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(Column("SELECT fmd5 FROM bd_file_info WHERE id = '129'"), std::vector<std::string>{"m9b"});
}

TEST_F(FileInfoStoreTest, MalformedInfoIsSkippedSilently) {
  ASSERT_TRUE(infos_.SaveFileInfo(4, 1, "a", Info("/a")));
  ASSERT_TRUE(infos_.SaveFileInfo(4, 2, "b", std::nullopt));  // encoding failed: stored as ""
  ASSERT_TRUE(infos_.SaveFileInfo(4, 3, "c", Info("/c")));
  Exec("UPDATE bd_file_info SET info = '{\"Path\": broken' WHERE id = '43'");
  EXPECT_EQ(Column("SELECT info FROM bd_file_info WHERE id = '42'"), std::vector<std::string>{""});

  std::vector<std::string> paths;
  // The page reads ids 41 and 42. The empty text of 42 is rejected by the callback but still uses
  // up a place and moves the token, so a caller must go by more and not by the number of decoded
  // entries.
  auto page = infos_.ListFileInfo(4, "0", 2, Collect(&paths));
  ASSERT_TRUE(page);
  EXPECT_EQ(paths, std::vector<std::string>{"/a"});  // shorter than the page, yet more is true
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->nptoken, "42");

  ASSERT_TRUE(infos_.DeleteByTaskid(4));
  auto none = infos_.ListFileInfo(4, "0", 2, Collect(&paths));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nptoken, "0");
  EXPECT_FALSE(none->more);
}

TEST(FileUtilTest, ExistsIsDirMd5) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "f", "x");
  // The link itself exists but its target does not. Exists follows the link and so answers false.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(Exists(dir / "f"));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_FALSE(Exists(dir / "dangling"));
  EXPECT_TRUE(IsDir(dir.path()));
  EXPECT_FALSE(IsDir(dir / "f"));
  EXPECT_FALSE(IsDir(dir / "missing"));
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("任务"), Md5Hex("任务"));
}

}  // namespace
}  // namespace velmora::testing
