// The drive's records as they travel to the page (folder listings) and to the upload stage, with
// their JSON forms: members left out when empty unless noted ("Children" and "Preview" of a
// FileInfo are always written). Value types; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::hovana {

inline constexpr const char* kKindFolder = "drive#folder";
inline constexpr const char* kKindFile = "drive#file";
inline constexpr const char* kPhaseComplete = "PHASE_TYPE_COMPLETE";
inline constexpr const char* kUploadTypeResumable = "UPLOAD_TYPE_RESUMABLE";
// The listing filter of a request that names none: complete, non-trashed entries.
inline constexpr const char* kDefaultFilters = "{\"phase\":{\"eq\":\"PHASE_TYPE_COMPLETE\"},\"trashed\":{\"eq\":false}}";

// A sign-in kept for signing in again when the service no longer accepts the token.
struct UserAccount {
  std::string UserID{};    // "userid"
  std::string Username{};  // "username"
  std::string Password{};  // "password": never logged
};

struct GetFileListRequest {
  std::string ParentID{};   // "parent_id"
  std::string PageToken{};  // "page_token"
  std::string Filter{};     // "filter": a JSON filter expression
  int32_t Limit = 0;      // "limit"
};

struct Audit {
  std::string Status{};   // "status"
  std::string Message{};  // "message"
};

struct Link {
  std::string URL{};     // "url"
  std::string Token{};   // "token"
  std::string Expire{};  // "expire"
};

struct Media {
  std::string MediaID{};    // "media_id"
  std::string MediaName{};  // "media_name"
  hovana::Link Link{};      // "link"
};

struct PreviewSt {
  std::string Name{};    // "Name"
  std::string FileID{};  // "FileID"
};

struct FileInfo {
  std::string Kind{};           // "kind": kKindFolder or kKindFile
  std::string ID{};             // "id"
  std::string ParentID{};       // "parent_id"
  std::string Link{};           // "web_content_link"
  std::string Phase{};          // "phase"
  std::string Name{};           // "name"
  std::string UserID{};         // "user_id"
  std::string Size{};           // "size": decimal byte count
  std::string Revision{};       // "revision"
  std::string FileExtension{};  // "file_extension"
  std::string MimeType{};       // "mime_type"
  std::string CreatedTime{};    // "created_time"
  std::string ModifiedTime{};   // "modified_time"
  std::string IconLink{};       // "icon_link"
  std::string ThumbnailLink{};  // "thumbnail_link"
  std::string Hash{};           // "hash"
  hovana::Audit Audit{};        // "audit"
  std::vector<Media> Medias{};  // "medias"
  std::vector<std::shared_ptr<FileInfo>> Children{};  // "Children": always written (null when none)
  PreviewSt Preview{};                                // "Preview": always written
  std::map<std::string, std::string> Params{};        // "params"
};

struct GetFileListResponse {
  std::vector<FileInfo> Files{};  // "files"
  std::string PageToken{};        // "next_page_token": non-empty while more entries follow
};

struct UploadFileRequest {
  std::string Name{};        // "name"
  std::string ParentID{};    // "parent_id": always written
  std::string Hash{};        // "hash": the gcid
  std::string Kind{};        // "kind"
  std::string Size{};        // "size"
  std::string UploadType{};  // "upload_type"
  bool IgnoreDuplicatedName = false;          // "ignore_duplicated_name": always written
  std::map<std::string, std::string> Params{};  // "params"
};

// The object-storage grant for one upload.
struct Params {
  std::string AccessKeyID{};      // "access_key_id"
  std::string AccessKeySecret{};  // "access_key_secret": a secret, never logged
  std::string Bucket{};           // "bucket"
  std::string Endpoint{};         // "endpoint"
  std::string Expiration{};       // "expiration"
  std::string Key{};              // "key": the object key
  std::string SecurityToken{};    // "security_token": a secret, never logged
};

struct Resumable {
  std::string Kind{};       // "kind"
  std::string Provider{};   // "provider"
  hovana::Params Params{};  // "params"
};

struct Task {
  std::string Kind{};                              // "kind"
  std::string Id{};                                // "id"
  std::string Name{};                              // "name"
  std::string Type{};                              // "type"
  std::string UserId{};                            // "user_id"
  std::map<std::string, std::string> Params{};     // "params"
  std::map<std::string, std::string> SetParams{};  // "set_params"
  std::string FileId{};                            // "file_id"
  std::string FileName{};                          // "file_name"
  std::string FileSize{};                          // "file_size"
  std::string Message{};                           // "message"
  std::string CreatedTime{};                       // "created_time"
  std::string UpdatedTime{};                       // "updated_time"
  std::string Phase{};                             // "phase"
  float Progress = 0;                            // "progress"
  std::string Space{};                             // "space"
};

struct UploadFileResponse {
  std::string UploadType{};       // "upload_type"
  hovana::Resumable Resumable{};  // "resumable"
  FileInfo File{};                // "file"
  hovana::Task Task{};            // "task"
};

struct BatchGetFileResponse {
  std::string Kind{};                              // "kind"
  std::string NextPageToken{};                     // "next_page_token"
  std::vector<std::shared_ptr<FileInfo>> Files{};  // "Files"
};

struct DeleteFileRequest {
  std::string FileID{};
};

struct DeleteDriveTaskRequest {
  std::vector<std::string> TaskIDs{};
  std::string Space{};  // not sent
  std::string Type{};   // not sent
};

// JSON forms. Decoding accepts absent and null members; a member of another type is an error
// (nlohmann::json exceptions, caught by the request's decoder).
void to_json(nlohmann::ordered_json& j, const GetFileListRequest& v);
void from_json(const nlohmann::json& j, GetFileListRequest& v);
void to_json(nlohmann::ordered_json& j, const FileInfo& v);
void from_json(const nlohmann::json& j, FileInfo& v);
void to_json(nlohmann::ordered_json& j, const GetFileListResponse& v);
void from_json(const nlohmann::json& j, GetFileListResponse& v);
void to_json(nlohmann::ordered_json& j, const UploadFileRequest& v);
void from_json(const nlohmann::json& j, UploadFileRequest& v);
void to_json(nlohmann::ordered_json& j, const UploadFileResponse& v);
void from_json(const nlohmann::json& j, UploadFileResponse& v);
void to_json(nlohmann::ordered_json& j, const BatchGetFileResponse& v);
void from_json(const nlohmann::json& j, BatchGetFileResponse& v);
void to_json(nlohmann::ordered_json& j, const UserAccount& v);
void from_json(const nlohmann::json& j, UserAccount& v);

}  // namespace velmora::hovana
