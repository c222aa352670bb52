// Proof of arrival, one row per file of a task in a table of our own beside the four the store
// has always had (file_proofs): what Baidu says of the file, whether its MD5 check matched, the
// gcid of the bytes we uploaded, the drive entry they became, and what the drive reported of that
// entry when it was last compared, with the verdict of that comparison.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.h"
#include "store/page.h"
#include "util/time_text.h"

namespace velmora {

// The MD5 check of a downloaded file against Baidu's MD5.
inline constexpr const char* kMd5Unchecked = "unchecked";      // no check ran
inline constexpr const char* kMd5Matched = "matched";          // the bytes have Baidu's MD5
inline constexpr const char* kMd5Uncheckable = "uncheckable";  // Baidu gives no usable MD5
inline constexpr const char* kMd5BaiduWrong = "baidu_wrong";   // two downloads agree, Baidu's MD5 does not

// A file's verdict after a comparison with the drive.
inline constexpr const char* kVerdictPending = "";             // not compared yet
inline constexpr const char* kVerdictChecked = "checked";      // the drive agrees and the MD5 matched
inline constexpr const char* kVerdictUncheckable = "uncheckable";  // the drive agrees, the MD5 could not vouch
inline constexpr const char* kVerdictMismatch = "mismatch";    // drive size or hash differs, or the entry is gone

// A value type; members are the columns of file_proofs.
struct FileProofStorage {
  int64_t id = 0;
  int64_t task_id = 0;
  int64_t log_id = 0;          // the file's transfer record
  std::string path;            // Baidu path
  int64_t bd_size = 0;
  std::string bd_md5;
  std::string md5_check;       // kMd5...
  std::string gcid;            // of the bytes we uploaded
  std::string drive_file_id;
  std::string drive_parent_id;
  std::string drive_size;      // as the drive reports it; "" when the entry was not found
  std::string drive_hash;      // as the drive reports it
  std::string verdict;         // kVerdict...
  std::string note;            // what differed, for a mismatch
  Time checked_at;             // the last comparison; zero before the first
};

// The page's JSON form: the column names as keys, "checked_at" in RFC 3339.
void to_json(nlohmann::ordered_json& j, const FileProofStorage& p);

// How many of a task's files have each verdict.
struct ProofCounts {
  int64_t files = 0;
  int64_t checked = 0;
  int64_t uncheckable = 0;
  int64_t mismatch = 0;
  int64_t pending = 0;
};
void to_json(nlohmann::ordered_json& j, const ProofCounts& c);

// Operations on file_proofs. Thread-safe; holds only the database, which must outlive it.
class FileProofStore {
 public:
  explicit FileProofStore(Db& db) : db_(db) {}

  // Stores the proof of (task_id, path), replacing every column of an earlier one. The record
  // gets the row's id.
  DbStatus SaveProof(FileProofStorage& proof);
  // Every proof of the task, in path order.
  std::expected<std::vector<FileProofStorage>, DbError> ListByTask(int64_t task_id);
  // The row ids of the task's proofs, ascending: a large task is then read in pieces (ListByIds).
  std::expected<std::vector<int64_t>, DbError> IdsOfTask(int64_t task_id);
  // The drive folders the task's files went into, each once.
  std::expected<std::vector<std::string>, DbError> FoldersOfTask(int64_t task_id);
  // The proofs with these ids, in id order.
  std::expected<std::vector<FileProofStorage>, DbError> ListByIds(const std::vector<int64_t>& ids);
  // Writes the comparison columns (drive size and hash, verdict, note, time) of each proof, all in
  // one transaction: a comparison is kept whole or not at all.
  DbStatus SaveVerdicts(const std::vector<FileProofStorage>& proofs);
  // One page of the task's proofs in path order, those with the verdict or (none) every one.
  // Offset paging as the transfer records have it.
  std::expected<Page<FileProofStorage>, DbError> ListPage(int64_t task_id, const std::optional<std::string>& verdict,
                                                          int64_t offset, int64_t size);
  // The counts of each given task, by task id; a task without proofs is absent.
  std::expected<std::map<int64_t, ProofCounts>, DbError> CountByTask(const std::vector<int64_t>& task_ids);
  DbStatus DeleteByTaskId(int64_t task_id);

 private:
  Db& db_;
};

}  // namespace velmora
