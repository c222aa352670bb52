/*
 * Turns drive operations into request descriptions and runs them through the account client. An
 * operation builds its URL, has Options fill in the headers and the credentials pointer, attaches
 * a decoder where the answer is read, and hands the result to Request. Request passes it on and
 * may sign in again when the service answers "unauthenticated". A decoded record is returned only
 * after Request succeeds.
 */
#include "hovana/drive_api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hovana/json_body.h"
#include "net/url.h"

namespace velmora::hovana {
namespace {

// Percent-encodes everything but unreserved characters, so that an identifier stays one path
// segment whatever it holds.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps isalnum within its defined range and the table index non-negative for
  // bytes above 127: 0xC3 picks digits 12 and 3 and gives "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // Dots pass the loop unescaped, but a segment that is exactly "." or ".." has a special meaning
  // in a URL path, so these two are escaped whole.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::string WithoutTrailingSlash(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

}  // namespace

DriveClient::DriveClient(std::string host, Client& account, std::optional<UserAccount> user_account)
    : host_(WithoutTrailingSlash(std::move(host))), account_(account), user_account_(std::move(user_account)) {}

std::string DriveClient::ListingQuery(const GetFileListRequest& req) {
  return net::EncodeForm(std::map<std::string, std::string>{
      {"filters", req.Filter.empty() ? kDefaultFilters : req.Filter},
      {"limit", std::to_string(req.Limit)},
      {"page_token", req.PageToken},
      {"parent_id", req.ParentID},
      {"with_audit", "true"},
  });
}

RequestOptions DriveClient::Options(const std::string& method, const std::string& url, Credentials& cred) const {
  RequestOptions opts;
  opts.method = method;
  opts.url = url;
  opts.headers["x-device-id"] = cred.device_id;
  opts.headers["x-captcha-token"] = cred.captcha_token;
  opts.headers["Authorization"] = cred.token_type + " " + cred.access_token;
  opts.headers["User-Agent"] = kUserAgent;
  opts.with_credential = true;
  // A pointer, not a copy: cred must outlive the options, while the header values above are fixed
  // at this point.
  opts.credentials = &cred;
  opts.user_id = cred.user_id;
  return opts;
}

std::expected<void, Error> DriveClient::Request(RequestOptions* opts) {
  auto done = account_.Request(opts);
  // A successful sign-in does not resend opts, so the caller still gets the first error and
  // decides whether to call again; a failed sign-in replaces it with its own error.
  if (done || !done.error().IsKind(kErrUnauthenticated) || !user_account_) return done;
  if (auto again = account_.Login(user_account_->Username, user_account_->Password); !again)
    return std::unexpected(again.error());
  return done;
}

std::expected<GetFileListResponse, Error> DriveClient::GetFileList(const GetFileListRequest& req, Credentials& cred) {
  GetFileListResponse out;
  RequestOptions opts = Options("GET", host_ + kDriveFilesPath + "?" + ListingQuery(req), cred);
  // The decoder fills out while Request runs, so out is declared before opts and read only after
  // success.
  opts.response = DecodeInto(out);
  if (auto done = Request(&opts); !done) return std::unexpected(done.error());
  return out;
}

std::expected<UploadFileResponse, Error> DriveClient::UploadFile(const UploadFileRequest& req, Credentials& cred) {
  try {
    UploadFileResponse out;
    RequestOptions opts = Options("POST", host_ + kDriveFilesPath, cred);
    opts.headers["x-client-id"] = cred.client_id;
    opts.body = JsonBody(req);
    opts.response = DecodeInto(out);
    if (auto done = Request(&opts); !done) return std::unexpected(done.error());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Error::Text(e.what()));
  }
}

std::expected<void, Error> DriveClient::DeleteFile(const DeleteFileRequest* req, Credentials& cred) {
  if (req == nullptr) return std::unexpected(Error::Text("invalid request"));
  RequestOptions opts = Options("DELETE", host_ + kDriveFilesPath + "/" + PathSegment(req->FileID), cred);
  return Request(&opts);
}

std::expected<void, Error> DriveClient::DeleteDriveTasks(const DeleteDriveTaskRequest& req, Credentials& cred) {
  BatchGetFileResponse out;
  std::string query = net::EncodeForm(net::FormValues{{"task_ids", req.TaskIDs}});
  if (req.TaskIDs.empty()) query.clear();
  RequestOptions opts = Options("DELETE", host_ + kDriveTasksPath + "?" + query, cred);
  // The answer is not used; an empty one is fine too.
  opts.response = [&out](std::string_view body) -> std::expected<void, std::string> {
    // A blank body counts as success before any parsing; a body with content must still decode, or
    // the call fails.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    return DecodeInto(out)(body);
  };
  return Request(&opts);
}

}  // namespace velmora::hovana
