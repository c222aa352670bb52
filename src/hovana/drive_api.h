// The Hovana drive client: folder listings page by page, folder creation and upload announcement,
// file deletion and deletion of unfinished upload tasks. Every call goes through the account
// client's Request, so each inherits token refresh, the captcha step and the Error record; the
// caller's Credentials record is updated in place by refreshes and captcha tokens.
//
//   hovana::DriveClient drive(settings.hovana_drive_url, account);
//   hovana::GetFileListRequest req{.ParentID = "", .Limit = 100};
//   auto page = drive.GetFileList(req, cred);   // page->PageToken non-empty: more to fetch
//
// DriveClient is thread-safe (the account client serialises what it shares). Callers that share
// one Credentials record between concurrent calls must serialise those calls themselves.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "hovana/account_client.h"
#include "hovana/drive_records.h"
#include "store/credentials.h"

namespace velmora::hovana {

inline constexpr const char* kDriveFilesPath = "/drive/v1/files";
inline constexpr const char* kDriveTasksPath = "/drive/v1/tasks";

class DriveClient {
 public:
  // `account` must outlive the client. With a user account, a call the service answers
  // "unauthenticated" signs in again with it (the error is still returned to the caller).
  DriveClient(std::string host, Client& account, std::optional<UserAccount> user_account = std::nullopt);

  const std::string& Host() const { return host_; }
  Client& Account() { return account_; }

  // One page of a folder: "filters" (kDefaultFilters for an empty Filter), "limit", "page_token",
  // "parent_id" and "with_audit" true.
  std::expected<GetFileListResponse, Error> GetFileList(const GetFileListRequest& req, Credentials& cred);
  // Creates a folder or announces a file; the answer carries the new entry and, for content the
  // drive does not hold yet, the object-storage grant.
  std::expected<UploadFileResponse, Error> UploadFile(const UploadFileRequest& req, Credentials& cred);
  // A null request is the error "invalid request".
  std::expected<void, Error> DeleteFile(const DeleteFileRequest* req, Credentials& cred);
  // One "task_ids" parameter per identifier, in order.
  std::expected<void, Error> DeleteDriveTasks(const DeleteDriveTaskRequest& req, Credentials& cred);

  // The account client's Request, with the re-sign-in described above.
  std::expected<void, Error> Request(RequestOptions* opts);

  // The query of a listing request (keys in alphabetical order, form-encoded).
  static std::string ListingQuery(const GetFileListRequest& req);

 private:
  RequestOptions Options(const std::string& method, const std::string& url, Credentials& cred) const;

  const std::string host_;
  Client& account_;
  const std::optional<UserAccount> user_account_;
};

}  // namespace velmora::hovana
