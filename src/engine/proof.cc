/*
 * Records what each upload produced and later judges it against the drive's own listing. Arrived
 * stores a pending proof; Verify gathers the entries of every destination folder into one map by
 * file id, then runs Compare on the stored proofs piece by piece and saves the verdicts. Sizes and
 * hashes come from the listing, so no file content is read again.
 */
#include "engine/proof.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "util/ascii.h"

namespace velmora::engine {
namespace {

constexpr int32_t kListLimit = 100;
// A listing whose page tokens never end is the drive's fault, not a reason to spin forever.
constexpr int kMaxPages = 100000;

}  // namespace

std::string_view Md5CheckText(download::Md5Check check) {
  switch (check) {
    case download::Md5Check::kMatched: return kMd5Matched;
    case download::Md5Check::kUncheckable: return kMd5Uncheckable;
    case download::Md5Check::kBaiduWrong: return kMd5BaiduWrong;
    case download::Md5Check::kNotChecked: break;
  }
  return kMd5Unchecked;
}

// Overwrites the result of any earlier comparison, including its note, so a re-check leaves
// nothing stale. A missing entry counts as a mismatch, not as an error.
void Compare(FileProofStorage& proof, const DriveFacts* entry, const Time& now) {
  proof.checked_at = now;
  if (entry == nullptr) {
    proof.drive_size.clear();
    proof.drive_hash.clear();
    proof.verdict = kVerdictMismatch;
    proof.note = "云盘中已没有此文件";
    return;
  }
  proof.drive_size = entry->size;
  proof.drive_hash = entry->hash;
  std::string differs;
  // The drive gives the size as text, so the recorded number is turned into text for an exact
  // match. With 900 listed and 1000 recorded, the note says "大小 900 而非 1000"; a differing hash is
  // appended after "，".
  if (entry->size != std::to_string(proof.bd_size)) differs = fmt::format("大小 {} 而非 {}", entry->size, proof.bd_size);
  if (!IEquals(entry->hash, proof.gcid))
    differs += (differs.empty() ? "" : "，") + fmt::format("hash {} 而非 {}", entry->hash, proof.gcid);
  if (!differs.empty()) {
    proof.verdict = kVerdictMismatch;
    proof.note = "云盘文件" + differs;
    return;
  }
  // Matching the drive proves only that the sent bytes arrived. Whether they were Baidu's bytes
  // rests on the download's MD5 check, so anything but a match there ends as uncheckable.
  proof.verdict = proof.md5_check == kMd5Matched ? kVerdictChecked : kVerdictUncheckable;
  proof.note.clear();
}

DbStatus ProofKeeper::Arrived(const TansferLogStorage& log, std::string_view md5_check, const std::string& gcid,
                              const hovana::FileInfo& file) {
  FileProofStorage proof;
  proof.task_id = log.task_id;
  proof.log_id = log.id;
  proof.path = log.path;
  proof.bd_size = log.file_size;
  proof.bd_md5 = log.fmd5;
  proof.md5_check = std::string(md5_check);
  proof.gcid = gcid;
  proof.drive_file_id = file.ID;
  proof.drive_parent_id = file.ParentID;
  proof.verdict = kVerdictPending;
  return deps_.proofs.SaveProof(proof);
}

std::expected<ProofCounts, Error> ProofKeeper::Verify(int64_t task_id, std::vector<FileProofStorage>* mismatched) {
  auto ids = deps_.proofs.IdsOfTask(task_id);
  if (!ids) return std::unexpected(Error::From(ids.error()));
  ProofCounts counts;
  // A task without proofs returns zero counts before the sign-in is looked up, so it succeeds even
  // when signed out.
  if (ids->empty()) return counts;
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) return std::unexpected(Error::NotSignedIn());

  // Each folder the task's files went into, listed once, whole, before anything is written; only
  // each entry's size and hash are kept, so a task of 100,000 files costs a few MiB here.
  auto folders = deps_.proofs.FoldersOfTask(task_id);
  if (!folders) return std::unexpected(Error::From(folders.error()));
  std::unordered_map<std::string, DriveFacts> entries;
  for (const auto& folder : *folders) {
    hovana::GetFileListRequest req{.ParentID = folder, .Limit = kListLimit};
    for (int page = 0;; ++page) {
      if (page == kMaxPages) return std::unexpected(Error::Other("云盘文件列表无法读完"));
      auto got = deps_.drive.GetFileList(req, *cred);
      if (!got) return std::unexpected(Error::From(got.error()));
      // The map spans all listed folders, so a file moved between two of them is still found by
      // its id. Folders are skipped, and an id seen twice keeps its first entry.
      for (auto& f : got->Files)
        if (f.Kind == hovana::kKindFile) entries.emplace(std::move(f.ID), DriveFacts{std::move(f.Size), std::move(f.Hash)});
      // A token equal to the one just sent would fetch the same page again, so it ends the listing
      // like an empty one.
      if (got->PageToken.empty() || got->PageToken == req.PageToken) break;
      req.PageToken = got->PageToken;
    }
  }

  // The proofs in pieces, each piece's verdicts written in one transaction.
  const Time now = Time::Now();
  // At least 1, since a step of zero would never advance the loop. With 500 at once, 1200 ids go
  // in pieces of 500, 500 and 200.
  const size_t at_once = std::max<size_t>(1, deps_.proofs_at_once);
  for (size_t at = 0; at < ids->size(); at += at_once) {
    std::vector<int64_t> chunk(ids->begin() + at, ids->begin() + std::min(ids->size(), at + at_once));
    auto proofs = deps_.proofs.ListByIds(chunk);
    if (!proofs) return std::unexpected(Error::From(proofs.error()));
    for (auto& p : *proofs) {
      auto it = entries.find(p.drive_file_id);
      Compare(p, it != entries.end() ? &it->second : nullptr, now);
      ++counts.files;
      if (p.verdict == kVerdictChecked) ++counts.checked;
      else if (p.verdict == kVerdictUncheckable) ++counts.uncheckable;
      else ++counts.mismatch;
      if (p.verdict == kVerdictMismatch && mismatched) mismatched->push_back(p);
    }
    // A failure here keeps the verdicts of earlier pieces, while `mismatched` may already hold
    // proofs of the piece that was not saved.
    if (auto saved = deps_.proofs.SaveVerdicts(*proofs); !saved) return std::unexpected(Error::From(saved.error()));
  }
  return counts;
}

}  // namespace velmora::engine
