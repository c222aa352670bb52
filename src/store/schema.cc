/*
 * Describes the five database tables as plain data: ordered columns with declared types, the
 * primary key, the indexes and the column First sorts by. Each function builds its schema in a
 * static local on the first call and returns a reference that stays valid, so a RecordMap can keep
 * a pointer to it and kAllTables can be filled during static initialisation. Columns pair with
 * RecordMap fields by position, so moving one here needs the same move in the map.
 */
#include "store/schema.h"

namespace velmora {

using records::TableSchema;

// The index starts with the two account ids and ends with status, matching the conditions of the
// task lists. It is not unique: two rows with the same task_md5 are possible, and First then picks
// the lowest id.
const TableSchema& TaskTable() {
  static const TableSchema t{
      .name = "task_storages",
      .columns = {{"id", "integer"},
                  {"task_md5", "text"},
                  {"hv_uid", "text"},
                  {"bd_uid", "text"},
                  {"src_path", "text"},
                  {"bd_link", "text"},
                  {"bd_code", "text"},
                  {"hv_link", "text"},
                  {"hv_code", "text"},
                  {"dst_file_id", "text"},
                  {"fmd5", "text"},
                  {"save_to", "text"},
                  {"type", "text"},
                  {"status", "integer"},
                  {"progress", "integer"},
                  {"message", "text"},
                  {"total_file_count", "integer"},
                  {"download_suc_file_count", "integer"},
                  {"upload_suc_file_count", "integer"},
                  {"create_at", "datetime"},
                  {"update_at", "datetime"},
                  {"reason", "text"},
                  {"counted", "numeric"}},
      .primary_key = "id",
      .indexes = {{"idx_bd_hv_sta", {"hv_uid", "bd_uid", "status"}}},
      .first_order = "id",
  };
  return t;
}

// With no primary key, a record map for this table has key -1 and KeyIsZero is true for any
// record, so Save inserts a new row each time. First returns the lowest access_token in text
// order, not the latest row.
const TableSchema& CredentialTable() {
  static const TableSchema t{
      .name = "credential",
      .columns = {{"access_token", "text"},
                  {"token_type", "text"},
                  {"refresh_token", "text"},
                  {"expires_in", "integer"},
                  {"user_id", "text"},
                  {"expires_at", "integer"},
                  {"captcha_token", "text"},
                  {"device_id", "text"},
                  {"actived", "numeric"},
                  {"client_id", "text"},
                  {"project_id", "text"}},
      .primary_key = "",
      .indexes = {},
      .first_order = "access_token",
  };
  return t;
}

// Both indexes begin with task_id, hv_uid and bd_uid; the fourth column decides whether rows
// inside that group come sorted by file_name or by update_at.
const TableSchema& TransferLogTable() {
  static const TableSchema t{
      .name = "log_storages",
      .columns = {{"id", "integer"},
                  {"task_id", "integer"},
                  {"hv_uid", "text"},
                  {"bd_uid", "text"},
                  {"task_md5", "text"},
                  {"src_path", "text"},
                  {"is_dir", "numeric"},
                  {"dst_file_id", "text"},
                  {"fmd5", "text"},
                  {"file_size", "integer"},
                  {"file_name", "text"},
                  {"path", "text"},
                  {"status", "integer"},
                  {"hvfid", "text"},
                  {"hvgcid", "text"},
                  {"save_to", "text"},
                  {"create_at", "datetime"},
                  {"update_at", "datetime"},
                  {"reason", "text"}},
      .primary_key = "id",
      // idx_log_task_update is ours: the page's list of a task's records reads the newest ten
      // along it, where the other index made it sort every record of the task on each poll.
      .indexes = {{"idx_bd_hv_tid", {"task_id", "hv_uid", "bd_uid", "file_name"}},
                  {"idx_log_task_update", {"task_id", "hv_uid", "bd_uid", "update_at"}}},
      .first_order = "id",
  };
  return t;
}

// The id is text, so the caller must supply it. The lengths belong to the declared type that
// Migrate compares: turning varchar(32) into text would rebuild the table in existing files.
const TableSchema& FileInfoTable() {
  static const TableSchema t{
      .name = "bd_file_info",
      .columns = {{"id", "varchar(32)"}, {"fmd5", "varchar(64)"}, {"task_id", "integer"}, {"info", "varchar(2048)"}},
      .primary_key = "id",
      .indexes = {},
      .first_order = "id",
  };
  return t;
}

// The index on task_id and path is not unique, so a path may have several proofs within one task.
// drive_size is text while bd_size is an integer; convert one before comparing them.
const TableSchema& FileProofTable() {
  static const TableSchema t{
      .name = "file_proofs",
      .columns = {{"id", "integer"},
                  {"task_id", "integer"},
                  {"log_id", "integer"},
                  {"path", "text"},
                  {"bd_size", "integer"},
                  {"bd_md5", "text"},
                  {"md5_check", "text"},
                  {"gcid", "text"},
                  {"drive_file_id", "text"},
                  {"drive_parent_id", "text"},
                  {"drive_size", "text"},
                  {"drive_hash", "text"},
                  {"verdict", "text"},
                  {"note", "text"},
                  {"checked_at", "datetime"}},
      .primary_key = "id",
      .indexes = {{"idx_proof_task_path", {"task_id", "path"}}},
      .first_order = "id",
  };
  return t;
}

}  // namespace velmora
