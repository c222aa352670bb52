/*
 * Tests the task record and its store, from the text that identifies a request to the SQL updates
 * that change a saved row. Plain tests fill a TaskStorage in memory and check its JSON and digest.
 * The fixture tests save records through TaskStore in a database made for that test, then read the
 * rows again by id, by identity or as a page. Reading again matters, because several updates
 * change the row on their own terms and the record in hand does not show the result.
 */
#include "store/task_storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/transfer_log_storage.h"
#include "store_fixture.h"
#include "util/json_text.h"
#include "util/md5.h"

namespace velmora::testing {
namespace {

TEST(TaskRecordTest, SrcPathIsCompactJsonWithGoEscapes) {
  TaskStorage t;
  t.SetSrcPath({"/a b/<x>&y", "/引号\"\\", "/ctl\x01\u2028"});
  // The characters <, > and & are escaped although JSON does not require it, and so are the
  // control byte and U+2028. Other non-ASCII text is left alone. A different escaping would give
  // the same paths a different digest.
  EXPECT_EQ(t.src_path, R"(["/a b/\u003cx\u003e\u0026y","/引号\"\\","/ctl\u0001\u2028"])");
  t.SetSrcPath({});
  // Clearing the paths replaces the earlier text with an empty array, so nothing of the first call
  // remains.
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
  // The input is uid, uid, path array and target folder id run together, with hv_uid first. A link
  // on a "file" task is ignored.
  EXPECT_EQ(file.task_md5, Md5Hex(R"(hvbd["/a","/b"]F1)"));

  TaskStorage same = file;
  same.id = 99;
  same.create_at = Time::Now();
  same.SetTaskMd5();
  EXPECT_EQ(same.task_md5, file.task_md5);

  // Path order is part of the identity: ["/b","/a"] is different text from ["/a","/b"].
  TaskStorage reordered = file;
  reordered.SetSrcPath({"/b", "/a"});
  reordered.SetTaskMd5();
  EXPECT_NE(reordered.task_md5, file.task_md5);

  // Only the type, link and code are changed, and the inherited paths and dst_file_id drop out of
  // the digest. The result is 32 hex digits, as for any MD5.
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
  // The seconds fall at 03:35:57 UTC; adding the 8 * 3600 offset gives the 11:35:57+08:00 expected
  // below. The fraction 0.042100000 is shortened to .0421.
  t.create_at = Time{1696995357, 42'100'000, 8 * 3600};
  nlohmann::ordered_json j = t;
  // The whole text is compared, so a renamed, moved or missing key fails the test. Zero numbers
  // and empty strings are written out and not left away.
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

// Holds a TaskStore on the test's own database and gives each added task a message taken from its
// minute, so a row can be recognised later.
class TaskStoreTest : public StoreTest {
 protected:
  // A task of the pair (bd, hv) with a creation time `minute` minutes into the day.
  TaskStorage Add(std::string bd, std::string hv, int64_t status, int minute) {
    TaskStorage t;
    t.bd_uid = std::move(bd);
    t.hv_uid = std::move(hv);
    t.status = status;
    // Each minute adds 60 seconds to a fixed start, so the order of creation times follows from
    // the arguments and not from the clock.
    t.create_at = Time{1696982400 + minute * 60, 0, 8 * 3600};
    t.message = "m" + std::to_string(minute);
    // The save sets the id in t before it is returned, and the tests use that id to find the row.
    EXPECT_TRUE(tasks_.SaveTask(t));
    return t;
  }
  static std::vector<int64_t> Ids(const Page<TaskStorage>& p) {
    std::vector<int64_t> ids;
    for (const auto& t : p.list) ids.push_back(t.id);
    return ids;
  }

  TaskStore tasks_{db()};
};

TEST_F(TaskStoreTest, ListTaskGroups) {
  auto s1 = Add("bd", "hv", 1, 1);
  auto s2 = Add("bd", "hv", 2, 2);
  auto s3 = Add("bd", "hv", 3, 3);
  auto s4 = Add("bd", "hv", 4, 4);
  auto s2b = Add("bd", "hv", 2, 5);
  Add("bd", "other", 1, 6);
  Add("other", "hv", 2, 7);

  auto finished = tasks_.ListTask("bd", "hv", 2, 0, 10);
  ASSERT_TRUE(finished) << finished.error().message;
  // Minute 5 precedes minute 2. The status 2 task of the pair ("other", "hv") is left out, so the
  // total is 2 and not 3.
  EXPECT_EQ(Ids(*finished), (std::vector<int64_t>{s2b.id, s2.id}));  // newest first
  EXPECT_EQ(finished->total, 2);

  // 0 and -5 match no saved row, yet they return the same three tasks as 1, 3 and 4. Only the
  // value 2 asks for the finished group.
  for (int64_t status : {0, 1, 3, 4, -5}) {
    auto running = tasks_.ListTask("bd", "hv", status, 0, 10);
    ASSERT_TRUE(running);
    EXPECT_EQ(Ids(*running), (std::vector<int64_t>{s4.id, s3.id, s1.id})) << status;
    EXPECT_EQ(running->total, 3);
  }

  auto by_status = tasks_.ListTaskByStatus("bd", "hv", {}, 0, 10);
  ASSERT_TRUE(by_status);
  EXPECT_EQ(by_status->total, 5);
  auto only_3 = tasks_.ListTaskByStatus("bd", "hv", {3}, 0, 10);
  ASSERT_TRUE(only_3);
  EXPECT_EQ(Ids(*only_3), std::vector<int64_t>{s3.id});
}

TEST_F(TaskStoreTest, OffsetPagingAtSizeAndSizePlusOne) {
  struct Case {
    int rows;
    int64_t offset, size;
    size_t want_len;
    bool want_more;
    int64_t want_next;
  };
  // Exactly size rows must not promise another page: 3 rows at size 3 end the list, while a fourth
  // row sets more and moves the next offset to 3.
  const Case cases[] = {
      {3, 0, 3, 3, false, 0},   // exactly size rows
      {4, 0, 3, 3, true, 3},    // size + 1 rows
      {4, 3, 3, 1, false, 3},   // the last page keeps its offset
      {7, 3, 3, 3, true, 6},    // a middle page
      {0, 0, 10, 0, false, 0},  // nothing at all
  };
  for (const auto& c : cases) {
    // Emptying the table keeps total equal to the row count of the current case.
    Exec("DELETE FROM task_storages");
    for (int i = 0; i < c.rows; ++i) Add("bd", "hv", 4, i);
    auto page = tasks_.ListTask("bd", "hv", 4, c.offset, c.size);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->list.size(), c.want_len) << c.rows << "/" << c.offset;
    EXPECT_EQ(page->more, c.want_more) << c.rows << "/" << c.offset;
    EXPECT_EQ(page->next_page, c.want_next) << c.rows << "/" << c.offset;
    EXPECT_EQ(page->total, c.rows);
  }
}

TEST_F(TaskStoreTest, CounterUpdatesTouchOnlyTheirColumns) {
  TaskStorage t = Add("bd", "hv", 1, 1);
  t.total_file_count = 100;
  ASSERT_TRUE(tasks_.SaveTask(t));
  // Read from the database and not from t, so it is the stored value that later comparisons use.
  const Time before = tasks_.GetTaskById(t.id)->update_at;

  ASSERT_TRUE(tasks_.UpdateTaskAddUpCount(t, "", 2, 0));
  auto got = tasks_.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->upload_suc_file_count, 2);
  EXPECT_EQ(got->message, "m1");
  EXPECT_EQ(got->status, 1);
  // Adding to the upload count alone does not refresh the update time.
  EXPECT_EQ(got->update_at, before);

  ASSERT_TRUE(tasks_.UpdateTaskAddUpCount(t, "传输完成", 1, 2));
  got = tasks_.GetTaskById(t.id);
  EXPECT_EQ(got->upload_suc_file_count, 3);
  EXPECT_EQ(got->message, "传输完成");
  EXPECT_EQ(got->status, 2);

  // The new total comes from t, while the download count is raised in the row by one per call. The
  // earlier upload count of 3 must survive both calls.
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
  // Both counters are pushed to 3 against a total of 2. Each stops at 2, and the surplus call
  // still succeeds.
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
  t.message = "";
  t.total_file_count = 0;
  // The overwrite takes every column from the record, so the empty message replaces "m1".
  ASSERT_TRUE(tasks_.OverwriteTask(t));
  auto got = tasks_.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "") << "every column is written, zero values included";
  ASSERT_TRUE(tasks_.DeleteTask(t.id));
  // The record still holds the id of the deleted row. The overwrite must report that the row is
  // missing and must not insert it again.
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

  // The record has no id; the two uids and task_md5 select the row, and the status and message are
  // what change.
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
  // The other task of this pair still has "m2", so the update did not spread to rows with another
  // task_md5.
  EXPECT_EQ(Column("SELECT message FROM task_storages WHERE task_md5 != 'abc'"), std::vector<std::string>{"m2"});

  EXPECT_FALSE(tasks_.CheckExist("bd", "hv", "nope"));
  ASSERT_TRUE(tasks_.DeleteTask(t.id));
  EXPECT_FALSE(tasks_.CheckExist("bd", "hv", "abc"));
  EXPECT_TRUE(tasks_.DeleteTask(12345));  // a missing id is no error
}

}  // namespace
}  // namespace velmora::testing
