/*
 * Maps the drive records to and from JSON by hand. The Read helpers take one member at a time:
 * Member finds it, its type is checked, and the value is copied into the record, while an absent
 * or null member leaves the field as it was. List members append, so decoding expects a fresh
 * record. A wrong type throws std::invalid_argument and may leave the record half filled. On the
 * way out the Put helpers drop empty values, while records built from a braced list write all
 * their members; ordered_json keeps the order in which members are added.
 */
#include "hovana/drive_records.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::hovana {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds the error from the value's JSON type, not its content: a size of 12 in a FileInfo gives
// "json: cannot unmarshal number into Go struct field FileInfo.size of type string".
[[noreturn]] void Mismatch(const json& v, const char* type_name, const char* key, const char* want) {
  throw std::invalid_argument(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", v.type_name(), type_name, key, want));
}

// The member, or null when absent or null.
const json* Member(const json& j, const char* key) {
  // CheckObject lets null through, and this test then makes each member of such a record read as
  // absent.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // The end test comes first because the end iterator cannot be dereferenced. The pointer leads
  // into j, so it must not outlive the document.
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

void ReadText(const json& j, const char* type_name, const char* key, std::string& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) Mismatch(*v, type_name, key, "string");
    out = v->get<std::string>();
  }
}

// Adds entries to out and overwrites equal keys; entries read before a mismatch stay. A null entry
// is a mismatch although a null map is accepted, and the error names the map's key, not the
// entry's.
void ReadMap(const json& j, const char* type_name, const char* key, std::map<std::string, std::string>& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_object()) Mismatch(*v, type_name, key, "map[string]string");
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) Mismatch(item, type_name, key, "string");
      out[k] = item.get<std::string>();
    }
  }
}

// Null passes and leaves the record unchanged; arrays, strings, numbers and booleans throw.
void CheckObject(const json& j, const char* type_name) {
  if (!j.is_object() && !j.is_null())
    throw std::invalid_argument(fmt::format("json: cannot unmarshal {} into Go value of type {}", j.type_name(), type_name));
}

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutMap(ordered_json& j, const char* key, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// The FileInfo writer uses these two tests to leave out a nested object whose members would all be
// dropped, instead of writing {}.
bool Empty(const Audit& a) { return a.Status.empty() && a.Message.empty(); }
bool Empty(const Link& l) { return l.URL.empty() && l.Token.empty() && l.Expire.empty(); }

ordered_json LinkJson(const Link& l) {
  ordered_json j = ordered_json::object();
  PutText(j, "url", l.URL);
  PutText(j, "token", l.Token);
  PutText(j, "expire", l.Expire);
  return j;
}

void ReadLink(const json& j, Link& l) {
  CheckObject(j, "Link");
  ReadText(j, "Link", "url", l.URL);
  ReadText(j, "Link", "token", l.Token);
  ReadText(j, "Link", "expire", l.Expire);
}

void ReadMedia(const json& j, Media& m) {
  CheckObject(j, "Media");
  ReadText(j, "Media", "media_id", m.MediaID);
  ReadText(j, "Media", "media_name", m.MediaName);
  if (const json* v = Member(j, "link")) ReadLink(*v, m.Link);
}

// Writes all members, empty ones and both secrets included, so the result must stay out of logs as
// well.
ordered_json ParamsJson(const Params& p) {
  return {{"access_key_id", p.AccessKeyID}, {"access_key_secret", p.AccessKeySecret},
          {"bucket", p.Bucket},             {"endpoint", p.Endpoint},
          {"expiration", p.Expiration},     {"key", p.Key},
          {"security_token", p.SecurityToken}};
}

void ReadParams(const json& j, Params& p) {
  CheckObject(j, "Params");
  ReadText(j, "Params", "access_key_id", p.AccessKeyID);
  ReadText(j, "Params", "access_key_secret", p.AccessKeySecret);
  ReadText(j, "Params", "bucket", p.Bucket);
  ReadText(j, "Params", "endpoint", p.Endpoint);
  ReadText(j, "Params", "expiration", p.Expiration);
  ReadText(j, "Params", "key", p.Key);
  ReadText(j, "Params", "security_token", p.SecurityToken);
}

// Unlike a FileInfo, a Task is written with its empty strings and a zero progress; only an empty
// map changes form, to null rather than {}.
ordered_json TaskJson(const Task& t) {
  return {{"kind", t.Kind},
          {"id", t.Id},
          {"name", t.Name},
          {"type", t.Type},
          {"user_id", t.UserId},
          {"params", t.Params.empty() ? ordered_json(nullptr) : ordered_json(t.Params)},
          {"set_params", t.SetParams.empty() ? ordered_json(nullptr) : ordered_json(t.SetParams)},
          {"file_id", t.FileId},
          {"file_name", t.FileName},
          {"file_size", t.FileSize},
          {"message", t.Message},
          {"created_time", t.CreatedTime},
          {"updated_time", t.UpdatedTime},
          {"phase", t.Phase},
          {"progress", t.Progress},
          {"space", t.Space}};
}

void ReadTask(const json& j, Task& t) {
  CheckObject(j, "Task");
  ReadText(j, "Task", "kind", t.Kind);
  ReadText(j, "Task", "id", t.Id);
  ReadText(j, "Task", "name", t.Name);
  ReadText(j, "Task", "type", t.Type);
  ReadText(j, "Task", "user_id", t.UserId);
  ReadMap(j, "Task", "params", t.Params);
  ReadMap(j, "Task", "set_params", t.SetParams);
  ReadText(j, "Task", "file_id", t.FileId);
  ReadText(j, "Task", "file_name", t.FileName);
  ReadText(j, "Task", "file_size", t.FileSize);
  ReadText(j, "Task", "message", t.Message);
  ReadText(j, "Task", "created_time", t.CreatedTime);
  ReadText(j, "Task", "updated_time", t.UpdatedTime);
  ReadText(j, "Task", "phase", t.Phase);
  if (const json* v = Member(j, "progress")) {
    // Whole and fractional numbers both pass; a quoted number does not.
    if (!v->is_number()) Mismatch(*v, "Task", "progress", "float32");
    t.Progress = v->get<float>();
  }
  ReadText(j, "Task", "space", t.Space);
}

void ReadFileList(const json& j, const char* type_name, const char* key, std::vector<std::shared_ptr<FileInfo>>& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_array()) Mismatch(*v, type_name, key, "[]*FileInfo");
    for (const auto& item : *v) {
      if (item.is_null()) {
        // A null entry keeps its place as a null pointer, so callers must test elements before
        // use; FileListJson writes it back as null.
        out.push_back(nullptr);
        continue;
      }
      auto f = std::make_shared<FileInfo>();
      from_json(item, *f);
      out.push_back(std::move(f));
    }
  }
}

ordered_json FileListJson(const std::vector<std::shared_ptr<FileInfo>>& list) {
  // An empty list is written as null, so an empty array read in goes out again as null.
  if (list.empty()) return nullptr;
  ordered_json arr = ordered_json::array();
  for (const auto& f : list) arr.push_back(f ? ordered_json(*f) : ordered_json(nullptr));
  return arr;
}

}  // namespace

// All four members are written, even when empty. GetFileList does not send this form: ListingQuery
// names the filter "filters", not "filter".
void to_json(ordered_json& j, const GetFileListRequest& v) {
  j = ordered_json{{"parent_id", v.ParentID}, {"page_token", v.PageToken}, {"filter", v.Filter}, {"limit", v.Limit}};
}

void from_json(const json& j, GetFileListRequest& v) {
  CheckObject(j, "GetFileListRequest");
  ReadText(j, "GetFileListRequest", "parent_id", v.ParentID);
  ReadText(j, "GetFileListRequest", "page_token", v.PageToken);
  ReadText(j, "GetFileListRequest", "filter", v.Filter);
  if (const json* l = Member(j, "limit")) {
    // Accepts integers only: 1.0 is held as a float and fails here.
    if (!l->is_number_integer()) Mismatch(*l, "GetFileListRequest", "limit", "int32");
    // Large unsigned values are capped before the signed conversion: 18446744073709551615 would
    // become -1 and pass the range test, but capped to 9223372036854775807 it fails. A value such
    // as 3000000000 needs no cap and is refused by the same test.
    int64_t n = l->is_number_unsigned() ? int64_t(std::min<uint64_t>(l->get<uint64_t>(), uint64_t(INT64_MAX))) : l->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX)
      throw std::invalid_argument(fmt::format("json: cannot unmarshal number {} into Go struct field GetFileListRequest.limit of type int32", l->dump()));
    v.Limit = int32_t(n);
  }
}

void to_json(ordered_json& j, const FileInfo& v) {
  j = ordered_json::object();
  PutText(j, "kind", v.Kind);
  PutText(j, "id", v.ID);
  PutText(j, "parent_id", v.ParentID);
  PutText(j, "web_content_link", v.Link);
  PutText(j, "phase", v.Phase);
  PutText(j, "name", v.Name);
  PutText(j, "user_id", v.UserID);
  PutText(j, "size", v.Size);
  PutText(j, "revision", v.Revision);
  PutText(j, "file_extension", v.FileExtension);
  PutText(j, "mime_type", v.MimeType);
  PutText(j, "created_time", v.CreatedTime);
  PutText(j, "modified_time", v.ModifiedTime);
  PutText(j, "icon_link", v.IconLink);
  PutText(j, "thumbnail_link", v.ThumbnailLink);
  PutText(j, "hash", v.Hash);
  if (!Empty(v.Audit)) {
    ordered_json audit = ordered_json::object();
    PutText(audit, "status", v.Audit.Status);
    PutText(audit, "message", v.Audit.Message);
    j["audit"] = std::move(audit);
  }
  if (!v.Medias.empty()) {
    ordered_json medias = ordered_json::array();
    for (const auto& m : v.Medias) {
      ordered_json mj = ordered_json::object();
      PutText(mj, "media_id", m.MediaID);
      PutText(mj, "media_name", m.MediaName);
      if (!Empty(m.Link)) mj["link"] = LinkJson(m.Link);
      medias.push_back(std::move(mj));
    }
    j["medias"] = std::move(medias);
  }
  // Written unconditionally and recursive: each non-null child goes through this same function, so
  // the shared pointers must not form a cycle.
  j["Children"] = FileListJson(v.Children);
  j["Preview"] = ordered_json{{"Name", v.Preview.Name}, {"FileID", v.Preview.FileID}};
  PutMap(j, "params", v.Params);
}

void from_json(const json& j, FileInfo& v) {
  CheckObject(j, "FileInfo");
  ReadText(j, "FileInfo", "kind", v.Kind);
  ReadText(j, "FileInfo", "id", v.ID);
  ReadText(j, "FileInfo", "parent_id", v.ParentID);
  ReadText(j, "FileInfo", "web_content_link", v.Link);
  ReadText(j, "FileInfo", "phase", v.Phase);
  ReadText(j, "FileInfo", "name", v.Name);
  ReadText(j, "FileInfo", "user_id", v.UserID);
  ReadText(j, "FileInfo", "size", v.Size);
  ReadText(j, "FileInfo", "revision", v.Revision);
  ReadText(j, "FileInfo", "file_extension", v.FileExtension);
  ReadText(j, "FileInfo", "mime_type", v.MimeType);
  ReadText(j, "FileInfo", "created_time", v.CreatedTime);
  ReadText(j, "FileInfo", "modified_time", v.ModifiedTime);
  ReadText(j, "FileInfo", "icon_link", v.IconLink);
  ReadText(j, "FileInfo", "thumbnail_link", v.ThumbnailLink);
  ReadText(j, "FileInfo", "hash", v.Hash);
  if (const json* a = Member(j, "audit")) {
    CheckObject(*a, "Audit");
    ReadText(*a, "Audit", "status", v.Audit.Status);
    ReadText(*a, "Audit", "message", v.Audit.Message);
  }
  if (const json* m = Member(j, "medias")) {
    if (!m->is_array()) Mismatch(*m, "FileInfo", "medias", "[]Media");
    // Each element is added first and then filled in place; if one fails, the list keeps it partly
    // filled when the exception leaves.
    for (const auto& item : *m) ReadMedia(item, v.Medias.emplace_back());
  }
  ReadFileList(j, "FileInfo", "Children", v.Children);
  if (const json* p = Member(j, "Preview")) {
    CheckObject(*p, "PreviewSt");
    ReadText(*p, "PreviewSt", "Name", v.Preview.Name);
    ReadText(*p, "PreviewSt", "FileID", v.Preview.FileID);
  }
  ReadMap(j, "FileInfo", "params", v.Params);
}

void to_json(ordered_json& j, const GetFileListResponse& v) {
  j = ordered_json::object();
  if (!v.Files.empty()) {
    ordered_json files = ordered_json::array();
    for (const auto& f : v.Files) files.push_back(f);
    j["files"] = std::move(files);
  }
  // The last page has no next_page_token member at all, since an empty token is dropped.
  PutText(j, "next_page_token", v.PageToken);
}

void from_json(const json& j, GetFileListResponse& v) {
  CheckObject(j, "GetFileListResponse");
  if (const json* f = Member(j, "files")) {
    if (!f->is_array()) Mismatch(*f, "GetFileListResponse", "files", "[]FileInfo");
    // A null item gives an entry with default fields, because CheckObject accepts null;
    // ReadFileList would keep a null pointer instead.
    for (const auto& item : *f) from_json(item, v.Files.emplace_back());
  }
  ReadText(j, "GetFileListResponse", "next_page_token", v.PageToken);
}

void to_json(ordered_json& j, const UploadFileRequest& v) {
  j = ordered_json::object();
  PutText(j, "name", v.Name);
  // Assigned directly because PutText would drop an empty identifier; the boolean below is
  // likewise written when false.
  j["parent_id"] = v.ParentID;
  PutText(j, "hash", v.Hash);
  PutText(j, "kind", v.Kind);
  PutText(j, "size", v.Size);
  PutText(j, "upload_type", v.UploadType);
  j["ignore_duplicated_name"] = v.IgnoreDuplicatedName;
  PutMap(j, "params", v.Params);
}

void from_json(const json& j, UploadFileRequest& v) {
  CheckObject(j, "UploadFileRequest");
  ReadText(j, "UploadFileRequest", "name", v.Name);
  ReadText(j, "UploadFileRequest", "parent_id", v.ParentID);
  ReadText(j, "UploadFileRequest", "hash", v.Hash);
  ReadText(j, "UploadFileRequest", "kind", v.Kind);
  ReadText(j, "UploadFileRequest", "size", v.Size);
  ReadText(j, "UploadFileRequest", "upload_type", v.UploadType);
  if (const json* b = Member(j, "ignore_duplicated_name")) {
    if (!b->is_boolean()) Mismatch(*b, "UploadFileRequest", "ignore_duplicated_name", "bool");
    v.IgnoreDuplicatedName = b->get<bool>();
  }
  ReadMap(j, "UploadFileRequest", "params", v.Params);
}

void to_json(ordered_json& j, const UploadFileResponse& v) {
  // A braced list of pairs that start with a string becomes an object, at each level here. The
  // listed members are present even when empty, but file goes through the FileInfo writer, which
  // leaves out its own empty members.
  j = ordered_json{{"upload_type", v.UploadType},
                   {"resumable",
                    {{"kind", v.Resumable.Kind}, {"provider", v.Resumable.Provider}, {"params", ParamsJson(v.Resumable.Params)}}},
                   {"file", v.File},
                   {"task", TaskJson(v.Task)}};
}

void from_json(const json& j, UploadFileResponse& v) {
  CheckObject(j, "UploadFileResponse");
  ReadText(j, "UploadFileResponse", "upload_type", v.UploadType);
  if (const json* r = Member(j, "resumable")) {
    CheckObject(*r, "Resumable");
    ReadText(*r, "Resumable", "kind", v.Resumable.Kind);
    ReadText(*r, "Resumable", "provider", v.Resumable.Provider);
    // An answer without a grant is not an error: the fields of Params just stay empty, so callers
    // have to look at them to tell the two cases apart.
    if (const json* p = Member(*r, "params")) ReadParams(*p, v.Resumable.Params);
  }
  if (const json* f = Member(j, "file")) from_json(*f, v.File);
  if (const json* t = Member(j, "task")) ReadTask(*t, v.Task);
}

void to_json(ordered_json& j, const BatchGetFileResponse& v) {
  // The key is "Files" with a capital, unlike the "files" of a folder listing; member lookup is
  // case-sensitive, so the two are not interchangeable.
  j = ordered_json{{"kind", v.Kind}, {"next_page_token", v.NextPageToken}, {"Files", FileListJson(v.Files)}};
}

void from_json(const json& j, BatchGetFileResponse& v) {
  CheckObject(j, "BatchGetFileResponse");
  ReadText(j, "BatchGetFileResponse", "kind", v.Kind);
  ReadText(j, "BatchGetFileResponse", "next_page_token", v.NextPageToken);
  ReadFileList(j, "BatchGetFileResponse", "Files", v.Files);
}

// All three members are written even when empty, the password included, so the never-logged rule
// covers this JSON too.
void to_json(ordered_json& j, const UserAccount& v) {
  j = ordered_json{{"userid", v.UserID}, {"username", v.Username}, {"password", v.Password}};
}

void from_json(const json& j, UserAccount& v) {
  CheckObject(j, "UserAccount");
  ReadText(j, "UserAccount", "userid", v.UserID);
  ReadText(j, "UserAccount", "username", v.Username);
  ReadText(j, "UserAccount", "password", v.Password);
}

}  // namespace velmora::hovana
