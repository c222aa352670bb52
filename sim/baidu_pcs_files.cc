/*
 * Answers list, meta and mkdir requests on a single URL from the file trees a BaiduWorld holds. A
 * request goes through the padding wrapper to one handler, which logs it, checks app_id and then
 * the BDUSS cookie, and branches on the "method" value. Listings and metadata take entries from
 * the world and write them through the same text builder, so both replies have one shape.
 * PcsFiles, shared by the handlers and the control routes, keeps delays, faults, the log and the
 * timings under its own mutex.
 */
#include "sim/baidu_pcs_files.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/baidu_world.h"
#include "sim/sim.h"

namespace velmora::sim {
namespace {

using nlohmann::json;

// Guards the map below, which both PcsFilesOf and the install change; both take this lock before
// calling Registry().
std::mutex registry_mu;
std::map<const Sim*, std::shared_ptr<PcsFiles>>& Registry() {
  static std::map<const Sim*, std::shared_ptr<PcsFiles>> r;
  return r;
}

void Reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

// Incremented before use, so the first reply carries 300001. Atomic because handlers run on
// several pool threads at once.
std::atomic<int64_t> request_id{300000};

// Leaves the HTTP status alone: the service's errors travel in the body. Returning void lets a
// handler write `return Fail(...)` to stop and answer in one statement.
void Fail(httplib::Response& res, int code, const std::string& msg) {
  Reply(res, {{"error_code", code}, {"error_msg", msg}, {"request_id", ++request_id}});
}


// "/a/b.txt" gives "b.txt". Root is a special case because nothing follows its slash. Without any
// slash, npos + 1 wraps to 0 and the whole string comes back.
std::string BaseName(const std::string& path) { return path == "/" ? "/" : path.substr(path.rfind('/') + 1); }

// A path as the service takes it: absolute, without repeated or trailing separators.
std::string Normalise(const std::string& path) {
  // An empty result marks a path that is not absolute; ServeMkdir and the tree route test for it.
  if (path.empty() || path.front() != '/') return "";
  std::string out;
  // A slash is dropped when the last kept character is one too, and a final slash goes after the
  // loop: "//a///b/" becomes "/a/b", while "/" survives through the size test. Parts such as ".."
  // are kept as they are.
  for (size_t i = 0; i < path.size(); ++i)
    if (!(path[i] == '/' && !out.empty() && out.back() == '/')) out += path[i];
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A JSON string exactly as json::dump writes it; most names need no escaping and skip the detour.
void AppendQuoted(std::string& out, const std::string& s) {
  // Control characters, quotes, backslashes and bytes from 0x80 up take the json route, so a CJK
  // name does as well.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(s).dump();
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// One listed entry, keys in json::dump's order. Written as text: replies of a hundred entries are
// the bulk of what a walk asks for, and building them as json objects cost most of the simulator's time.
void AppendEntry(std::string& out, const BaiduWorld& world, uint64_t uid, const BaiduSimEntry& e) {
  // The iterator appends to `out` itself, so format_to calls and plain += can alternate on the
  // same string without losing their place.
  auto to = std::back_inserter(out);
  out += "{\"app_id\":250528,";
  if (!e.isdir) {
    // One block per started 4 MiB; a single block's MD5 is the file's.
    out += "\"block_list\":[";
    // Rounds up, with at least one block for an empty file: size 0 gives 1, 4194304 gives 1 and
    // 4194305 gives 2.
    int64_t n = std::max<int64_t>(1, (e.size + (4 << 20) - 1) / (4 << 20));
    for (int64_t i = 0; i < n; ++i) {
      if (i) out += ',';
      // With several blocks each gets a made-up digest that differs by its index: fs_id 2 yields
      // 262 and 263, written as 32 hex digits ending in 106 and 107.
      if (n == 1) AppendQuoted(out, e.md5);
      else fmt::format_to(to, "\"{:032x}\"", e.fs_id * 131 + i);
    }
    out += "],";
  }
  // The entry has a single time, so its mtime also fills ctime, server_ctime and server_mtime.
  fmt::format_to(to, "\"category\":{},\"ctime\":{},\"fs_id\":{},", e.isdir ? 6 : 4, e.mtime, e.fs_id);
  // Only folders carry this key, and it has to stand here, between "fs_id" and "isdir", to keep
  // the sorted key order.
  if (e.isdir) fmt::format_to(to, "\"ifhassubdir\":{},", world.HasSubfolder(uid, e.path) ? 1 : 0);
  fmt::format_to(to, "\"isdir\":{},", e.isdir ? 1 : 0);
  if (!e.isdir) {
    out += "\"md5\":";
    AppendQuoted(out, e.md5);
    out += ',';
  }
  fmt::format_to(to, "\"mtime\":{},\"path\":", e.mtime);
  AppendQuoted(out, e.path);
  fmt::format_to(to, ",\"server_ctime\":{},\"server_filename\":", e.mtime);
  // A listed_name changes this field only; "path" above still holds the real path, so the two can
  // disagree.
  AppendQuoted(out, e.listed_name.empty() ? BaseName(e.path) : e.listed_name);
  // Doubled braces are fmt's escape: the tail "{}}}" prints the size and then the brace that
  // closes the entry.
  fmt::format_to(to, ",\"server_mtime\":{},\"size\":{}}}", e.mtime, e.size);
}

// {"list":[...],"request_id":N}, as json::dump writes it.
void ReplyList(httplib::Response& res, const BaiduWorld& world, uint64_t uid, std::span<const BaiduSimEntry> entries) {
  std::string out = "{\"list\":[";
  // A rough size per entry that spares regrowth; longer entries still fit, as the string grows
  // when needed.
  out.reserve(entries.size() * 320);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    AppendEntry(out, world, uid, entries[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"request_id\":{}}}", ++request_id);
  res.set_content(std::move(out), "application/json");
}

// Tries each BDUSS cookie in turn until the world knows one, so an unknown value ahead of a valid
// one does not lock the user out. Gives nullopt without a match.
std::optional<BaiduSimUser> CookieUser(BaiduWorld& world, const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t semi = cookies.find(';', pos);
    std::string piece = cookies.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    // Drops the blank after "; ". For a piece of blanks only, find_first_not_of gives npos and the
    // whole piece is erased.
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.starts_with("BDUSS="))
      if (auto u = world.UserByBduss(piece.substr(6))) return u;
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

// Counts a listing in flight for as long as it is served.
class InFlight {
 public:
  explicit InFlight(PcsFiles& files) : files_(files) { files_.ListStarted(); }
  // Runs on every way out of the handler's scope, exceptions included, so the in-flight count
  // cannot stay raised. Without a call to Built the build time added is zero.
  ~InFlight() { files_.ListEnded(build_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void Built(std::chrono::steady_clock::duration d) { build_ = d; }

 private:
  // A reference, so the PcsFiles has to outlive this object; the handler's captured shared_ptr
  // sees to that.
  PcsFiles& files_;
  std::chrono::steady_clock::duration build_{};
};

// All or nothing: the first path without an entry turns the whole reply into 31066. Otherwise the
// entries come in the order asked, a path named twice appearing twice.
void ServeMeta(BaiduWorld& world, uint64_t uid, const std::vector<std::string>& paths, httplib::Response& res) {
  std::vector<BaiduSimEntry> entries;
  for (const auto& p : paths) {
    auto e = world.Meta(uid, Normalise(p));
    if (!e) return Fail(res, 31066, "file does not exist");
    entries.push_back(std::move(*e));
  }
  ReplyList(res, world, uid, entries);
}

void ServeList(BaiduWorld& world, uint64_t uid, const httplib::Request& req, httplib::Response& res) {
  std::string path = Normalise(req.get_param_value("path"));
  auto dir = world.Meta(uid, path);
  // A path that names a file gets the same error as a missing one.
  if (!dir || !dir->isdir) return Fail(res, 31066, "file does not exist");
  auto children = world.List(uid, path);
  std::string by = req.get_param_value("by");
  std::stable_sort(children.begin(), children.end(), [&](const BaiduSimEntry& a, const BaiduSimEntry& b) {
    // Folders come before files whatever the key. An unknown or absent "by" sorts by path, and
    // entries with equal keys keep the order the world gave them.
    if (a.isdir != b.isdir) return a.isdir;
    if (by == "size") return a.size < b.size;
    if (by == "time") return a.mtime < b.mtime;
    return a.path < b.path;
  });
  // Reverses the whole list, so descending order puts the files first and the folders last.
  if (req.get_param_value("order") == "desc") std::reverse(children.begin(), children.end());
  size_t from = 0, to = children.size();
  if (req.has_param("limit")) {
    // "limit" is a half-open range "from-to": with ten children, "2-5" lists the three at indexes
    // 2, 3 and 4.
    std::string limit = req.get_param_value("limit");
    auto dash = limit.find('-');
    try {
      // Thrown into the catch just below, so a missing dash ends in the same reply as the
      // exceptions stoull raises for non-numbers and overflow.
      if (dash == std::string::npos) throw std::invalid_argument("limit");
      from = std::stoull(limit.substr(0, dash));
      to = std::min<size_t>(to, std::stoull(limit.substr(dash + 1)));
    } catch (const std::exception&) {
      return Fail(res, 31023, "param error");
    }
  }
  // Clamping `from` to `to` keeps subspan within bounds: "50-100" over ten children has to = 10
  // and from = 10, and "7-3" has both at 3, so each gives an empty list.
  ReplyList(res, world, uid, std::span(children).subspan(std::min(from, to), to - std::min(from, to)));
}

void ServeMkdir(BaiduWorld& world, uint64_t uid, const httplib::Request& req, httplib::Response& res) {
  std::string path = Normalise(req.get_param_value("path"));
  if (path.empty() || path == "/") return Fail(res, 31062, "file name is invalid");
  BaiduSimEntry e;
  e.path = path;
  e.isdir = true;
  if (!world.AddEntry(uid, e)) return Fail(res, 31061, "file already exists");
  // Read back from the world because `e` was given only a path and the folder flag; the id and
  // time in the reply belong to the stored entry.
  auto made = world.Meta(uid, path);
  Reply(res, {{"fs_id", made->fs_id},
              {"path", made->path},
              {"ctime", made->mtime},
              {"mtime", made->mtime},
              {"isdir", 1},
              {"status", 0},
              {"request_id", ++request_id}});
}

// A generated tree: `depth` levels of `fanout` folders, `files` files in each deepest folder.
void AddGeneratedTree(BaiduWorld& world, uint64_t uid, const std::string& root, int fanout, int depth, int files) {
  BaiduSimEntry top;
  top.path = root;
  top.isdir = true;
  world.AddEntry(uid, top);
  // A std::function because the lambda calls itself through the captured reference.
  std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int level) {
    // The level counts from 0 at root, so depth 0 puts the files straight into it. With fanout 10,
    // depth 2 and files 3 there are 10 + 100 folders below root and 300 files.
    if (level == depth) {
      for (int f = 0; f < files; ++f) {
        BaiduSimEntry e;
        e.path = fmt::format("{}/file-{:04d}.dat", dir, f);
        e.size = 1000 + f;
        world.AddEntry(uid, e);
      }
      return;
    }
    for (int d = 0; d < fanout; ++d) {
      BaiduSimEntry e;
      e.path = fmt::format("{}/dir-{:03d}", dir, d);
      e.isdir = true;
      world.AddEntry(uid, e);
      fill(e.path, level + 1);
    }
  };
  fill(root, 0);
}

json LoggedJson(const PcsFiles::Logged& l) {
  json query = json::object();
  for (const auto& [k, v] : l.query) query[k] = v;
  return {{"http_method", l.http_method}, {"method", l.method}, {"query", query}, {"param", l.param}};
}

}  // namespace

// Affects requests that read the delay afterwards; one already sleeping finishes its old wait.
void PcsFiles::SetDelays(std::chrono::milliseconds list, std::chrono::milliseconds meta) {
  std::lock_guard lock(mu_);
  list_delay_ = list;
  meta_delay_ = meta;
}

void PcsFiles::SetAnswerSize(int64_t bytes) {
  std::lock_guard lock(mu_);
  answer_size_ = bytes;
}

int64_t PcsFiles::AnswerSize() const {
  std::lock_guard lock(mu_);
  return answer_size_;
}

std::chrono::milliseconds PcsFiles::ListDelay() const {
  std::lock_guard lock(mu_);
  return list_delay_;
}

std::chrono::milliseconds PcsFiles::MetaDelay() const {
  std::lock_guard lock(mu_);
  return meta_delay_;
}

void PcsFiles::Log(Logged entry) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
}

// Returns a copy, so a caller can go through it without the lock while handlers go on logging.
std::vector<PcsFiles::Logged> PcsFiles::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void PcsFiles::Reset() {
  std::lock_guard lock(mu_);
  log_.clear();
  // Listings still running will call ListEnded later, so in_flight_ is kept and the maximum
  // restarts from it, not from zero.
  max_in_flight_ = in_flight_;
  // Without this, the next accounting would add time from before the reset.
  since_ = std::chrono::steady_clock::now();
  at_count_.clear();
  build_ = {};
  served_ = 0;
}

// Replaces an earlier fault for the same path, it does not add to its count; a count of 0 removes
// it.
void PcsFiles::SetListFault(const std::string& path, int count, int status) {
  std::lock_guard lock(mu_);
  if (count == 0) list_faults_.erase(path);
  else list_faults_[path] = ListFault{count, status};
}

int PcsFiles::TakeListFault(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = list_faults_.find(path);
  if (it == list_faults_.end()) return 0;
  const int status = it->second.status;
  // A count of 2 fails two listings: the first leaves 1, the second reaches 0 and erases the
  // fault. A count of -1 never passes the first test, so it stays until it is replaced or removed.
  if (it->second.count > 0 && --it->second.count == 0) list_faults_.erase(it);
  return status;
}

// Needs mu_ held, and has to run before in_flight_ changes, since the elapsed stretch belongs to
// the old count. It is const, over mutable fields, so that State can bring the figures up to date.
void PcsFiles::AccountLocked(std::chrono::steady_clock::time_point now) const {
  if (at_count_.size() <= static_cast<size_t>(in_flight_)) at_count_.resize(in_flight_ + 1);
  at_count_[in_flight_] += now - since_;
  since_ = now;
}

void PcsFiles::ListStarted() {
  std::lock_guard lock(mu_);
  AccountLocked(std::chrono::steady_clock::now());
  // The increment happens inside max, so the new listing is part of the maximum.
  max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
}

void PcsFiles::ListEnded(std::chrono::steady_clock::duration build) {
  std::lock_guard lock(mu_);
  AccountLocked(std::chrono::steady_clock::now());
  --in_flight_;
  build_ += build;
  // Also counts listings answered with an error body such as 31066; those stopped by a listing
  // fault do not get here.
  ++served_;
}

int PcsFiles::MaxListsInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

json PcsFiles::State() const {
  std::lock_guard lock(mu_);
  AccountLocked(std::chrono::steady_clock::now());
  using Seconds = std::chrono::duration<double>;
  json at_count = json::array();
  double busy = 0;
  for (size_t n = 0; n < at_count_.size(); ++n) {
    at_count.push_back(Seconds(at_count_[n]).count());
    // Weighting each stretch by its count gives the summed listing time. Listings running from 0
    // to 2 s and from 1 to 3 s leave 2 s at count 1 and 1 s at count 2, so busy is 4 s, two for
    // each.
    busy += n * Seconds(at_count_[n]).count();
  }
  return {{"list_ms", list_delay_.count()},
          {"meta_ms", meta_delay_.count()},
          {"max_lists_in_flight", max_in_flight_},
          {"requests", log_.size()},
          {"lists_served", served_},
          {"list_in_flight_seconds", at_count},
          {"list_busy_seconds", busy},
          {"list_build_seconds", Seconds(build_).count()}};
}

// The install puts its own object into the slot, so call this after it to reach the one the routes
// use.
PcsFiles& PcsFilesOf(Sim& sim) {
  std::lock_guard lock(registry_mu);
  auto& slot = Registry()[&sim];
  if (!slot) slot = std::make_shared<PcsFiles>();
  return *slot;
}

void SeedBrowseTree(BaiduWorld& world, uint64_t uid) {
  auto dir = [&](const std::string& path) {
    BaiduSimEntry e;
    e.path = path;
    e.isdir = true;
    world.AddEntry(uid, e);
  };
  auto file = [&](const std::string& path, int64_t size) {
    BaiduSimEntry e;
    e.path = path;
    e.size = size;
    world.AddEntry(uid, e);
  };
  dir("/browse");
  dir("/browse/a");
  file("/browse/a/one.txt", 11);
  file("/browse/a/two.txt", 22);
  file("/browse/a/three.md", 33);
  file("/browse/a/sub/deep.txt", 44);
  // Names that mean something else when read as patterns: "star*name" would also match "starXname"
  // below, and "q?.txt" would match "qa.txt".
  file("/browse/[draft]/x.txt", 5);
  file("/browse/star*name/s1.txt", 6);
  file("/browse/starXname/s2.txt", 7);
  file("/browse/q?.txt", 8);
  file("/browse/qa.txt", 9);
  file("/browse/other/o.txt", 10);
  file("/browse/file.txt", 12);
  file("/browse/空 格 目录/文件 1.txt", 13);
  // Makes sub01 to sub12, so names sort in number order; sub03, for example, holds f1.bin of 300
  // bytes and f2.txt of 3.
  for (int i = 1; i <= 12; ++i) {
    std::string sub = fmt::format("/browse/wide/sub{:02d}", i);
    file(sub + "/f1.bin", 100 * i);
    file(sub + "/f2.txt", i);
  }
  file("/browse/wide/sub03/inner/deep.txt", 3);
}

void InstallBaiduPcsFiles(Sim& sim, httplib::Server& server, std::shared_ptr<BaiduWorld> world) {
  // Parallel walks hold a keep-alive connection per walking thread, besides everyone else's.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Shared by the registry, the state provider and the route handlers, each holding its own
  // reference.
  auto files = std::make_shared<PcsFiles>();
  {
    std::lock_guard lock(registry_mu);
    // Assigned outright, so a new Sim at an address used before starts with fresh counters.
    Registry()[&sim] = files;
  }
  // Covers the users that exist at this moment; the world must have them before the install.
  for (const auto& u : world->Users()) SeedBrowseTree(*world, u.uid);
  sim.AddStateProvider("baidu_pcs", [files] { return files->State(); });

  auto handle = [world, files](const httplib::Request& req, httplib::Response& res) {
    std::string method = req.get_param_value("method");
    PcsFiles::Logged logged{req.method, method, {}, {}};
    // The map keeps one value per name, so the last of a repeated parameter is the one logged.
    for (const auto& [k, v] : req.params) logged.query[k] = v;
    if (req.has_file("param")) logged.param = req.get_file_value("param").content;
    // Logged and counted before any check, so refused requests show up in the log too.
    files->Log(logged);
    world->Count("pcs/file/" + method);
    if (req.get_param_value("app_id").empty()) return Fail(res, 31024, "app id is empty");
    auto user = CookieUser(*world, req);
    if (!user) return Fail(res, 31045, "user not exists");
    if (method == "list" && req.method == "GET") {
      // Taken before the delay and the in-flight count, so a faulted listing answers at once and
      // stays out of the timings. Normalising here and in the list_fault route makes "/a/" and
      // "/a" the same key.
      if (int status = files->TakeListFault(Normalise(req.get_param_value("path"))); status != 0) {
        res.status = status;
        return Reply(res, {{"error", "listing fault"}});
      }
      // Created before the sleep, so the delay counts as time in flight, while the build time
      // below covers ServeList alone.
      InFlight counting(*files);
      std::this_thread::sleep_for(files->ListDelay());
      auto start = std::chrono::steady_clock::now();
      ServeList(*world, user->uid, req, res);
      counting.Built(std::chrono::steady_clock::now() - start);
      return;
    }
    if (method == "meta") {
      std::this_thread::sleep_for(files->MetaDelay());
      if (req.method == "GET") return ServeMeta(*world, user->uid, {req.get_param_value("path")}, res);
      // With exceptions off, bad or absent JSON becomes a discarded value, which fails the
      // is_object test and gets 31023. The expected form is {"list": [{"path": "/a"}]}.
      json param = json::parse(logged.param, nullptr, false);
      if (!param.is_object() || !param.contains("list") || !param["list"].is_array())
        return Fail(res, 31023, "param error");
      std::vector<std::string> paths;
      for (const auto& item : param["list"]) {
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string())
          return Fail(res, 31023, "param error");
        paths.push_back(item["path"].get<std::string>());
      }
      return ServeMeta(*world, user->uid, paths, res);
    }
    if (method == "mkdir" && req.method == "POST") return ServeMkdir(*world, user->uid, req, res);
    // Reached by unknown methods and by a known one under the wrong verb, such as a GET with
    // mkdir.
    Fail(res, 31023, "param error");
  };
  // JSON readers skip trailing white space, so a padded answer still says the same.
  auto padded = [handle, files](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    // Negative sizes become 0 before the cast, which would otherwise make them huge. With 1000
    // wanted, a 400-byte body gains 600 spaces; a longer one is left whole.
    const auto want = static_cast<size_t>(std::max<int64_t>(files->AnswerSize(), 0));
    if (res.body.size() < want) res.body.append(want - res.body.size(), ' ');
  };
  server.Get("/rest/2.0/pcs/file", padded);
  server.Post("/rest/2.0/pcs/file", padded);

  // Wraps a control route: a body that is not a JSON object gets 400, and so does a missing key or
  // wrong type, which at(), get() and value() report by throwing.
  auto with_json = [](std::function<void(const json&, httplib::Response&)> fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
      json j = json::parse(req.body, nullptr, false);
      if (!j.is_object()) {
        res.status = 400;
        return Reply(res, {{"error", "a JSON object is required"}});
      }
      try {
        fn(j, res);
      } catch (const json::exception& e) {
        res.status = 400;
        Reply(res, {{"error", e.what()}});
      }
    };
  };
  server.Post("/__sim/baidu/pcs/slow", with_json([files](const json& j, httplib::Response& res) {
                // An absent key means 0, so sending only list_ms also clears the metadata delay.
                files->SetDelays(std::chrono::milliseconds(j.value("list_ms", 0)),
                                 std::chrono::milliseconds(j.value("meta_ms", 0)));
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/baidu/pcs/pad", with_json([files](const json& j, httplib::Response& res) {
                files->SetAnswerSize(j.value("bytes", int64_t(0)));
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/baidu/pcs/entries", with_json([world](const json& j, httplib::Response& res) {
                uint64_t uid = j.at("uid").get<uint64_t>();
                int added = 0;
                // A bad item throws out of the loop and the reply is 400, but entries before it
                // stay added.
                for (const auto& item : j.at("entries")) {
                  BaiduSimEntry e;
                  e.path = Normalise(item.at("path").get<std::string>());
                  e.isdir = item.value("isdir", false);
                  e.size = item.value("size", int64_t(0));
                  e.listed_name = item.value("name", std::string());
                  e.md5 = item.value("md5", std::string());
                  added += world->AddEntry(uid, e) ? 1 : 0;
                }
                Reply(res, {{"added", added}});
              }));
  server.Post("/__sim/baidu/pcs/tree", with_json([world](const json& j, httplib::Response& res) {
                uint64_t uid = j.at("uid").get<uint64_t>();
                std::string root = Normalise(j.at("root").get<std::string>());
                if (root.empty() || root == "/" || world->Meta(uid, root)) {
                  res.status = 400;
                  return Reply(res, {{"error", "root must be a new absolute path"}});
                }
                // With just uid and root the defaults make ten empty folders under root.
                AddGeneratedTree(*world, uid, root, j.value("fanout", 10), j.value("depth", 1), j.value("files", 0));
                Reply(res, {{"ok", true}});
              }));
  server.Post("/__sim/baidu/pcs/list_fault", with_json([files](const json& j, httplib::Response& res) {
                // By default one listing fails, with 500.
                files->SetListFault(Normalise(j.at("path").get<std::string>()), j.value("count", 1),
                                    j.value("status", 500));
                Reply(res, {{"ok", true}});
              }));
  server.Get("/__sim/baidu/pcs/log", [files](const httplib::Request&, httplib::Response& res) {
    json log = json::array();
    for (const auto& l : files->Requests()) log.push_back(LoggedJson(l));
    Reply(res, log);
  });
  // Does not go through with_json, so a POST with an empty body works.
  server.Post("/__sim/baidu/pcs/reset", [files](const httplib::Request&, httplib::Response& res) {
    files->Reset();
    Reply(res, {{"ok", true}});
  });
}

}  // namespace velmora::sim
