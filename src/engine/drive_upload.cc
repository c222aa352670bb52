/*
 * Uploads one downloaded file to the drive, recreating its Baidu folder below the chosen target.
 * HvUpload checks the local copy, works out the relative folder, gets that folder's drive id and
 * passes the file on to UploadFile2Drive. That method wraps the real steps: hash the file, create
 * the drive entry, settle a name clash, then send the bytes to OSS in parts. A failure after the
 * entry exists also closes its drive task. Folder ids are kept in a cache behind its own lock,
 * while a second lock lets one thread at a time create folders.
 */
#include "engine/drive_upload.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/local_copy.h"
#include "engine/proof.h"
#include "hovana/error_response.h"
#include "hovana/gcid.h"
#include "oss/chunks.h"
#include "oss/client.h"
#include "util/log.h"
#include "util/ascii.h"

namespace velmora::engine {
namespace fs = std::filesystem;

namespace {

// Each try walks the whole folder chain again from the target, because CreateFold2Drive gives up
// at the first level that fails.
constexpr int kFolderTries = 3;
constexpr int kDeleteTries = 3;
// Looked for as a substring of the drive's error text. For folders it only selects the log
// message; for files it makes CreateDriveFile look into the name clash.
constexpr const char* kDuplicatedName = "file_duplicated_name";

// Windows form of a cleaned path: "\" separators, no empty, "." or ".." elements (".." above the
// root stops there), "\" for the root, "." for nothing.
std::string CleanWindows(const std::string& path) {
  // For example, "/a/./b/../c" becomes "\a\b\..\c" in effect and ends as "\a\c": the "." is
  // dropped and the ".." removes "b".
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t sep = s.find('\\', pos);
    std::string part = s.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    if (part == "..") {
      // A ".." cancels the element before it. With nothing left to cancel, it is dropped in a
      // rooted path but kept in a relative one, so "/../a" gives "\a" and "../a" gives "..\a". A
      // kept ".." is never cancelled by the next one.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  std::string out = rooted ? "\\" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "\\") + parts[i];
  return out.empty() ? "." : out;
}

// The directory part in Windows form: "/a/b/c.txt" gives "\a\b", "/c.txt" gives "\", "c.txt" ".".
std::string WindowsDir(const std::string& path) {
  // Everything up to and including the last separator goes to CleanWindows, which drops the
  // trailing separator unless it is the root. A path ending in "/" counts as a directory itself:
  // "/a/b/" gives "\a\b", while "/a/b" gives "\a".
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  size_t last = s.rfind('\\');
  return CleanWindows(last == std::string::npos ? "" : s.substr(0, last + 1));
}

// The Windows prefix test ignores letter case. A prefix must also end at an element boundary:
// a selected "\a" does not contain "\ab".
bool HasFolderPrefix(const std::string& dir, const std::string& prefix) {
  // Once the prefix matches, dir is at least as long as prefix, and equal lengths are accepted
  // first, so the index in the next line stays inside dir. The prefix must not be empty;
  // WindowsDir guarantees that by returning at least ".".
  if (!Lower(dir).starts_with(Lower(prefix))) return false;
  return dir.size() == prefix.size() || dir[prefix.size()] == '\\' || prefix.back() == '\\';
}

std::string JsonList(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// An error's text as the file log may hold it: a Hovana record's text can carry tokens, so only
// its kind and code go in.
std::string LogSafe(const Error& err) {
  // Errors of other kinds go in as they are. A Hovana text that doesn't parse as an error record
  // is replaced by a fixed phrase, since its content can't be judged.
  if (err.kind != Error::Kind::kHovana) return err.Text();
  if (auto record = hovana::ParseErrorResponse(err.Text())) return hovana::Error::Response(*record).LogText();
  return "hovana error";
}

// The target id is part of the key because the same relative folder has a different drive id under
// each target.
std::string CacheKey(const std::string& dst, const std::string& path) { return fmt::format("{}:{}", dst, path); }

}  // namespace

// Reads the drive id back out of a stored failure reason. "fid:abc, upload failed" is cut at the
// first comma to "fid:abc", and what follows the colon, "abc", is returned. A reason without
// "fid:" gives an empty string, so messages meant to carry an id must start with "fid:" and put a
// comma right after it.
std::string DriveFileIdOfReason(const std::string& reason) {
  if (reason.find("fid:") == std::string::npos) return "";
  const std::string first = reason.substr(0, reason.find(','));
  const auto colon = first.find(':');
  return colon == std::string::npos ? "" : first.substr(colon + 1);
}

// File-log entries that share a set of fields; entries go nowhere without a file log.
class UploadLog {
 public:
  UploadLog(FileLog* log, std::vector<LogField> common) : log_(log), common_(std::move(common)) {}
  // Fields added here appear in every later entry, not in earlier ones. UploadSteps uses this to
  // attach the file and task ids as soon as the drive has issued them.
  void Add(LogField f) { common_.push_back(std::move(f)); }
  void Info(std::string_view msg, LogFields extra = {}) const { Write("info", msg, extra); }
  void Error(std::string_view msg, LogFields extra = {}) const { Write("error", msg, extra); }

 private:
  void Write(std::string_view level, std::string_view msg, LogFields extra) const {
    if (log_ == nullptr) return;
    // Copies the shared fields for each entry, so the extras of one call don't leak into the next.
    std::vector<LogField> fields = common_;
    fields.insert(fields.end(), extra.begin(), extra.end());
    log_->Entry(level, msg, fields);
  }
  FileLog* log_;
  std::vector<LogField> common_;
};

// Removes the parent of the selected item from the file's folder, so the selected folder itself is
// kept. With "/a/b" selected, the file "/a/b/c/x.txt" has the folder "\a\b\c"; the selection's
// parent "\a" is taken off and "\b\c" remains. If the file itself was selected, the result is
// empty and it lands directly in the target.
std::string RelativeFolder(const std::vector<std::string>& src_paths, const std::string& bd_path) {
  std::string dir = WindowsDir(bd_path);
  for (const auto& src : src_paths) {
    std::string d = WindowsDir(src);
    // An item selected at the top level has the root as its parent, so there is nothing to remove.
    // Erasing "\" would only strip the leading separator.
    if (d == "\\") continue;
    if (HasFolderPrefix(dir, d)) {
      if (size_t at = dir.find(d); at != std::string::npos) dir.erase(at, d.size());
      // The first selected path that contains the file decides; later ones are not tried, so at
      // most one prefix is removed.
      break;
    }
  }
  return dir;
}

// One transport is created here and lent to the OSS client of every attempt, so it must live as
// long as the uploader.
DriveUploader::DriveUploader(DriveUploadDeps deps)
    : deps_(std::move(deps)), transport_(std::make_unique<oss::Transport>()) {}

// Defined in this file because destroying the unique_ptr needs the complete oss::Transport type,
// which oss/client.h provides.
DriveUploader::~DriveUploader() = default;

void DriveUploader::Pause(std::chrono::milliseconds d) const {
  // A supplied pause function replaces the real sleep, so every wait in this class should go
  // through here.
  if (deps_.pause) deps_.pause(d);
  else std::this_thread::sleep_for(d);
}

std::optional<std::string> DriveUploader::getFileIDFromCache(const std::string& dst_file_id,
                                                             const std::string& path) const {
  // A shared lock is enough for reading, so lookups from parallel uploads don't hold each other
  // up. The id is returned as a copy, which stays valid after the lock is released.
  std::shared_lock lock(cache_mu_);
  auto it = pathCache_.find(CacheKey(dst_file_id, path));
  if (it == pathCache_.end()) return std::nullopt;
  return it->second;
}

void DriveUploader::storeFileIDToCache(const std::string& dst_file_id, const std::string& path,
                                       const std::string& file_id) {
  std::unique_lock lock(cache_mu_);
  pathCache_[CacheKey(dst_file_id, path)] = file_id;
}

std::expected<hovana::FileInfo, Error> DriveUploader::HvUpload(const std::vector<std::string>& src_paths,
                                                               const std::string& bd_path, const std::string& fmd5,
                                                               const std::string& dst_file_id, Credentials& cred,
                                                               const std::string& task_md5,
                                                               const UploadSource& source) {
  if (deps_.file_log)
    deps_.file_log->Info("准备上传至Hovana网盘...",
                         {{"scr_path", JsonList(src_paths)}, {"fpath", bd_path}, {"dst_file_id", dst_file_id}});
  VLOG_INFO("fulldir:{}; srcpath:{}", WindowsDir(bd_path), JsonList(src_paths));
  // Checked before anything is created in the drive: only a completed download may be uploaded.
  if (CopyState state = StateOfCopy(source.local, source.size); state != CopyState::kComplete)
    return std::unexpected(Error::Path(CopyStateText(state)));
  const std::string folder = RelativeFolder(src_paths, bd_path);

  // The error is a placeholder: the loop runs at least once and overwrites it. Tries follow one
  // another without a pause, and the last error is the one returned.
  std::expected<std::string, Error> parent = std::unexpected(Error::Other(""));
  for (int i = 0; i < kFolderTries; ++i) {
    parent = CreateFold2Drive(folder, dst_file_id, cred);
    if (parent) break;
  }
  if (!parent) return std::unexpected(parent.error());

  const std::string local = source.local.string();
  // From here on the outcome is only logged, then returned unchanged. The parent id is the folder
  // just found or created, or the target itself when the relative folder is the root or empty.
  auto file = UploadFile2Drive(local, fmd5, *parent, cred, task_md5, source);
  if (deps_.file_log) {
    if (!file)
      deps_.file_log->Error(fmt::format("上传至Hovana云盘失败 err: {}", LogSafe(file.error())), {{"local_file", local}});
    else
      deps_.file_log->Info("上传至Hovana云盘成功", {{"local_file", local}, {"parent_id", *parent}});
  }
  return file;
}

std::expected<std::string, Error> DriveUploader::CreateFold2Drive(const std::string& path,
                                                                  const std::string& dst_file_id, Credentials& cred) {
  // The root needs no folder, so the target's own id is the answer, without a lock, a cache entry
  // or a request.
  if (path == "\\") return dst_file_id;
  // Checked before taking the creation lock, so files of a known folder don't wait while another
  // thread creates a different one.
  if (auto cached = getFileIDFromCache(dst_file_id, path)) {
    if (deps_.file_log)
      deps_.file_log->Info("从缓存中获取到parent_id",
                           {{"dst_file_id", dst_file_id}, {"path", path}, {"parent_id", *cached}});
    return *cached;
  }
  // Held until the whole chain is done, drive requests included. It is separate from the cache's
  // lock, so cached folders can still be looked up meanwhile.
  std::lock_guard lock(PanSyncLock_);

  // Splits at each separator: "\b\c" gives "", "b", "c". The empty first name comes from the
  // leading separator and is skipped in the loop below; an empty path gives just one empty name
  // and so ends at the target id.
  std::vector<std::string> names;
  for (size_t pos = 0;;) {
    size_t sep = path.find('\\', pos);
    names.push_back(path.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  if (deps_.file_log) deps_.file_log->Info("切分后的文件路径: ", {{"path", JsonList(names)}});

  std::string parent = dst_file_id;
  for (const auto& name : names) {
    if (name.empty()) continue;
    hovana::UploadFileRequest req{
        .Name = name, .ParentID = parent, .Kind = hovana::kKindFolder, .IgnoreDuplicatedName = true};
    auto made = deps_.drive.UploadFile(req, cred);
    if (made) {
      if (deps_.file_log)
        deps_.file_log->Info("直接创建文件夹成功 ", {{"fname", name},
                                                     {"path", path},
                                                     {"cur_parent_id", made->File.ID},
                                                     {"last_parent_id", parent}});
      // The folder just answered becomes the parent of the next name, so the names must be handled
      // from the outermost inwards.
      parent = made->File.ID;
      continue;
    }
    const hovana::Error& err = made.error();
    if (deps_.file_log && err.AsResponse() != nullptr) {
      if (err.IsKind(hovana::kErrRedirect))
        deps_.file_log->Info("创建文件夹reject", {{"dst_file_id", dst_file_id}, {"path", path}, {"fname", name}});
      else if (err.Text().find(kDuplicatedName) != std::string::npos)
        deps_.file_log->Info("创建文件夹重复", {{"dst_file_id", dst_file_id}, {"path", path}, {"fname", name}});
      else
        deps_.file_log->Info("创建文件夹异常错误",
                             {{"dst_file_id", dst_file_id}, {"path", path}, {"fname", name}, {"error", err.LogText()}});
    }
    // One failed level ends the walk, because the levels below would have no parent. Nothing is
    // cached then, and the caller's next try starts from the target again.
    return std::unexpected(Error::From(err));
  }
  // Reached only when every level succeeded. Just the full path is stored: after "\b\c", a request
  // for "\b\d" still sends "b" to the drive again.
  storeFileIDToCache(dst_file_id, path, parent);
  return parent;
}

DriveUploader::Duplicate DriveUploader::ResolveDuplicate(const hovana::UploadFileRequest& req, Credentials& cred,
                                                          const UploadLog& log, const UploadSource& source) {
  // The same-named entries of the folder, finished or not (the default filter shows finished only).
  std::vector<hovana::FileInfo> same;
  hovana::GetFileListRequest list{.ParentID = req.ParentID,
                                  .Filter = nlohmann::json{{"name", {{"eq", req.Name}}}, {"trashed", {{"eq", false}}}}.dump(),
                                  .Limit = 100};
  // Reads up to 100 pages of 100 entries, so at most 10,000; the bound ends the loop even if the
  // drive keeps returning page tokens. A failed page gives an empty Duplicate, because a partial
  // list can't show who holds the name.
  for (int page = 0; page < 100; ++page) {
    auto got = deps_.drive.GetFileList(list, cred);
    if (!got) return Duplicate{};
    for (auto& f : got->Files)
      if (f.Name == req.Name && f.Kind == hovana::kKindFile) same.push_back(std::move(f));
    if (got->PageToken.empty()) break;
    list.PageToken = got->PageToken;
  }
  for (const auto& f : same)
    if (f.Phase == hovana::kPhaseComplete && f.Hash == req.Hash && f.Size == req.Size) {
      // A complete entry with the same hash and size makes the upload unnecessary. This search
      // runs over all entries before anything is deleted, so a match leaves the folder untouched.
      log.Info("云盘已有同名同内容文件", {{"file_id", f.ID}});
      return Duplicate{.done = f};
    }
  // Only an entry this record's own earlier attempt left may go: anything else under the name
  // (another task's upload in flight, the user's own file) is not ours to delete.
  bool removed = false;
  for (const auto& f : same) {
    // Complete entries are never deleted, even when their id is in own_drive_ids.
    if (f.Phase == hovana::kPhaseComplete) continue;
    if (std::find(source.own_drive_ids.begin(), source.own_drive_ids.end(), f.ID) == source.own_drive_ids.end())
      continue;
    // If the delete fails, the name is still taken and another create would be refused again, so
    // no retry is asked for.
    if (!DeleteFile(f.ID, &cred)) return Duplicate{};
    log.Info("删除本文件上次未完成的上传", {{"file_id", f.ID}});
    removed = true;
  }
  return Duplicate{.done = std::nullopt, .retry = removed};
}

std::expected<hovana::FileInfo, Error> DriveUploader::UploadFile2Drive(const std::string& local_path,
                                                                       const std::string& fmd5,
                                                                       const std::string& parent_id,
                                                                       Credentials& cred,
                                                                       const std::string& task_md5,
                                                                       const UploadSource& source) {
  UploadLog log(deps_.file_log, {{"task_md5", task_md5}, {"file_path", local_path}, {"dst_file_id", parent_id}});
  log.Info("***准备从本地上传到Hovana云盘***");

  // Declared outside the try block, so the ids UploadSteps has already filled in are still there
  // for the cleanup below when it throws.
  std::string file_id, drive_task_id;
  bool succeeded = false;
  std::expected<hovana::FileInfo, Error> result = std::unexpected(Error::Other(""));
  try {
    result = UploadSteps(local_path, fmd5, parent_id, cred, log, source, &file_id, &drive_task_id);
    succeeded = result.has_value();
    // The hashes are dropped only after a successful upload. After a failure they stay, so another
    // attempt can use them without reading the whole file again.
    if (succeeded && deps_.hashes) deps_.hashes->Forget(local_path);
  } catch (const std::exception& e) {
    log.Error(fmt::format("panic err: {}", e.what()));
    result = std::unexpected(Error::Other(fmt::format("panic: {}", e.what())));
  } catch (...) {
    log.Error("panic err: unknown");
    result = std::unexpected(Error::Other("panic: unknown"));
  }

  // The drive keeps an upload task open until its content arrives; a failed upload ends it here.
  // The file entry stays: the failed-upload sweep deletes it through the "fid:" of the reason.
  if (!succeeded && !drive_task_id.empty()) {
    // A failure to close the task is logged and goes no further; the caller still gets the error
    // of the upload itself.
    auto done = deps_.drive.DeleteDriveTasks({.TaskIDs = {drive_task_id}}, cred);
    if (!done)
      log.Error(fmt::format("删除上传失败的文件任务 失败 err: {}", done.error().LogText()),
                {{"file_id", file_id}, {"drive_task_id", drive_task_id}});
    else
      log.Error("删除上传失败的文件任务 成功!!!", {{"file_id", file_id}, {"drive_task_id", drive_task_id}});
  }
  return result;
}

std::expected<hovana::FileInfo, Error> DriveUploader::UploadSteps(const std::string& local_path, const std::string& fmd5,
                                                                  const std::string& parent_id, Credentials& cred,
                                                                  UploadLog& log, const UploadSource& source,
                                                                  std::string* file_id, std::string* drive_task_id) {
  std::expected<hovana::FileGcid, std::string> gcid;
  std::string_view md5_check = kMd5Unchecked;
  // Baidu's MD5 is not always that of the bytes (several blocks, old uploads); the drive gets
  // the one the download computed whenever there is one.
  std::string md5 = fmd5;
  // Hashes known from the download save a full read of the file. Without them the GCID is computed
  // from disk here, and the MD5 stays marked unchecked unless the file is empty.
  if (auto known = deps_.hashes ? deps_.hashes->Find(local_path) : std::nullopt) {
    gcid = hovana::FileGcid{.size = known->size, .gcid = known->gcid};
    md5_check = Md5CheckText(known->check);
    if (!known->md5.empty()) md5 = known->md5;
  } else {
    gcid = hovana::CalcFileGcid(local_path);
    // Nothing is downloaded for an empty file, yet its MD5 needs no reading to be checked.
    constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
    if (gcid && gcid->size == 0) {
      if (Lower(fmd5) == kEmptyMd5) md5_check = kMd5Matched;
      md5 = kEmptyMd5;
    }
  }
  if (!gcid) {
    log.Error(fmt::format("计算文件gcid失败 error: {}", gcid.error()));
    return std::unexpected(Error::Path(gcid.error()));
  }
  // Reported before the drive is contacted, so the hash and the MD5 verdict reach the caller even
  // if the upload fails later.
  if (source.on_hashed) source.on_hashed(gcid->gcid, md5_check);
  // Folders are created with IgnoreDuplicatedName set, but a file is not: a taken name must come
  // back as an error so that CreateDriveFile can look at who holds it. The size travels as a
  // decimal string, which is also how ResolveDuplicate compares it.
  hovana::UploadFileRequest req{.Name = fs::path(local_path).filename().string(),
                                .ParentID = parent_id,
                                .Hash = gcid->gcid,
                                .Kind = hovana::kKindFile,
                                .Size = std::to_string(gcid->size),
                                .UploadType = hovana::kUploadTypeResumable,
                                .IgnoreDuplicatedName = false,
                                .Params = {{"md5", md5}}};
  auto created = CreateDriveFile(req, cred, log, source);
  if (!created) return std::unexpected(created.error());
  const hovana::UploadFileResponse& answer = *created;
  *file_id = answer.File.ID;
  // An answer without a "task_id" leaves the id empty, and UploadFile2Drive then has no drive task
  // to close.
  if (auto it = answer.File.Params.find("task_id"); it != answer.File.Params.end()) *drive_task_id = it->second;
  log.Add({"file_id", *file_id});
  log.Add({"drive_task_id", *drive_task_id});

  // The drive already holds the content, so no bytes are sent. The finished entry found by
  // ResolveDuplicate also ends here, as CreateDriveFile returns it in the shape of a normal
  // answer.
  if (answer.File.Phase == hovana::kPhaseComplete) {
    log.Info("文件秒传");
    return answer.File;
  }
  // Said before any byte goes out, so that a crash mid-upload still leaves the entry named as
  // this record's own for the next attempt.
  if (source.on_created) source.on_created(*file_id);
  const hovana::Params& grant = answer.Resumable.Params;
  // Without an endpoint and both key parts no OSS client can be set up, so this fails before any
  // attempt. The reason starts with "fid:" and the id, the form DriveFileIdOfReason reads.
  if (grant.Endpoint.empty() || grant.AccessKeyID.empty() || grant.AccessKeySecret.empty()) {
    log.Info("resumable参数异常");
    return std::unexpected(Error::Storage(fmt::format("fid:{}, resumable params invalid", *file_id)));
  }
  if (auto sent = SendToOss(local_path, grant, *file_id, log); !sent) return std::unexpected(sent.error());
  // This is the entry as the drive described it on creation, before the bytes went out, so its
  // phase is not the one after the upload.
  return answer.File;
}

std::expected<hovana::UploadFileResponse, Error> DriveUploader::CreateDriveFile(const hovana::UploadFileRequest& req,
                                                                                Credentials& cred,
                                                                                const UploadLog& log,
                                                                                const UploadSource& source) {
  std::expected<hovana::UploadFileResponse, hovana::Error> created = std::unexpected(hovana::Error::Text(""));
  bool duplicate_checked = false;
  for (int attempt = 1; attempt <= kMaxRetry; ++attempt) {
    created = deps_.drive.UploadFile(req, cred);
    if (created) return *created;
    // Errors other than a taken name are simply tried again, without a pause. Once the clash has
    // been looked into, a second clash is treated the same way, so entries are listed and deleted
    // at most once per call.
    if (duplicate_checked || created.error().Text().find(kDuplicatedName) == std::string::npos) continue;
    // A name held by this record's own unfinished upload would refuse every attempt.
    duplicate_checked = true;
    Duplicate dup = ResolveDuplicate(req, cred, log, source);
    if (dup.done) {
      hovana::UploadFileResponse there;
      there.File = *dup.done;
      return there;
    }
    // Reached when the name belongs to something that is neither the same content nor this
    // record's own leftover, or when that couldn't be established. Further attempts would meet the
    // same name, so the upload ends here.
    if (!dup.retry) {
      log.Error("云盘目标文件夹中已有同名文件", {{"name", req.Name}});
      return std::unexpected(Error::Other(fmt::format("云盘目标文件夹中已有同名文件: {}", req.Name)));
    }
  }
  // Only the last error is reported; errors of earlier attempts are not logged here.
  nlohmann::ordered_json req_json = req;
  log.Error("云盘UploadFile失败", {{"upload_req", req_json.dump()}, {"drive_error", created.error().LogText()}});
  return std::unexpected(Error::From(created.error()));
}

std::expected<void, Error> DriveUploader::SendToOss(const std::string& local_path, const hovana::Params& grant,
                                                    const std::string& file_id, const UploadLog& log) {
  // Each attempt starts over: a new client, a new split and a new multipart upload. A step that
  // fails on the last attempt ends the upload with its error; before that, it is logged as a
  // retry and most steps pause `a` seconds first.
  for (int a = 1; a <= kMaxRetry; ++a) {
    const bool last = a == kMaxRetry;
    // Only logs and waits; the caller must follow it with continue. The wait grows with the
    // attempt number: 1 second after the first, 2 after the second.
    auto retry = [&](std::string_view what, bool pause) {
      log.Info(fmt::format("{} 重试第{}次", what, a));
      if (pause) Pause(std::chrono::seconds(a));
    };
    auto client = oss::Client::New(*transport_, grant.Endpoint, grant.AccessKeyID, grant.AccessKeySecret,
                                   grant.SecurityToken);
    if (!client) {
      if (last)
        return std::unexpected(
            Error::Storage(fmt::format("fid:{}, failed to new oss client, {}", file_id, client.error().Text())));
      retry("oss.New", false);
      continue;
    }
    auto bucket = (*client)->Bucket(grant.Bucket);
    if (!bucket) {
      if (last) {
        log.Error(fmt::format("创建bucket失败 error: {}", bucket.error().Text()));
        return std::unexpected(
            Error::Storage(fmt::format("fid:{}, failed to create bucket, {}", file_id, bucket.error().Text())));
      }
      retry("client.Bucket", true);
      continue;
    }
    std::error_code ec;
    const auto size = fs::file_size(local_path, ec);
    // Errors of the local file, here and when opening it, end the upload at once instead of using
    // up attempts.
    if (ec) {
      log.Error(fmt::format("获取本地文件信息失败 error: {}", ec.message()));
      return std::unexpected(Error::Path(ec.message()));
    }
    // An empty file has nothing to split; it goes as one empty part, so it still arrives.
    std::expected<std::vector<oss::FileChunk>, oss::Error> chunks =
        size == 0 ? std::vector<oss::FileChunk>{{1, 0, 0}}
                  : oss::SplitFileByPartNum(int64_t(size), (int64_t(size) + kPartSizeUnit - 1) / kPartSizeUnit);
    // The part count is the size divided by kPartSizeUnit, rounded up. With a unit of U bytes, 2U
    // bytes make 2 parts and 2U + 1 bytes make 3, so the tail always has a part to go in.
    if (!chunks) {
      if (last) {
        log.Error(fmt::format("分片失败 error: {}", chunks.error().Text()));
        return std::unexpected(Error::Storage(chunks.error().Text()));
      }
      retry("oss.SplitFileByPartNum", true);
      continue;
    }
    auto file = oss::PartFile::Open(local_path);
    if (!file) {
      log.Error(fmt::format("打开本地文件失败 error: {}", file.error().Text()));
      return std::unexpected(Error::Path(file.error().Text()));
    }
    auto imur = bucket->InitiateMultipartUpload(grant.Key);
    if (!imur) {
      if (last) {
        log.Error(fmt::format("初始化分片上传失败 error: {}", imur.error().Text()));
        return std::unexpected(Error::Storage(imur.error().Text()));
      }
      retry("bucket.InitiateMultipartUpload", true);
      continue;
    }
    std::vector<oss::UploadedPart> parts;
    // Parts go out one after another in chunk order, and that order is kept in the list handed to
    // CompleteMultipartUpload, which needs every part's result to assemble the object.
    for (const auto& chunk : *chunks) {
      std::expected<oss::UploadedPart, oss::Error> part = std::unexpected(oss::Error{});
      // Only this part is repeated, without a pause, so parts already sent are kept. Each try gets
      // a fresh progress listener.
      for (int t = 0; t < kMaxRetry; ++t) {
        oss::OssProgressListener listener(deps_.progress);
        part = bucket->UploadPart(*imur, *file, chunk, &listener);
        if (part) {
          log.Info("分片上传完成");
          break;
        }
        log.Info(fmt::format("bucket.UploadPart 重试第{}次", t));
      }
      // A part that fails every try ends the whole upload, even on an early attempt; the outer
      // loop does not start over for it.
      if (!part) {
        log.Error(fmt::format("分片上传失败 error: {}", part.error().Text()));
        return std::unexpected(Error::Storage(part.error().Text()));
      }
      parts.push_back(*part);
    }
    auto done = bucket->CompleteMultipartUpload(*imur, parts, {{"X-Oss-Object-Acl", "private"}});
    if (!done) {
      if (last) {
        log.Error(fmt::format("分片合并失败 error: {}", done.error().Text()));
        return std::unexpected(Error::Storage(done.error().Text()));
      }
      retry("bucket.CompleteMultipartUpload", true);
      continue;
    }
    VLOG_INFO("分片上传成功 {}", done->Location);
    log.Info("****上传文件成功****");
    return {};
  }
  return std::unexpected(Error::Storage(fmt::format("fid:{}, upload failed", file_id)));  // not reached
}

std::expected<void, Error> DriveUploader::DeleteFile(const std::string& file_id, Credentials* cred) {
  // Holds the stored sign-in when the caller passes none. It is declared at function level because
  // cred points to it through all the tries below.
  Credentials active;
  if (cred == nullptr) {
    auto found = deps_.storage ? deps_.storage->GetActivedCred() : std::nullopt;
    if (!found) return std::unexpected(Error::NotSignedIn());
    active = *found;
    cred = &active;
  }
  hovana::DeleteFileRequest req{.FileID = file_id};
  std::expected<void, hovana::Error> done;
  for (int i = 1; i <= kDeleteTries; ++i) {
    done = deps_.drive.DeleteFile(&req, *cred);
    if (done) return {};
    // Waits 200, 400 and 600 ms, the last one also before giving up, so a file that can't be
    // deleted holds the caller for 1.2 seconds plus the requests.
    Pause(std::chrono::milliseconds(200 * i));
    VLOG_ERROR("DeleteFile failed: {}", done.error().LogText());
  }
  return std::unexpected(Error::From(done.error()));
}

}  // namespace velmora::engine
