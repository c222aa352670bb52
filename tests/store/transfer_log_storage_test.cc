/*
 * Exercises the transfer log store against the fixture's database. Rows go in through SaveTlog and
 * come back through lookups, counts and paged lists, while raw SQL checks the row count and sets
 * update times. Status 1 means downloaded with the upload pending, 2 uploaded, 3 a failed download
 * and 4 a failed upload.
 */
#include "store/transfer_log_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace velmora::testing {
namespace {

class TLogStoreTest : public StoreTest {
 protected:
  // The path follows from the name, so two calls with the same task and name give the same natural
  // key: Log(1, "a.txt", 3) has the path /src/a.txt and the reason "bd download failed". Any other
  // status gets a single space as its reason.
  TansferLogStorage Log(int64_t task, std::string name, int64_t status, bool dir = false) {
    TansferLogStorage l;
    l.task_id = task;
    l.bd_uid = "bd";
    l.hv_uid = "hv";
    l.file_name = name;
    l.path = "/src/" + name;
    l.status = status;
    l.is_dir = dir;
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
  // SaveTlog writes the row's id back into its argument, so equal ids show that the second call
  // found the first row.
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
  ASSERT_TRUE(logs_.SaveTlog(failed));
  // The caller's object changes too: it went in with status 3 and comes back with the stored 2 and
  // its blank reason.
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.reason, " ");
  auto stored = logs_.CheckExist(1, "bd", "hv", "a.txt", "/src/a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 2);
  EXPECT_EQ(stored->reason, " ");
  EXPECT_EQ(stored->hvfid, "HV1");

  // By id as well.
  TansferLogStorage by_id;
  // The natural key is left unset, so the id alone has to lead to the row.
  by_id.id = up.id;
  by_id.status = 4;
  by_id.reason = "x";
  ASSERT_TRUE(logs_.SaveTlog(by_id));
  EXPECT_EQ(logs_.CheckExist(1, "bd", "hv", "a.txt", "/src/a.txt")->status, 2);
}

// An id that matches no row is not an error: the row is inserted and keeps the caller's 777.
TEST_F(TLogStoreTest, SaveTlogWithUnknownIdInserts) {
  TansferLogStorage l = Log(5, "n.bin", 1);
  l.id = 777;
  ASSERT_TRUE(logs_.SaveTlog(l));
  EXPECT_EQ(l.id, 777);
  EXPECT_TRUE(logs_.CheckExist(5, "bd", "hv", "n.bin", "/src/n.bin"));
}

// A task's files by outcome count each file once, whatever rows an older version doubled.
TEST_F(TLogStoreTest, FilesCountOnceHoweverManyRowsTheyHave) {
  // l is a copy, so the id that SaveTlog assigns never reaches the next call. The differing
  // task_md5 sets the two rows of a file apart.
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
  auto counts = logs_.CountFiles(1);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->uploaded, 2);
  EXPECT_EQ(counts->failed, 2) << "c and the folder e";
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "a", "/src/a"), std::optional<bool>(true));
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "c", "/src/c"), std::optional<bool>(false));
  EXPECT_EQ(logs_.FileUploaded(1, "bd", "hv", "z", "/src/z"), std::nullopt);
  // Only paths that the given task has too are reported: task 1's d is also pending, but task 2
  // has no d.
  auto pending = logs_.PathsPendingElsewhere(2);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::set<std::string>{"/src/c"}));
  EXPECT_EQ(logs_.PathsPendingElsewhere(1)->size(), 0u) << "task 2's c is uploaded";
}

TEST_F(TLogStoreTest, ListsFilterOrderAndPage) {
  std::map<std::string, int64_t> ids;
  // i goes up before use, so f1 gets 60 seconds past the base and dir, the fifth, 300. Saves in
  // quick succession could otherwise share a time and leave the order open.
  int i = 0;
  for (auto [name, status, dir] : std::vector<std::tuple<std::string, int64_t, bool>>{
           {"f1", 1, false}, {"f2", 2, false}, {"f3", 3, false}, {"f4", 4, false}, {"dir", 2, true}}) {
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
  // The fifth argument counts rows to skip, not pages: skipping 1 of f4, f3, f2, f1 and taking 2
  // gives f3 and f2. f1 is left, so more is set, and next_page is 1 + 2 = 3.
  auto page = logs_.ListTLog("bd", "hv", 9, {}, 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Names(*page), (std::vector<std::string>{"f3", "f2"}));
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->next_page, 3);

  auto with_dirs = logs_.ListTLogByStatus({9}, "bd", "hv", {2}, 0, 10);
  ASSERT_TRUE(with_dirs);
  EXPECT_EQ(Names(*with_dirs), (std::vector<std::string>{"dir", "f2"}));
  // An empty task list means no filter by task, so g1 of task 10 joins dir and f2.
  auto any_task = logs_.ListTLogByStatus({}, "bd", "hv", {2}, 0, 10);
  ASSERT_TRUE(any_task);
  EXPECT_EQ(any_task->list.size(), 3u);

  ASSERT_TRUE(logs_.DeleteByTaskId(9));
  auto after = logs_.ListTLogByStatus({}, "bd", "hv", {}, 0, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(Names(*after), std::vector<std::string>{"g1"});
}

}  // namespace
}  // namespace velmora::testing
