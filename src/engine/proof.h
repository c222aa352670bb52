// Proof of arrival: for each file a task uploads, what Baidu said of it, whether its MD5 check
// matched, the gcid of the bytes sent and the drive entry they became (Arrived); and, when the
// task ends or whenever the user asks again, a comparison of those entries with what the drive
// itself reports now (Verify). Each destination folder of the task is listed once per comparison.
//
//   keeper.Arrived(record, kMd5Unchecked, gcid, drive_file);   // on each upload success
//   auto counts = keeper.Verify(task_id, &mismatched);          // at task end, or a re-check
//
// Thread-safe: the store and the drive client are; several comparisons of one task may run at
// once and the last one written wins. Every reference must outlive the keeper.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_hashes.h"
#include "engine/error.h"
#include "hovana/drive_api.h"
#include "hovana/drive_records.h"
#include "store/credential_storage.h"
#include "store/proof_storage.h"
#include "store/transfer_log_storage.h"

namespace velmora::engine {

// The proof's text (kMd5...) for how a download's MD5 compared with Baidu's.
std::string_view Md5CheckText(download::Md5Check check);

// What the drive reports of one file, as its listing gives them.
struct DriveFacts {
  std::string size;
  std::string hash;
};

// The verdict of one file against the drive's entry (null: not listed in its folder), written
// into the proof with the drive's own size and hash, a note of what differs, and the time.
void Compare(FileProofStorage& proof, const DriveFacts* entry, const Time& now);

class ProofKeeper {
 public:
  struct Deps {
    FileProofStore& proofs;
    CredentialStorage& creds;     // the active sign-in lists the drive
    hovana::DriveClient& drive;
    // Proofs read and written at once: bounds memory for a task of any size, and keeps each
    // write transaction short so that the page's queries are not held up behind it.
    size_t proofs_at_once = 500;
  };
  explicit ProofKeeper(Deps deps) : deps_(deps) {}

  // Stores the proof of an uploaded file: the record's Baidu path, size and MD5, the MD5 check
  // (kMd5...), the gcid of the bytes sent and the drive file they became. Not compared yet. A
  // store error is returned; the upload stands either way.
  DbStatus Arrived(const TansferLogStorage& log, std::string_view md5_check, const std::string& gcid,
                   const hovana::FileInfo& file);

  // Compares every proof of the task with its folder's listing on the drive (complete,
  // non-trashed entries) and stores each verdict; the counts after it. The proofs found to differ
  // go to `mismatched` when given. Errors: no sign-in, a listing the drive refuses, the store's.
  // Nothing is stored when a listing fails (every folder is listed before the first verdict is
  // written); the verdicts are then written in pieces, each in one transaction.
  std::expected<ProofCounts, Error> Verify(int64_t task_id, std::vector<FileProofStorage>* mismatched = nullptr);

 private:
  Deps deps_;
};

}  // namespace velmora::engine
