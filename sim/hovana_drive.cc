/*
 * Answers the drive's HTTP calls from an in-memory file tree per user, which the /__sim routes can
 * steer and inspect. A client request first passes Admit, which logs it, turns the bearer token
 * into a user and seeds that user's tree; then List, Create, Delete or DeleteTasks runs. An upload
 * of unknown content starts in Create as a pending entry with a task, and ends when
 * CompleteDriveUpload finds the Drive through the registry and CompleteUpload marks the entry
 * complete. Entries sit in one vector per user; the id, parent and hash indexes are derived from
 * it, so a change to entries must update them under the same mutex.
 */
#include "sim/hovana_drive.h"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/hovana_account.h"
#include "sim/oss_service.h"
#include "sim/sim.h"

namespace velmora::sim {
namespace {

using nlohmann::json;

// Compared byte for byte in Admit, including the space that ends the first literal; a different
// value is recorded as a wire error but does not refuse the request.
constexpr const char* kClientUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/101.0.4951.54 "
    "Safari/537.36 Korvane/1.0";
constexpr const char* kFolder = "drive#folder";
constexpr const char* kFile = "drive#file";
// The phase that makes an entry's hash count for instant uploads; entries in other phases are
// listed but not counted.
constexpr const char* kComplete = "PHASE_TYPE_COMPLETE";
// Used when the limit is absent, empty or 0; larger requests are cut to kMaxLimit, so "5000" gives
// 1000.
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
constexpr size_t kMaxLogged = 100000;  // requests kept for the control API

// A file or folder as the drive reports it. An empty parent_id means the user's root, and id and
// created are filled in by Add.
struct Entry {
  std::string id{};
  std::string parent_id{};
  std::string kind{};
  std::string name{};
  // A decimal string, as on the wire. CompleteUpload compares it as text, so "0123" does not match
  // an object of 123 bytes.
  std::string size{};
  // The hash the drive reports, which differs from the content's after Spoil.
  std::string hash{};
  std::string phase{};
  std::string created{};
  // A trashed entry keeps its place in the tree and in the hash counts, but it cannot be a parent
  // and does not block its name.
  bool trashed = false;
  std::map<std::string, std::string> params{};
};

// An upload that was announced but not finished. It leaves tasks_ when CompleteUpload accepts the
// content or when the client deletes the task.
struct DriveTask {
  std::string id, file_id, name, size;
};

// A refusal kept as a value, so that a handler can build it and return through Send in one
// statement.
struct Problem {
  int status;
  json body;
};

Problem Err(int status, const std::string& kind, const std::string& code, const std::string& description) {
  return {status, {{"error", kind}, {"error_code", code}, {"error_description", description}}};
}

void Reply(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// Public methods take mu_ themselves and the private helpers expect it held; the mutex is not
// recursive, so a public method must not call another. Admit gives the lock up before the handler
// takes it again, so other requests may change the tree in between.
class Drive {
 public:
  explicit Drive(Sim& sim) : sim_(sim) {}

  // The user of a request, or the answer that refuses it. Records the request and checks the
  // headers every drive call carries.
  std::optional<std::string> Admit(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    std::string auth = req.get_header_value("Authorization");
    std::optional<std::string> user;
    if (auth.starts_with("Bearer ")) {
      std::string token = auth.substr(7);
      // The account services are asked without mu_ held, so a token lookup does not block other
      // drive requests and no lock order between drive and account arises.
      lock.unlock();
      // Both issuers are tried in this order and the first that knows the token gives the user. An
      // unknown or expired token leaves user empty.
      for (const char* service : {"hovana_account", "hovana_account_dev"})
        if (auto account = HovanaAccountOf(sim_, service); account && !user) user = account->UserOfAccessToken(token);
      lock.lock();
    }
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      // Header names are lowered so that readers of the log can look them up whatever case the
      // client used. The cast keeps std::tolower defined for bytes above 127.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // The bearer token stays out of the log; only whether it was valid is kept, as
      // "authorization_valid".
      if (name == "authorization") continue;
      headers[name] = v;
    }
    headers["authorization_valid"] = user.has_value();
    std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // Once the log is full, later requests are not kept, while the counters go on.
    if (log_.size() < kMaxLogged) log_.push_back({{"method", req.method}, {"path", req.path}, {"target", req.target}, {"query", query}, {"headers", headers}});
    // Calls on single files share one counter, since a key per identifier would grow with the
    // number of files.
    ++counts_[req.method + " " + (req.path.starts_with("/drive/v1/files/") ? "/drive/v1/files/<id>" : req.path)];

    // Wire errors are only collected for the stats; the request is still answered as usual.
    auto wire = [&](const std::string& what) { wire_errors_.push_back(req.method + " " + req.path + ": " + what); };
    if (req.get_header_value("x-device-id").empty()) wire("x-device-id missing");
    if (req.get_header_value("User-Agent") != kClientUserAgent) wire("User-Agent is not the client's");
    if (req.has_header("Content-Type")) wire("Content-Type sent");
    // Checked only when the query carries the token, so a header without the parameter is not
    // reported here.
    if (req.has_param("captcha_token") && req.get_param_value("captcha_token") != req.get_header_value("x-captcha-token"))
      wire("captcha_token query and x-captcha-token header differ");

    // Comes before the token check, so a demand is used up by the next request even if its token
    // is valid. With a count of 2, the next two requests get 401 and the third is judged normally.
    if (unauthenticated_demands_ > 0) {
      --unauthenticated_demands_;
      Reply(res, Err(401, "unauthenticated", "16", "session expired").body, 401);
      return std::nullopt;
    }
    if (!user) {
      Reply(res, Err(401, "unauthenticated", "16", "invalid access token").body, 401);
      return std::nullopt;
    }
    // Only a valid user's request without a captcha token uses up a demand. One that carries the
    // token passes and leaves the count as it is.
    if (captcha_demands_ > 0 && !req.has_param("captcha_token")) {
      --captcha_demands_;
      Reply(res, Err(401, "captcha_invalid", "9", "captcha_token is invalid").body, 401);
      return std::nullopt;
    }
    // Must precede the handler, so that the first listing of a new user already shows the sample
    // tree.
    Seed(*user);
    return user;
  }

  void List(const std::string& user, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The listing query, as the client writes it: these keys, alphabetical, with_audit "true".
    std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // The keys are read from the raw target because the parsed parameters are a sorted multimap
    // and would hide the order in which the client wrote them. "filters=x&limit=5" gives
    // "filters", "limit".
    std::vector<std::string> keys;
    for (size_t i = 0; i < query.size();) {
      size_t amp = query.find('&', i);
      std::string pair = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
      keys.push_back(pair.substr(0, pair.find('=')));
      if (amp == std::string::npos) break;
      i = amp + 1;
    }
    // The captcha token is accepted only as the last key; anywhere else it stays in the list and
    // the comparison below reports it.
    if (!keys.empty() && keys.back() == "captcha_token") keys.pop_back();
    if (keys != std::vector<std::string>{"filters", "limit", "page_token", "parent_id", "with_audit"})
      wire_errors_.push_back("GET /drive/v1/files: query keys " + json(keys).dump());
    if (req.get_param_value("with_audit") != "true") wire_errors_.push_back("GET /drive/v1/files: with_audit not true");

    std::string parent = req.get_param_value("parent_id");
    if (!parent.empty()) {
      const Entry* p = Find(user, parent);
      if (p == nullptr || p->kind != kFolder || p->trashed)
        return Send(res, Err(404, "file_not_found", "5", "parent not found"));
    }
    int limit = kDefaultLimit;
    if (std::string l = req.get_param_value("limit"); !l.empty()) {
      try {
        limit = std::stoi(l);
      } catch (const std::exception&) {
        // Text that is no number, or one too large for int, becomes -1 and is refused together
        // with real negative values.
        limit = -1;
      }
      if (limit < 0) return Send(res, Err(400, "invalid_argument", "3", "invalid limit"));
      if (limit == 0) limit = kDefaultLimit;
      limit = std::min(limit, kMaxLimit);
    }
    size_t offset = 0;
    if (std::string t = req.get_param_value("page_token"); !t.empty()) {
      // A token is "pt." followed by digits only, as written at the end of this method; "pt."
      // alone is refused by the size check.
      if (!t.starts_with("pt.") || t.find_first_not_of("0123456789", 3) != std::string::npos || t.size() == 3)
        return Send(res, Err(400, "invalid_argument", "3", "invalid page_token"));
      offset = std::stoul(t.substr(3));
    }
    json filters = json::object();
    if (std::string f = req.get_param_value("filters"); !f.empty()) {
      filters = json::parse(f, nullptr, false);
      if (!filters.is_object()) return Send(res, Err(400, "invalid_argument", "3", "filters is not a JSON object"));
      for (const auto& [field, cond] : filters.items()) {
        static const std::set<std::string> kFields = {"phase", "trashed", "kind", "name"};
        // Each condition must be exactly {"eq": value} on a known field, for example {"trashed":
        // {"eq": false}}. The check also guarantees that cond["eq"] exists in the loop below.
        if (!kFields.contains(field) || !cond.is_object() || cond.size() != 1 || !cond.contains("eq"))
          return Send(res, Err(400, "invalid_argument", "3", "unsupported filter " + field));
      }
    }
    std::vector<const Entry*> matching;
    // Positions are in creation order, which keeps pages stable while the tree is unchanged. An
    // empty parent selects the root.
    for (size_t at : children_[user][parent]) {
      const Entry& e = entries_[user][at];
      bool ok = true;
      for (const auto& [field, cond] : filters.items()) {
        const json& want = cond["eq"];
        // Values are compared as JSON with their types, so the string "false" does not match a
        // trashed flag of false. All filters must hold, and without filters trashed entries are
        // listed too.
        json have = field == "trashed" ? json(e.trashed) : field == "phase" ? json(e.phase) : field == "kind" ? json(e.kind) : json(e.name);
        ok = ok && have == want;
      }
      if (ok) matching.push_back(&e);
    }
    json files = json::array();
    for (size_t i = offset; i < matching.size() && files.size() < size_t(limit); ++i) files.push_back(EntryJson(user, *matching[i], true));
    json body = {{"kind", "drive#fileList"}, {"files", files}};
    // The token is a position in the filtered list, not in the folder. For 25 matches and limit 10
    // the pages end with "pt.10", "pt.20" and "", the last holding 5 files. An offset past the end
    // gives an empty page and no further token.
    size_t next = offset + files.size();
    body["next_page_token"] = next < matching.size() ? "pt." + std::to_string(next) : "";
    Reply(res, body);
  }

  void Create(const std::string& user, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("x-client-id") != sim_.VelmoraSettings().hovana_client_id)
      wire_errors_.push_back("POST /drive/v1/files: x-client-id is not the client's");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Send(res, Err(400, "invalid_argument", "3", "body is not a JSON object"));
    if (!body.contains("parent_id")) wire_errors_.push_back("POST /drive/v1/files: parent_id missing");
    if (!body.contains("ignore_duplicated_name")) wire_errors_.push_back("POST /drive/v1/files: ignore_duplicated_name missing");
    // A missing key and a value that is not a string both read as "". A size sent as a JSON number
    // therefore counts as missing and is refused below.
    auto text = [&](const char* key) { return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : ""; };
    std::string name = text("name"), parent = text("parent_id"), kind = text("kind");
    bool ignore = body.value("ignore_duplicated_name", false);
    if (name.empty() || (kind != kFolder && kind != kFile)) return Send(res, Err(400, "invalid_argument", "3", "name and kind are required"));
    if (!parent.empty()) {
      const Entry* p = Find(user, parent);
      if (p == nullptr || p->kind != kFolder || p->trashed) return Send(res, Err(404, "file_not_found", "5", "parent not found"));
    }
    // Names clash between files and folders alike, but only among entries that are not trashed.
    const Entry* dup = nullptr;
    for (size_t at : children_[user][parent])
      if (const Entry& e = entries_[user][at]; e.name == name && !e.trashed) dup = &e;
    if (dup != nullptr && !ignore)
      return Send(res, Err(400, "file_duplicated_name", "3", "File name cannot be repeated"));
    if (kind == kFolder) {
      // With duplicates ignored, an existing folder is returned instead of a second one. A file in
      // the same case is added beside its namesake.
      if (dup != nullptr && dup->kind == kFolder)
        return Reply(res, {{"upload_type", "UPLOAD_TYPE_UNKNOWN"}, {"file", EntryJson(user, *dup, false)}});
      const Entry& made = Add(user, {.parent_id = parent, .kind = kFolder, .name = name, .phase = kComplete});
      return Reply(res, {{"upload_type", "UPLOAD_TYPE_UNKNOWN"}, {"file", EntryJson(user, made, false)}});
    }
    std::string hash = text("hash"), size = text("size");
    if (hash.size() != 40 || size.empty()) return Send(res, Err(400, "invalid_argument", "3", "hash and size are required"));
    // Content is known if the control API announced it or if a complete file of any user, even a
    // trashed one, reports this hash. Such a file is complete at once and gets no task or grant.
    bool known = known_.contains(hash) || complete_hashes_.contains(hash);
    Entry file{.parent_id = parent, .kind = kFile, .name = name, .size = size, .hash = hash,
               .phase = known ? kComplete : "PHASE_TYPE_PENDING"};
    if (body.contains("params") && body["params"].is_object())
      for (const auto& [k, v] : body["params"].items())
        if (v.is_string()) file.params[k] = v.get<std::string>();
    if (known) {
      // Before Add, because Add counts the hash it is given: the index must hold the damaged hash
      // that the file reports.
      Spoil(file);
      const Entry& made = Add(user, file);
      return Reply(res, {{"upload_type", text("upload_type")}, {"file", EntryJson(user, made, false)}});
    }
    // Tasks and entries draw from one counter. With one seeded user (32 entries) and nothing else,
    // the first upload is "task.000033" and its file "VS0000000034".
    std::string task_id = fmt::format("task.{:06d}", ++next_id_);
    file.params["task_id"] = task_id;
    // The reference points into the user's vector and holds only while no other entry is added or
    // removed, which is the case to the end of this method.
    const Entry& made = Add(user, file);
    tasks_[task_id] = {task_id, made.id, name, size};
    json answer = {{"upload_type", text("upload_type")}};
    std::optional<OssGrant> grant;
    // Used up only by uploads that need storage; folders and instant uploads return earlier. The
    // answer then has "resumable" with empty "params", while the entry and its task exist all the
    // same.
    if (no_resumable_demands_ > 0) {
      --no_resumable_demands_;
    } else {
      int64_t bytes = 0;
      try {
        bytes = std::stoll(size);
      } catch (const std::exception&) {
      }
      // Runs with mu_ held, so it must not lead back into this Drive. The file id makes the object
      // key unique per upload, and bytes stays 0 when the size is no number.
      grant = IssueOssGrant(sim_, {.user = user, .file_id = made.id, .key = "u/" + user + "/" + made.id, .hash = hash, .size = bytes});
    }
    if (grant)
      answer["resumable"] = {{"kind", "drive#resumable"},
                             {"provider", "PROVIDER_ALIYUN"},
                             {"params",
                              {{"access_key_id", grant->access_key_id},
                               {"access_key_secret", grant->access_key_secret},
                               {"bucket", grant->bucket},
                               {"endpoint", grant->endpoint},
                               {"expiration", grant->expiration},
                               {"key", grant->key},
                               {"security_token", grant->security_token}}}};
    else
      answer["resumable"] = {{"kind", "drive#resumable"}, {"provider", "PROVIDER_ALIYUN"}, {"params", json::object()}};
    answer["file"] = EntryJson(user, made, false);
    answer["task"] = {{"kind", "drive#task"},
                      {"id", task_id},
                      {"name", name},
                      {"type", "upload"},
                      {"user_id", user},
                      {"file_id", made.id},
                      {"file_name", name},
                      {"file_size", size},
                      {"phase", "PHASE_TYPE_RUNNING"},
                      {"progress", 0}};
    Reply(res, answer);
  }

  // The object of an upload task is in storage: the file becomes complete when it is still
  // waiting for exactly this content. The refusal's text otherwise.
  std::optional<std::string> CompleteUpload(const std::string& user, const std::string& file_id, const std::string& gcid,
                                            int64_t size) {
    std::lock_guard lock(mu_);
    auto task = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.second.file_id == file_id; });
    if (task == tasks_.end()) return "no upload task for file " + file_id;
    // The task of a deleted file is still in tasks_, so the entry may be gone even though the task
    // was found.
    Entry* e = FindMutable(user, file_id);
    if (e == nullptr) return "file not found " + file_id;
    // Compared before Spoil, while the entry still holds the hash the client announced.
    if (e->hash != gcid || e->size != std::to_string(size)) return "content differs from file " + file_id;
    // Uncount does nothing for a pending entry, but it keeps the pair around the change of phase
    // and hash. Spoil has to come before Count so that the reported hash is the one counted.
    Uncount(*e);
    e->phase = kComplete;
    Spoil(*e);
    Count(*e);
    // With the task gone, a second completion of the same file is refused.
    tasks_.erase(task);
    return std::nullopt;
  }

  void Delete(const std::string& user, const std::string& id, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (Find(user, id) == nullptr) return Send(res, Err(404, "file_not_found", "5", "file not found"));
    // Grows to the identifiers of the whole subtree. A pass adds the children of what is already
    // in the set, and the passes stop when one adds nothing, so the result does not depend on the
    // order of entries.
    std::set<std::string> gone{id};
    // Everything below a deleted folder goes with it.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : entries_[user])
        if (gone.contains(e.parent_id) && gone.insert(e.id).second) grew = true;
    }
    std::erase_if(entries_[user], [&](const Entry& e) { return gone.contains(e.id); });
    // Erasing shifts later entries down, which leaves stored positions pointing at the wrong ones.
    Reindex();
    Reply(res, json::object());
  }

  void DeleteTasks(const std::string& user, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    // The client repeats "task_ids" once per task, so every value of the key is collected.
    auto range = req.params.equal_range("task_ids");
    for (auto it = range.first; it != range.second; ++it) ids.push_back(it->second);
    // Recorded before the lookup, so the stats also show unknown identifiers and calls without
    // any.
    deleted_tasks_.push_back(ids);
    for (const auto& id : ids) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      // The unfinished file stays in the listing with an error phase. The hash counts need no
      // update, since the entry was not complete and does not become so.
      if (Entry* e = FindMutable(user, it->second.file_id); e != nullptr && e->phase != kComplete)
        e->phase = "PHASE_TYPE_ERROR";
      tasks_.erase(it);
    }
    Reply(res, {{"kind", "drive#taskList"}, {"next_page_token", ""}, {"Files", json::array()}});
  }

  // Control API.
  std::string AddControl(const json& j) {
    std::lock_guard lock(mu_);
    std::string user = j.at("user_id").get<std::string>();
    // Seeds here too, so that the sample entries come first even if the control API touches the
    // user before any client request.
    Seed(user);
    // Defaults give a complete file in the root, with size "0", or "" for a folder. The hash is
    // not checked; if it is not empty and the file is complete, it becomes a source for instant
    // uploads.
    Entry e{.parent_id = j.value("parent_id", ""), .kind = j.value("kind", kFile), .name = j.at("name").get<std::string>(),
            .size = j.value("size", j.value("kind", kFile) == kFolder ? "" : "0"), .hash = j.value("hash", ""),
            .phase = j.value("phase", kComplete), .trashed = j.value("trashed", false)};
    return Add(user, e).id;
  }
  // Empty when done, else why not.
  std::optional<std::string> Alter(const json& j) {
    std::lock_guard lock(mu_);
    const std::string id = j.at("id").get<std::string>();
    // Identifiers are unique across users, so at most one tree holds the file. Folders are skipped
    // and end in the refusal below.
    for (auto& [user, list] : entries_) {
      Entry* e = FindMutable(user, id);
      if (e == nullptr || e->kind != kFile) continue;
      if (j.value("remove", false)) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(by_id_[user][id]));
        // Changing the tree inside the loop works only because the method returns right after it.
        Reindex();
        return std::nullopt;
      }
      Uncount(*e);
      e->size = j.value("size", e->size);
      e->hash = j.value("hash", e->hash);
      Count(*e);
      return std::nullopt;
    }
    return "no file " + id;
  }
  void Damage(const std::string& name) {
    std::lock_guard lock(mu_);
    // Takes effect when a file of this name becomes complete through an upload; files that are
    // already complete keep their hash.
    damaged_names_.insert(name);
  }
  void AddKnown(const std::string& hash) {
    std::lock_guard lock(mu_);
    known_.insert(hash);
  }
  void Configure(const json& j) {
    std::lock_guard lock(mu_);
    // A key missing from the body keeps its current value.
    captcha_demands_ = j.value("captcha_demands", captcha_demands_);
    unauthenticated_demands_ = j.value("unauthenticated_demands", unauthenticated_demands_);
    no_resumable_demands_ = j.value("no_resumable_demands", no_resumable_demands_);
  }
  json Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  json Tree(const std::string& user) {
    std::lock_guard lock(mu_);
    json files = json::array();
    for (const auto& e : entries_[user]) {
      json j = EntryJson(user, e, false);
      // Set here because EntryJson leaves the flag out of what clients see.
      j["trashed"] = e.trashed;
      files.push_back(j);
    }
    json tasks = json::array();
    // These are the tasks of all users, not just the one asked for.
    for (const auto& [id, t] : tasks_) tasks.push_back({{"id", id}, {"file_id", t.file_id}});
    return {{"files", files}, {"tasks", tasks}};
  }
  json Stats() const {
    std::lock_guard lock(mu_);
    return {{"requests", counts_}, {"wire_errors", wire_errors_}, {"deleted_task_ids", deleted_tasks_}};
  }
  // Clears the records, demands and damaged names. Entries, tasks, known hashes and the id counter
  // stay, so identifiers are not used twice.
  void Reset() {
    std::lock_guard lock(mu_);
    log_ = json::array();
    counts_.clear();
    wire_errors_.clear();
    deleted_tasks_.clear();
    captcha_demands_ = unauthenticated_demands_ = no_resumable_demands_ = 0;
    damaged_names_.clear();
  }

 private:
  void Send(httplib::Response& res, const Problem& p) { Reply(res, p.body, p.status); }

  // A complete file named for damage reports another hash than its content's.
  void Spoil(Entry& e) {
    if (!damaged_names_.contains(e.name) || e.hash.empty()) return;
    // Changes one character and keeps the length: "AAA..." becomes "0AA...", and "0AA..." becomes
    // "1AA...". The result differs from the input whatever the first character was.
    e.hash[0] = e.hash[0] == '0' ? '1' : '0';
  }

  const Entry* Find(const std::string& user, const std::string& id) { return FindMutable(user, id); }
  // The pointer is valid only until the user's vector changes. An unknown user or identifier gives
  // null.
  Entry* FindMutable(const std::string& user, const std::string& id) {
    auto& ids = by_id_[user];
    auto at = ids.find(id);
    return at == ids.end() ? nullptr : &entries_[user][at->second];
  }

  const Entry& Add(const std::string& user, Entry e) {
    e.id = fmt::format("VS{:010d}", ++next_id_);
    // The day runs from 1 to 28 and so fits January: number 34 gives 34 % 28 + 1 = 7, and 28 gives
    // 1.
    e.created = fmt::format("2024-01-{:02d}T08:00:00.000+08:00", int(next_id_ % 28) + 1);
    auto& list = entries_[user];
    // The position is the current size, where push_back then puts the entry. Indexing comes first
    // because the move would leave e empty.
    Index(user, e, list.size());
    list.push_back(std::move(e));
    // Refers into the vector, which the next Add for this user may reallocate; Seed therefore
    // copies the id out at once.
    return list.back();
  }

  void Index(const std::string& user, const Entry& e, size_t at) {
    by_id_[user][e.id] = at;
    children_[user][e.parent_id].push_back(at);
    Count(e);
  }
  // Instant uploads find content by the hash a complete file reports now: every change of a
  // file's phase or hash goes between these two.
  void Count(const Entry& e) {
    if (e.phase == kComplete && !e.hash.empty()) ++complete_hashes_[e.hash];
  }
  void Uncount(const Entry& e) {
    if (e.phase != kComplete || e.hash.empty()) return;
    // A hash whose count falls to zero is erased, because Create asks only whether the key is
    // present.
    if (auto it = complete_hashes_.find(e.hash); it != complete_hashes_.end() && --it->second == 0) complete_hashes_.erase(it);
  }

  // After a deletion moved entries: every index built again.
  void Reindex() {
    by_id_.clear();
    children_.clear();
    complete_hashes_.clear();
    for (const auto& [user, list] : entries_)
      for (size_t at = 0; at < list.size(); ++at) Index(user, list[at], at);
  }

  void Seed(const std::string& user) {
    // The insert both tests and marks the user, so the sample tree is added once even if it is
    // later deleted.
    if (!seeded_.insert(user).second) return;
    std::string mine = Add(user, {.kind = kFolder, .name = "我的资源", .phase = kComplete}).id;
    Add(user, {.kind = kFolder, .name = "迁移 目标", .phase = kComplete});
    Add(user, {.kind = kFile, .name = "readme.txt", .size = "120", .hash = std::string(40, 'A'), .phase = kComplete});
    Add(user, {.kind = kFile, .name = "old.bin", .size = "10", .hash = std::string(40, 'B'), .phase = kComplete, .trashed = true});
    // This pending entry has no upload task, so CompleteUpload refuses it and it stays unfinished.
    Add(user, {.kind = kFile, .name = "half.bin", .size = "99", .hash = std::string(40, 'C'), .phase = "PHASE_TYPE_PENDING"});
    Add(user, {.parent_id = mine, .kind = kFile, .name = "照片 <1>.jpg", .size = "2048", .hash = std::string(40, 'D'), .phase = kComplete});
    std::string many = Add(user, {.kind = kFolder, .name = "many", .phase = kComplete}).id;
    // Enough entries for several pages with a small limit, each with its own hash: number 25
    // becomes 38 zeros followed by "19".
    for (int i = 1; i <= 25; ++i)
      Add(user, {.parent_id = many, .kind = kFile, .name = fmt::format("item-{:02d}.txt", i), .size = std::to_string(i),
                 .hash = fmt::format("{:040X}", i), .phase = kComplete});
  }

  json EntryJson(const std::string& user, const Entry& e, bool with_audit) const {
    json j = {{"kind", e.kind},       {"id", e.id},           {"parent_id", e.parent_id}, {"name", e.name},
              {"user_id", user},      {"phase", e.phase},     {"created_time", e.created}, {"modified_time", e.created},
              {"revision", "1"},      {"icon_link", ""}};
    if (e.kind == kFile) {
      j["size"] = e.size;
      j["hash"] = e.hash;
      auto dot = e.name.rfind('.');
      // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz", and a name
      // without a dot gives "".
      j["file_extension"] = dot == std::string::npos ? "" : e.name.substr(dot);
      j["mime_type"] = "application/octet-stream";
    } else {
      // Folders report "0" although their stored size is empty.
      j["size"] = "0";
    }
    if (with_audit) j["audit"] = {{"status", "STATUS_OK"}, {"message", ""}, {"title", ""}};
    if (!e.params.empty()) j["params"] = e.params;
    j["medias"] = json::array();
    return j;
  }

  Sim& sim_;
  // Mutable so that the const readers Requests and Stats can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> entries_;  // guarded by mu_
  // Lookups every request makes, indexed so that a drive of a hundred thousand files answers as
  // quickly as a small one: user -> id -> position, user -> parent id -> positions in order,
  // complete entries per content hash (instant uploads).
  std::map<std::string, std::unordered_map<std::string, size_t>> by_id_;                // guarded by mu_
  std::map<std::string, std::unordered_map<std::string, std::vector<size_t>>> children_;  // guarded by mu_
  std::unordered_map<std::string, int> complete_hashes_;                                // guarded by mu_
  std::set<std::string> seeded_;                       // guarded by mu_
  // Hashes announced through the control API, which count as stored content although no file has
  // them.
  std::set<std::string> known_;                        // guarded by mu_
  std::set<std::string> damaged_names_;                // guarded by mu_
  std::map<std::string, DriveTask> tasks_;             // guarded by mu_
  json log_ = json::array();                           // guarded by mu_
  std::map<std::string, int> counts_;                  // guarded by mu_
  std::vector<std::string> wire_errors_;               // guarded by mu_
  // One list per DeleteTasks call, so the stats show how the client grouped its identifiers.
  std::vector<std::vector<std::string>> deleted_tasks_;  // guarded by mu_
  int captcha_demands_ = 0;                            // guarded by mu_
  int unauthenticated_demands_ = 0;                    // guarded by mu_
  int no_resumable_demands_ = 0;                       // guarded by mu_
  // Numbers entries and tasks of all users together and only rises.
  uint64_t next_id_ = 0;                               // guarded by mu_
};

std::mutex registry_mu;
// Call it with registry_mu held. The map is allocated once and not destroyed, so it stays usable
// during static destruction. Its weak pointers do not keep a Drive alive; the handlers and the
// state provider do.
std::map<Sim*, std::weak_ptr<Drive>>& Registry() {
  static auto* registry = new std::map<Sim*, std::weak_ptr<Drive>>();
  return *registry;
}

}  // namespace

std::optional<std::string> CompleteDriveUpload(Sim& sim, const std::string& user, const std::string& file_id,
                                               const std::string& gcid, int64_t size) {
  std::shared_ptr<Drive> drive;
  {
    std::lock_guard lock(registry_mu);
    // The lock covers just the lookup. The shared pointer keeps the Drive alive during
    // CompleteUpload, and an expired entry gives the same refusal as a missing one.
    if (auto it = Registry().find(&sim); it != Registry().end()) drive = it->second.lock();
  }
  if (!drive) return "the drive is not running";
  return drive->CompleteUpload(user, file_id, gcid, size);
}

void InstallHovanaDrive(Sim& sim, httplib::Server& server) {
  auto drive = std::make_shared<Drive>(sim);
  {
    std::lock_guard lock(registry_mu);
    Registry()[&sim] = drive;
  }
  sim.AddStateProvider("hovana_drive", [drive] { return drive->Stats(); });
  server.Get("/drive/v1/files", [drive](const httplib::Request& req, httplib::Response& res) {
    // An empty result means that Admit has already written the refusal, so nothing more may be
    // sent.
    if (auto user = drive->Admit(req, res)) drive->List(*user, req, res);
  });
  server.Post("/drive/v1/files", [drive](const httplib::Request& req, httplib::Response& res) {
    if (auto user = drive->Admit(req, res)) drive->Create(*user, req, res);
  });
  // The identifier is the whole rest of the (decoded) path: an escaped "/" stays inside it.
  server.Delete(R"(/drive/v1/files/(.+))", [drive](const httplib::Request& req, httplib::Response& res) {
    if (auto user = drive->Admit(req, res)) drive->Delete(*user, req.matches[1], res);
  });
  server.Delete("/drive/v1/tasks", [drive](const httplib::Request& req, httplib::Response& res) {
    if (auto user = drive->Admit(req, res)) drive->DeleteTasks(*user, req, res);
  });

  // Wraps a control handler so that a body that is not a JSON object, a missing key read with at()
  // or a value of the wrong type is answered with 400 instead of leaving the handler as an
  // exception.
  auto with_json = [](std::function<void(const json&, httplib::Response&)> fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
      json j = json::parse(req.body, nullptr, false);
      if (!j.is_object()) return Reply(res, {{"error", "a JSON object is required"}}, 400);
      try {
        fn(j, res);
      } catch (const json::exception& e) {
        Reply(res, {{"error", e.what()}}, 400);
      }
    };
  };
  server.Post("/__sim/hovana/drive/files", with_json([drive](const json& j, httplib::Response& res) {
                Reply(res, {{"id", drive->AddControl(j)}});
              }));
  server.Post("/__sim/hovana/drive/known", with_json([drive](const json& j, httplib::Response& res) {
                drive->AddKnown(j.at("hash").get<std::string>());
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/hovana/drive/config", with_json([drive](const json& j, httplib::Response& res) {
                drive->Configure(j);
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/hovana/drive/alter", with_json([drive](const json& j, httplib::Response& res) {
                if (auto refused = drive->Alter(j)) return Reply(res, {{"error", *refused}}, 404);
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/hovana/drive/damage", with_json([drive](const json& j, httplib::Response& res) {
                drive->Damage(j.at("name").get<std::string>());
                Reply(res, {{"ok", true}});
              }));
  // Control routes bypass Admit, so reading the log does not add to it or use up a demand.
  server.Get("/__sim/hovana/drive/requests",
             [drive](const httplib::Request&, httplib::Response& res) { Reply(res, drive->Requests()); });
  server.Get("/__sim/hovana/drive/tree", [drive](const httplib::Request& req, httplib::Response& res) {
    Reply(res, drive->Tree(req.get_param_value("user_id")));
  });
  server.Get("/__sim/hovana/drive/stats", [drive](const httplib::Request&, httplib::Response& res) { Reply(res, drive->Stats()); });
  server.Post("/__sim/hovana/drive/reset", [drive](const httplib::Request&, httplib::Response& res) {
    drive->Reset();
    Reply(res, {{"ok", true}});
  });
}

}  // namespace velmora::sim
