#include "engine/proof.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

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

void Compare(FileProofStorage& proof, const hovana::FileInfo* entry, const Time& now) {
  proof.checked_at = now;
  if (entry == nullptr) {
    proof.drive_size.clear();
    proof.drive_hash.clear();
    proof.verdict = kVerdictMismatch;
    proof.note = "云盘中已没有此文件";
    return;
  }
  proof.drive_size = entry->Size;
  proof.drive_hash = entry->Hash;
  std::string differs;
  if (entry->Size != std::to_string(proof.bd_size)) differs = fmt::format("大小 {} 而非 {}", entry->Size, proof.bd_size);
  if (!IEquals(entry->Hash, proof.gcid))
    differs += (differs.empty() ? "" : "，") + fmt::format("hash {} 而非 {}", entry->Hash, proof.gcid);
  if (!differs.empty()) {
    proof.verdict = kVerdictMismatch;
    proof.note = "云盘文件" + differs;
    return;
  }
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
  auto proofs = deps_.proofs.ListByTask(task_id);
  if (!proofs) return std::unexpected(Error::From(proofs.error()));
  ProofCounts counts;
  if (proofs->empty()) return counts;
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) return std::unexpected(Error::NotSignedIn());

  // Each folder the task's files went into, listed once, whole.
  std::set<std::string> folders;
  for (const auto& p : *proofs) folders.insert(p.drive_parent_id);
  std::map<std::string, hovana::FileInfo> entries;
  for (const auto& folder : folders) {
    hovana::GetFileListRequest req{.ParentID = folder, .Limit = kListLimit};
    for (int page = 0;; ++page) {
      if (page == kMaxPages) return std::unexpected(Error::Other("云盘文件列表无法读完"));
      auto got = deps_.drive.GetFileList(req, *cred);
      if (!got) return std::unexpected(Error::From(got.error()));
      for (auto& f : got->Files)
        if (f.Kind == hovana::kKindFile) entries.emplace(f.ID, std::move(f));
      if (got->PageToken.empty() || got->PageToken == req.PageToken) break;
      req.PageToken = got->PageToken;
    }
  }

  const Time now = Time::Now();
  for (auto& p : *proofs) {
    auto it = entries.find(p.drive_file_id);
    Compare(p, it != entries.end() ? &it->second : nullptr, now);
    if (auto saved = deps_.proofs.SaveProof(p); !saved) return std::unexpected(Error::From(saved.error()));
    ++counts.files;
    if (p.verdict == kVerdictChecked) ++counts.checked;
    else if (p.verdict == kVerdictUncheckable) ++counts.uncheckable;
    else ++counts.mismatch;
    if (p.verdict == kVerdictMismatch && mismatched) mismatched->push_back(p);
  }
  return counts;
}

}  // namespace velmora::engine
