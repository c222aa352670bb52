// The drive upload: puts one downloaded file into the Hovana drive below the task's destination
// folder, recreating the folder path it had below the selected Baidu item. The drive completes
// content it already holds at once; anything else goes to the object storage the drive names, as
// a multipart upload with the short-lived credentials it hands out. Also deletes drive files.
//
//   engine::DriveUploader uploader({.drive = drive, .pcs_config = config, .file_log = &file_log});
//   auto file = uploader.HvUpload(task_paths, rec.Path, rec.Fmd5, rec.DstFileID, cred, rec.TaskMd5,
//                                 {.local = staged_copy, .size = rec.FileSize});
//   if (!file) record.reason = file.error().Text();   // "fid:<id>, ..." names a drive file left behind
//
// Thread-safe: several uploads run at once on one uploader (folder creation is serialised inside,
// the folder-id cache is shared). Callers that share one Credentials record between concurrent
// calls serialise those calls themselves (the drive client updates the record in place).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "baidu/config.h"
#include "download/file_hashes.h"
#include "engine/error.h"
#include "hovana/drive_api.h"
#include "hovana/drive_records.h"
#include "oss/progress.h"
#include "store/credential_storage.h"
#include "store/credentials.h"
#include "store/file_log.h"

namespace velmora::oss {
class Transport;
}

namespace velmora::engine {

inline constexpr int kMaxRetry = 5;                      // file creation, OSS attempts, each part
inline constexpr int64_t kPartSizeUnit = 134217728;      // 128 MiB

// Waits between attempts. The default sleeps; tests pass one that records and returns.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

// Everything referenced must outlive the uploader.
struct DriveUploadDeps {
  hovana::DriveClient& drive;
  baidu::PCSConfig& pcs_config;               // the active Baidu user's save path
  CredentialStorage* storage = nullptr;       // the active sign-in, for DeleteFile without one
  FileLog* file_log = nullptr;                // may be null
  oss::ProgressSink* progress = nullptr;      // upload-speed samples; may be null (dropped)
  PauseFn pause = nullptr;                    // null: sleep
  // The gcids the downloads of this program run took; a file not there is hashed here. May be null.
  download::HashLedger* hashes = nullptr;
};

// The file's folder relative to the selection, in Windows form ("\b\c"; "" for a file selected
// directly): the directory of `bd_path` with the first source directory that prefixes it removed.
std::string RelativeFolder(const std::vector<std::string>& src_paths, const std::string& bd_path);

// The drive file id inside a failed upload's reason made like "fid:%s, ...": between the first
// ":" and the first ","; empty when there is none.
std::string DriveFileIdOfReason(const std::string& reason);

// What one upload of a record knows beyond the file: where its staged copy is and how big the
// file is, the drive files its own earlier attempts created (the only ones a name clash may
// remove), and who to tell when this attempt creates one or hashes the copy.
struct UploadSource {
  std::filesystem::path local;
  int64_t size = 0;
  std::vector<std::string> own_drive_ids;
  std::function<void(const std::string& file_id)> on_created;  // may be empty
  // The gcid of the bytes this attempt sends, once known, and how their MD5 compared with
  // Baidu's while they downloaded (a kMd5... text; kMd5Unchecked for a copy this run did not
  // download): its proof of arrival. May be empty.
  std::function<void(const std::string& gcid, std::string_view md5_check)> on_hashed;
};

class UploadLog;

class DriveUploader {
 public:
  explicit DriveUploader(DriveUploadDeps deps);
  ~DriveUploader();
  DriveUploader(const DriveUploader&) = delete;
  DriveUploader& operator=(const DriveUploader&) = delete;

  // Checks the staged copy (complete, local_copy.h), creates the folder path (3 tries) and
  // uploads the copy. Errors: the copy's state ("file not exist", "path is a directory", a
  // download not completed, a wrong size), the folder or drive error, or an upload error (texts
  // beginning "fid:<id>, " name the drive file that was created and left unfinished).
  std::expected<hovana::FileInfo, Error> HvUpload(const std::vector<std::string>& src_paths,
                                                  const std::string& bd_path, const std::string& fmd5,
                                                  const std::string& dst_file_id, Credentials& cred,
                                                  const std::string& task_md5, const UploadSource& source);

  // The drive folder id of `path` (Windows form, relative) below `dst_file_id`, creating what is
  // missing one folder at a time under the folder lock; "\" is the destination itself.
  std::expected<std::string, Error> CreateFold2Drive(const std::string& path, const std::string& dst_file_id,
                                                     Credentials& cred);

  // Uploads one local file into the folder `parent_id`: instantly when the drive knows its gcid,
  // otherwise in parts to object storage. On failure after the drive file was created, the drive
  // upload task is deleted again. A name already taken in the folder is freed only when the
  // unfinished entry holding it is one of `source.own_drive_ids`; the same content already there
  // under the name counts as uploaded; any other holder fails the upload and nothing is deleted.
  std::expected<hovana::FileInfo, Error> UploadFile2Drive(const std::string& local_path, const std::string& fmd5,
                                                          const std::string& parent_id, Credentials& cred,
                                                          const std::string& task_md5, const UploadSource& source = {});

  // Deletes a drive file (3 tries, 200/400/600 ms apart). Without credentials, the active sign-in.
  std::expected<void, Error> DeleteFile(const std::string& file_id, Credentials* cred);

  std::optional<std::string> getFileIDFromCache(const std::string& dst_file_id, const std::string& path) const;
  void storeFileIDToCache(const std::string& dst_file_id, const std::string& path, const std::string& file_id);

 private:
  struct Duplicate {
    std::optional<hovana::FileInfo> done;  // the same content is already there under the name
    bool retry = false;                    // our own unfinished entry held the name and was deleted
  };
  void Pause(std::chrono::milliseconds d) const;
  std::expected<hovana::FileInfo, Error> UploadSteps(const std::string& local_path, const std::string& fmd5,
                                                     const std::string& parent_id, Credentials& cred, UploadLog& log,
                                                     const UploadSource& source, std::string* file_id,
                                                     std::string* drive_task_id);
  // The drive file for the request (up to kMaxRetry tries), or the complete file already there.
  std::expected<hovana::UploadFileResponse, Error> CreateDriveFile(const hovana::UploadFileRequest& req,
                                                                   Credentials& cred, const UploadLog& log,
                                                                   const UploadSource& source);
  Duplicate ResolveDuplicate(const hovana::UploadFileRequest& req, Credentials& cred, const UploadLog& log,
                             const UploadSource& source);
  // The multipart upload of the file's bytes with the drive's grant (up to kMaxRetry attempts).
  std::expected<void, Error> SendToOss(const std::string& local_path, const hovana::Params& grant,
                                       const std::string& file_id, const UploadLog& log);

  DriveUploadDeps deps_;
  std::unique_ptr<oss::Transport> transport_;                // shared by every upload's clients
  std::mutex PanSyncLock_;                                   // held while folders are created
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::string> pathCache_;   // guarded by cache_mu_
};

}  // namespace velmora::engine
