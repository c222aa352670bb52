/*
 * Pins down how records become rows and rows become records, using TaskStore on a real table, and
 * how where clauses are built. SaveTask writes the whole record, zeros included, while UpdateTask
 * leaves out members that are zero. Reads turn stored text back into times and report a missing
 * row apart from a database error. Exec and Column go around the store to plant or inspect raw
 * values.
 */
#include "store/record_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/task_storage.h"
#include "store_fixture.h"

namespace velmora::testing {

namespace {

using ConventionsTest = StoreTest;

TEST_F(ConventionsTest, InsertAssignsIncreasingIds) {
  TaskStore tasks(db());
  TaskStorage a, b;
  ASSERT_TRUE(tasks.SaveTask(a));
  ASSERT_TRUE(tasks.SaveTask(b));
  EXPECT_GT(a.id, 0);
  EXPECT_GT(b.id, a.id);
  // Zero values are written as values, not left NULL.
  EXPECT_EQ(Column("SELECT quote(message) || quote(status) || quote(counted) || quote(create_at) FROM task_storages "
                   "WHERE id = ?",
                   {a.id}),
            std::vector<std::string>{"''00'0001-01-01 00:00:00+00:00'"});
}

TEST_F(ConventionsTest, PartialUpdateCannotClearButFullSaveCan) {
  TaskStore tasks(db());
  TaskStorage t;
  t.message = "任务等待中...";
  t.status = 4;
  t.counted = true;
  t.total_file_count = 9;
  t.reason = "why";
  ASSERT_TRUE(tasks.SaveTask(t));

  // Only id and progress get a value; a zero in the other members means unchanged, not cleared.
  TaskStorage change;
  change.id = t.id;
  change.progress = 5;  // everything else zero
  ASSERT_TRUE(tasks.UpdateTask(change));
  auto got = tasks.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "任务等待中...");
  EXPECT_EQ(got->status, 4);
  EXPECT_TRUE(got->counted);
  EXPECT_EQ(got->total_file_count, 9);
  EXPECT_EQ(got->progress, 5);

  // Starts from the record just read: a full save writes zeros too, so a fresh record would also
  // wipe reason.
  got->message.clear();
  got->counted = false;
  ASSERT_TRUE(tasks.SaveTask(*got));
  auto saved = tasks.GetTaskById(t.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->message, "");
  EXPECT_FALSE(saved->counted);
  EXPECT_EQ(saved->reason, "why");
}

TEST_F(ConventionsTest, FirstOnEmptyTableIsRecordNotFound) {
  TaskStore tasks(db());
  auto got = tasks.GetTaskById(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().NotFound());
  EXPECT_EQ(got.error().message, "record not found");
}

TEST_F(ConventionsTest, SaveWithUnknownIdInsertsThatId) {
  TaskStore tasks(db());
  TaskStorage t;
  t.id = 41;
  t.message = "m";
  // No row has id 41, so the save must insert one instead of updating nothing.
  ASSERT_TRUE(tasks.SaveTask(t));
  auto got = tasks.GetTaskById(41);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "m");
}

TEST_F(ConventionsTest, DatabaseErrorsCarryTheDatabaseText) {
  Exec("DROP TABLE task_storages");
  TaskStore tasks(db());
  auto got = tasks.GetTaskById(1);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().NotFound());
  EXPECT_EQ(got.error().message, "no such table: task_storages");
  auto listed = tasks.ListTask("b", "h", 1, 0, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "no such table: task_storages");
}

TEST_F(ConventionsTest, ValuesNeverBecomeSql) {
  TaskStore tasks(db());
  TaskStorage t;
  t.bd_uid = "b";
  t.hv_uid = "h";
  t.status = 4;
  ASSERT_TRUE(tasks.SaveTask(t));
  for (const char* evil : {"b' OR '1'='1", "b\" OR 1=1 --", "b`; DROP TABLE task_storages; --"}) {
    auto page = tasks.ListTask(evil, "h", 1, 0, 10);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_TRUE(page->list.empty()) << evil;
  }
  // The plain uid still finds its row, so the table survived and the pages above were not empty
  // for lack of data.
  auto page = tasks.ListTask("b", "h", 1, 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->list.size(), 1u);
}

TEST_F(ConventionsTest, TimesRoundTripAtTheWritersOffset) {
  // Has to come before Time::Now, which takes its offset from this zone.
  ScopedEnv tz("TZ", "Asia/Shanghai");
  TaskStore tasks(db());
  TaskStorage t;
  t.create_at = Time::Now();
  ASSERT_EQ(t.create_at.offset, 8 * 3600);
  t.create_at.nanos = 42'100'000;  // trailing zeros are dropped in the text
  ASSERT_TRUE(tasks.SaveTask(t));
  auto stored = Column("SELECT create_at || '|' || update_at FROM task_storages WHERE id = ?", {t.id});
  ASSERT_EQ(stored.size(), 1u);
  // 42'100'000 ns is 0.0421 s. update_at was not set and is stored as the zero time at offset 0.
  EXPECT_TRUE(stored[0].ends_with(".0421+08:00|0001-01-01 00:00:00+00:00")) << stored[0];
  auto got = tasks.GetTaskById(t.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->create_at, t.create_at);
  EXPECT_EQ(got->create_at.offset, 8 * 3600);
  EXPECT_TRUE(got->update_at.IsZero());
}

TEST_F(ConventionsTest, StoredTimesAreReadInEveryForm) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  };
  // All five are the same second: 11:35:57 at +08:00, 03:35:57 UTC, and 20:35:57 the day before at
  // -07:00. Text without a zone is read as UTC, and the fraction is filled up to nine digits,
  // .0421 to 42'100'000.
  const Case cases[] = {
      {"2023-10-11 11:35:57.0421+08:00", 1696995357, 42'100'000, 28800},
      {"2023-10-11 11:35:57+08:00", 1696995357, 0, 28800},
      {"2023-10-11T03:35:57Z", 1696995357, 0, 0},
      {"2023-10-11 03:35:57", 1696995357, 0, 0},
      {"2023-10-10 20:35:57.123456789-07:00", 1696995357, 123'456'789, -25200},
  };
  TaskStore tasks(db());
  for (const auto& c : cases) {
    Exec("DELETE FROM task_storages");
    Exec("INSERT INTO task_storages (id, create_at) VALUES (1, ?)", {std::string(c.text)});
    auto got = tasks.GetTaskById(1);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->create_at.seconds, c.seconds) << c.text;
    EXPECT_EQ(got->create_at.nanos, c.nanos) << c.text;
    EXPECT_EQ(got->create_at.offset, c.offset) << c.text;
    EXPECT_TRUE(got->update_at.IsZero()) << "NULL reads as the zero time";
  }
  // Text that is no time gives an error naming table and column, not the zero time that NULL
  // gives.
  Exec("UPDATE task_storages SET create_at = 'yesterday'");
  auto bad = tasks.GetTaskById(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unreadable time \"yesterday\" in task_storages.create_at");
}

TEST(WhereTest, ListsExpandAndFragmentsJoin) {
  records::Where w("bd_uid = ? and hv_uid = ?", {"b", "h"});
  // Each fragment gets its own brackets before the AND. The list of three takes three placeholders
  // and three args; the empty one becomes NULL, which matches no row, and adds no arg, so 2 + 3 =
  // 5 remain.
  w.And("status in (?)", {std::vector<int64_t>{4, 1, 3}}).And("task_id in (?)", {std::vector<int64_t>{}});
  EXPECT_EQ(w.sql(), "(bd_uid = ? and hv_uid = ?) AND (status in (?,?,?)) AND (task_id in (NULL))");
  EXPECT_EQ(w.args(), (std::vector<DbValue>{std::string("b"), std::string("h"), int64_t{4}, int64_t{1}, int64_t{3}}));
}

}  // namespace
}  // namespace velmora::testing
