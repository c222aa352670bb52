// The proof table beside the four of the store: one row per file of a task, replaced when the
// file is proved again, listed by verdict, counted per task, deleted with the task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/proof_storage.h"
#include "store_fixture.h"

namespace velmora {
namespace {

// Fills the table through Proof and reads it back through Paths. Rows are told apart by task and
// path; the other values are fixed, so a test names only what it checks.
class FileProofStoreTest : public testing::StoreTest {
 protected:
  FileProofStorage Proof(int64_t task, const std::string& path, const std::string& verdict) {
    FileProofStorage p;
    p.task_id = task;
    p.log_id = 7;
    p.path = path;
    p.bd_size = 1234;
    p.bd_md5 = "0123456789abcdef0123456789abcdef";
    p.md5_check = kMd5Unchecked;
    p.gcid = "AB";
    p.drive_file_id = "VS1";
    p.drive_parent_id = "VS0";
    p.verdict = verdict;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The save
    // fills in p.id, which the caller gets with the returned record.
    EXPECT_TRUE(proofs_.SaveProof(p));
    return p;
  }
  // Asks for task 1 only, so rows of other tasks must not show up. A failed read is recorded as a
  // failure and gives an empty list.
  std::vector<std::string> Paths(const std::optional<std::string>& verdict, int64_t offset = 0, int64_t size = 10) {
    auto page = proofs_.ListPage(1, verdict, offset, size);
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    if (page)
      for (const auto& p : page->list) out.push_back(p.path);
    return out;
  }
  FileProofStore proofs_{db()};
};

TEST_F(FileProofStoreTest, OneRowPerFileOfATaskReplacedWhole) {
  FileProofStorage first = Proof(1, "/a/x.bin", kVerdictPending);
  ASSERT_GT(first.id, 0);
  FileProofStorage again = first;
  // Without an id the save has to find the row by task and path, and it writes that row's id back.
  again.id = 0;
  again.md5_check = kMd5Matched;
  again.drive_hash = "";
  again.verdict = kVerdictChecked;
  again.checked_at = Time::Now();
  ASSERT_TRUE(proofs_.SaveProof(again));
  EXPECT_EQ(again.id, first.id);
  Proof(2, "/a/x.bin", kVerdictPending);  // the same path in another task is another file

  auto rows = proofs_.ListByTask(1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].md5_check, kMd5Matched);
  EXPECT_EQ((*rows)[0].verdict, kVerdictChecked);
  EXPECT_EQ((*rows)[0].gcid, "AB");
  EXPECT_FALSE((*rows)[0].checked_at.IsZero());
  // One row for each of the two tasks.
  EXPECT_EQ(Column("SELECT count(*) FROM file_proofs"), std::vector<std::string>{"2"});
}

TEST_F(FileProofStoreTest, ListedByVerdictInPathOrderAndCountedPerTask) {
  Proof(1, "/b", kVerdictChecked);
  Proof(1, "/a", kVerdictChecked);
  Proof(1, "/c", kVerdictUncheckable);
  Proof(1, "/d", kVerdictMismatch);
  Proof(1, "/e", kVerdictPending);
  Proof(3, "/z", kVerdictMismatch);

  EXPECT_EQ(Paths(std::nullopt), (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_EQ(Paths(std::string(kVerdictChecked)), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(Paths(std::string(kVerdictMismatch)), (std::vector<std::string>{"/d"}));
  // Offset 2 and size 2 of five rows cover /c and /d; /e is left, so more is set and the next page
  // starts at 2 + 2 = 4.
  auto page = proofs_.ListPage(1, std::nullopt, 2, 2);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->next_page, 4);

  auto counts = proofs_.CountByTask({1, 3, 9});
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u) << "a task without proofs is absent";
  const ProofCounts& one = counts->at(1);
  EXPECT_EQ(one.files, 5);
  EXPECT_EQ(one.checked, 2);
  EXPECT_EQ(one.uncheckable, 1);
  EXPECT_EQ(one.mismatch, 1);
  EXPECT_EQ(one.pending, 1);
  EXPECT_EQ(counts->at(3).mismatch, 1);
  nlohmann::ordered_json j = one;
  // ordered_json keeps members in the order they were added, so the text can be compared whole.
  EXPECT_EQ(j.dump(), R"({"files":5,"checked":2,"uncheckable":1,"mismatch":1,"pending":1})");

  ASSERT_TRUE(proofs_.DeleteByTaskId(1));
  EXPECT_EQ(Paths(std::nullopt), std::vector<std::string>{});
  // Task 3 keeps its row when task 1 is deleted.
  EXPECT_EQ(proofs_.CountByTask({3})->at(3).files, 1);
}

}  // namespace
}  // namespace velmora
