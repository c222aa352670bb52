/*
 * Keeps the rows of file_proofs, one per task and path, and turns them and their counts into JSON.
 * Whole records go through the generic record functions, steered by one static map of members to
 * columns; narrower reads and the verdict update use SQL of their own. A proof is first saved with
 * its transfer data, later read back by task or by ids, and its comparison columns are then
 * updated by row id.
 */
#include "store/proof_storage.h"

#include <nlohmann/json.hpp>

#include "store/record_map.h"
#include "store/schema.h"

namespace velmora {
namespace {

using records::Where;

// Ties the members to the table's columns. The members carry no column names here, so their order
// has to follow the column order of FileProofTable(); a new column needs its member at the same
// position.
const records::RecordMap<FileProofStorage>& Map() {
  using P = FileProofStorage;
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe.
  static const records::RecordMap<P> m{
      .table = &FileProofTable(),
      .fields = {&P::id, &P::task_id, &P::log_id, &P::path, &P::bd_size, &P::bd_md5, &P::md5_check, &P::gcid,
                 &P::drive_file_id, &P::drive_parent_id, &P::drive_size, &P::drive_hash, &P::verdict, &P::note,
                 &P::checked_at},
      .key = 0,
      .auto_id = true,
  };
  return m;
}

}  // namespace

// An ordered_json keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const FileProofStorage& p) {
  j = nlohmann::ordered_json{
      {"id", p.id},
      {"task_id", p.task_id},
      {"log_id", p.log_id},
      {"path", p.path},
      {"bd_size", p.bd_size},
      {"bd_md5", p.bd_md5},
      {"md5_check", p.md5_check},
      {"gcid", p.gcid},
      {"drive_file_id", p.drive_file_id},
      {"drive_parent_id", p.drive_parent_id},
      {"drive_size", p.drive_size},
      {"drive_hash", p.drive_hash},
      {"verdict", p.verdict},
      {"note", p.note},
      {"checked_at", FormatRFC3339Nano(p.checked_at)},
  };
}

void to_json(nlohmann::ordered_json& j, const ProofCounts& c) {
  j = nlohmann::ordered_json{{"files", c.files},
                             {"checked", c.checked},
                             {"uncheckable", c.uncheckable},
                             {"mismatch", c.mismatch},
                             {"pending", c.pending}};
}

// Looks the row up by task and path first, so the id the caller passes in is ignored and
// overwritten.
DbStatus FileProofStore::SaveProof(FileProofStorage& proof) {
  // One row per file of a task: a proof made again (a re-upload) takes the earlier row's place.
  auto stored = records::First(db_, Map(), Where("task_id = ? and path = ?", {proof.task_id, proof.path}));
  if (stored) {
    proof.id = stored->id;
  } else if (!stored.error().NotFound()) {
    // Only "not found" may lead to an insert; after another error it is unknown whether a row
    // exists, and inserting could duplicate it.
    return std::unexpected(stored.error());
  } else {
    // Id 0 marks the record as new, so a leftover id cannot point the save at some other row.
    proof.id = 0;
  }
  return records::Save(db_, Map(), proof);
}

std::expected<std::vector<FileProofStorage>, DbError> FileProofStore::ListByTask(int64_t task_id) {
  return records::Find(db_, Map(), Where("task_id = ?", {task_id}), "path asc, id asc");
}

std::expected<std::vector<int64_t>, DbError> FileProofStore::IdsOfTask(int64_t task_id) {
  std::vector<int64_t> ids;
  const DbValue args[] = {task_id};
  auto q = db_.Query("SELECT id FROM file_proofs WHERE task_id = ? ORDER BY id", args,
                     [&ids](const DbRow& row) { ids.push_back(row.Int(0)); });
  if (!q) return std::unexpected(q.error());
  return ids;
}

std::expected<std::vector<std::string>, DbError> FileProofStore::FoldersOfTask(int64_t task_id) {
  std::vector<std::string> folders;
  const DbValue args[] = {task_id};
  auto q = db_.Query("SELECT DISTINCT drive_parent_id FROM file_proofs WHERE task_id = ?", args,
                     [&folders](const DbRow& row) { folders.emplace_back(row.Text(0)); });
  if (!q) return std::unexpected(q.error());
  return folders;
}

// Each id becomes a bound parameter of its own, so SQLite's limit on parameters per statement
// bounds the list. Unknown ids are simply absent from the result, and a repeated id gives one row.
std::expected<std::vector<FileProofStorage>, DbError> FileProofStore::ListByIds(const std::vector<int64_t>& ids) {
  return records::Find(db_, Map(), Where("id in (?)", {ids}), "id asc");
}

DbStatus FileProofStore::SaveVerdicts(const std::vector<FileProofStorage>& proofs) {
  return db_.Transaction([&proofs](DbSession& s) -> DbStatus {
    // Each proof must carry the id of a stored row. An id without a row changes nothing and is no
    // error, while a failed statement ends the loop and makes the transaction roll back.
    for (const auto& p : proofs) {
      // The values stand in the order of the placeholders below, the id last.
      const DbValue args[] = {p.drive_size, p.drive_hash, p.verdict, p.note, FormatDbTime(p.checked_at), p.id};
      auto r = s.Exec("UPDATE file_proofs SET drive_size = ?, drive_hash = ?, verdict = ?, note = ?, checked_at = ? "
                      "WHERE id = ?",
                      args);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

std::expected<Page<FileProofStorage>, DbError> FileProofStore::ListPage(int64_t task_id,
                                                                        const std::optional<std::string>& verdict,
                                                                        int64_t offset, int64_t size) {
  Where where("task_id = ?", {task_id});
  // An empty text is a filter too: it selects the pending files, while an absent verdict selects
  // them all.
  if (verdict) where.And("verdict = ?", {*verdict});
  // The id settles equal paths, so the order is total and offsets stay meaningful from one page to
  // the next.
  return records::FindPage(db_, Map(), where, "path asc, id asc", offset, size);
}

std::expected<std::map<int64_t, ProofCounts>, DbError> FileProofStore::CountByTask(
    const std::vector<int64_t>& task_ids) {
  std::map<int64_t, ProofCounts> counts;
  if (task_ids.empty()) return counts;
  Where where("task_id in (?)", {task_ids});
  auto q = db_.Query("SELECT task_id, verdict, count(*) FROM file_proofs WHERE " + where.sql() +
                         " GROUP BY task_id, verdict",
                     where.args(), [&](const DbRow& row) {
                       // The query gives one row per task and verdict, and the first row of a task
                       // creates its zeroed entry. Rows (7, "checked", 3) and (7, "", 2) end as
                       // files 5, checked 3, pending 2. A verdict that is none of the three named
                       // ones counts as pending, so the four counts add up to files.
                       ProofCounts& c = counts[row.Int(0)];
                       const std::string_view verdict = row.Text(1);
                       const int64_t n = row.Int(2);
                       c.files += n;
                       if (verdict == kVerdictChecked) c.checked += n;
                       else if (verdict == kVerdictUncheckable) c.uncheckable += n;
                       else if (verdict == kVerdictMismatch) c.mismatch += n;
                       else c.pending += n;
                     });
  if (!q) return std::unexpected(q.error());
  return counts;
}

// Succeeds as well when the task has no proofs; the number of deleted rows is dropped.
DbStatus FileProofStore::DeleteByTaskId(int64_t task_id) {
  auto r = records::Delete(db_, FileProofTable(), Where("task_id = ?", {task_id}));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace velmora
