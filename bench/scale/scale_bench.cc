// Driver of bench/scale: a library of many small files in a deep folder tree, migrated by one task
// through the whole engine (real SQLite, velmora-sim in its own process). While the task runs it
// times the page's two queries through the store every 50 ms; afterwards it times the same SQL
// on a copy of the database through the sqlite3 C API. Then it checks that the drive holds every
// file with the content's own hash. Prints one line of key=value figures.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "engine/command.h"
#include "engine/task_states.h"
#include "hovana/startup.h"
#include "net/cache.h"
#include "net/requester.h"
#include "store/credential_storage.h"
#include "store/store.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/settings.h"
#include "bench/common/peak_rss.h"
#include "bench/common/raw_sqlite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace velmora;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Never returns, so a failed check needs no return after it. std::exit ends the whole process,
// also when the query thread is the caller.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale bench: %s\n", what.c_str());
  std::exit(1);
}

using velmora::bench::PeakRssMib;

// Sorts its own copy, so the caller's samples stay in order of time. The index is rounded down:
// 300 samples give index 297, the third largest; 100 give index 99, the largest. No samples give
// 0.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// An answer other than 200 ends the run, and a body that is not JSON makes parse throw. The long
// read timeout leaves room for listings that grow with the library.
json GetJson(const std::string& base, const std::string& path) {
  httplib::Client c(base);
  c.set_read_timeout(std::chrono::minutes(10));
  auto r = c.Get(path);
  if (!r || r->status != 200) Die("GET " + base + path);
  return json::parse(r->body);
}

void PostJson(const std::string& base, const std::string& path, const json& body) {
  httplib::Client c(base);
  c.set_read_timeout(std::chrono::minutes(10));
  auto r = c.Post(path, body.dump(), "application/json");
  if (!r || r->status != 200) Die("POST " + base + path + (r ? ": " + r->body : ""));
}

// The library: `folders` folders up to five levels deep under root, each new folder below a
// random earlier one that is not yet at the deepest level; `files` files of 1 to 64 KiB spread
// over the folders at random. Fixed seed: every run migrates the same library.
struct Library {
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, int64_t>> files;
};

// Draws come straight from mt19937_64, whose sequence the standard fixes, and not through a
// distribution, whose results vary between standard libraries. The number and order of the draws
// decide the paths and sizes, so an extra draw changes the library.
Library MakeLibrary(const std::string& root, int64_t files, int folders) {
  std::mt19937_64 rng(20261217);
  Library lib;
  std::vector<int> depth;
  lib.folders.push_back(root);
  depth.push_back(1);
  while (static_cast<int>(lib.folders.size()) < folders) {
    size_t parent = rng() % lib.folders.size();
    // A parent at depth 5 is drawn again. The root has depth 1 and stays eligible, so the loop can
    // always go on.
    if (depth[parent] >= 5) continue;
    lib.folders.push_back(fmt::format("{}/d{:04}", lib.folders[parent], lib.folders.size()));
    depth.push_back(depth[parent] + 1);
  }
  for (int64_t i = 0; i < files; ++i) {
    const auto& folder = lib.folders[rng() % lib.folders.size()];
    // The running number keeps names unique across folders. The size is 1 to 65536 bytes, so no
    // file is empty.
    lib.files.emplace_back(fmt::format("{}/f{:06}.bin", folder, i), 1 + static_cast<int64_t>(rng() % 65536));
  }
  return lib;
}

// Tolerates a folder that changes during the walk: a file that vanishes before its check is not
// counted, and a missing root gives 0.
int64_t CountFiles(const fs::path& root) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) ++n;
  }
  return n;
}

using Raw = velmora::bench::RawSqlite;

void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }

// The SQL of the page's two queries (a count and a page of tasks; a page of a task's records).
class PageQueries {
 public:
  // Prepares each statement once, so the timed calls cover binding, stepping and reading but not
  // parsing SQL. The count and the page share one WHERE clause and so cover the same tasks.
  PageQueries(const fs::path& file, std::string bd_uid, std::string hv_uid, int64_t task_id)
      : raw_(file, SQLITE_OPEN_READONLY), bd_uid_(std::move(bd_uid)), hv_uid_(std::move(hv_uid)), task_id_(task_id) {
    const std::string where_task = " FROM `task_storages` WHERE (bd_uid = ? and hv_uid = ?) AND (status in (?,?,?))";
    count_task_ = raw_.Prepare("SELECT count(*)" + where_task);
    list_task_ = raw_.Prepare(
        "SELECT `id`,`task_md5`,`hv_uid`,`bd_uid`,`src_path`,`bd_link`,`bd_code`,`hv_link`,`hv_code`,"
        "`dst_file_id`,`fmd5`,`save_to`,`type`,`status`,`progress`,`message`,`total_file_count`,"
        "`download_suc_file_count`,`upload_suc_file_count`,`create_at`,`update_at`,`reason`,`counted`" +
        where_task + " ORDER BY create_at desc LIMIT ? OFFSET ?");
    list_tlog_ = raw_.Prepare(
        "SELECT `id`,`task_id`,`hv_uid`,`bd_uid`,`task_md5`,`src_path`,`is_dir`,`dst_file_id`,`fmd5`,`file_size`,"
        "`file_name`,`path`,`status`,`hvfid`,`hvgcid`,`save_to`,`create_at`,`update_at`,`reason` FROM `log_storages` "
        "WHERE (bd_uid = ? and hv_uid = ? and task_id = ? and is_dir = false) ORDER BY update_at desc LIMIT ? OFFSET ?");
  }
  // The two statements share parameters 1 to 5; LIMIT and OFFSET, 6 and 7, exist only in the list.
  // Binding again on the next call works because Rows resets a statement after its last row;
  // SQLite refuses to bind one that is still being stepped.
  void ListTask() {
    for (auto* s : {count_task_, list_task_}) {
      Text(s, 1, bd_uid_);
      Text(s, 2, hv_uid_);
      sqlite3_bind_int64(s, 3, 4);
      sqlite3_bind_int64(s, 4, 1);
      sqlite3_bind_int64(s, 5, 3);
    }
    // One row more than the ten main asks the store for. ListTLog uses the same limit, and main's
    // check for 11 rows counts on it.
    sqlite3_bind_int64(list_task_, 6, 11);
    sqlite3_bind_int64(list_task_, 7, 0);
    raw_.Rows(count_task_);
    raw_.Rows(list_task_);
  }
  size_t ListTLog() {
    Text(list_tlog_, 1, bd_uid_);
    Text(list_tlog_, 2, hv_uid_);
    sqlite3_bind_int64(list_tlog_, 3, task_id_);
    sqlite3_bind_int64(list_tlog_, 4, 11);
    sqlite3_bind_int64(list_tlog_, 5, 0);
    return raw_.Rows(list_tlog_);
  }

 private:
  Raw raw_;
  std::string bd_uid_, hv_uid_;
  int64_t task_id_;
  sqlite3_stmt* count_task_;
  sqlite3_stmt* list_task_;
  sqlite3_stmt* list_tlog_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string work, settings_path, control;
  int64_t n_files = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--work") work = argv[i + 1];
    else if (a == "--settings") settings_path = argv[i + 1];
    else if (a == "--control") control = argv[i + 1];
    else if (a == "--files") n_files = std::atoll(argv[i + 1]);
  }
  std::ifstream settings_in(settings_path);
  std::stringstream settings_text;
  settings_text << settings_in.rdbuf();
  auto parsed = ParseSettings(settings_text.str());
  if (work.empty() || control.empty() || !parsed || n_files < 1)
    Die("usage: velmora-scale-bench --work DIR --settings FILE --control URL [--files N]");
  const Settings settings = *parsed;
  const fs::path dir(work);
  fs::create_directories(dir / "home");
  // Changed before the first request and before main starts a thread, since setenv and unsetenv
  // must not run while another thread reads the environment.
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  const json state = GetJson(control, "/__sim/state");
  const std::string pcs_url = state["services"]["baidu_pcs"];
  const uint64_t uid = state["baidu"]["users"][0]["uid"];
  const std::string bduss = state["baidu"]["users"][0]["bduss"];
  const std::string kRoot = "/scale";

  auto setup_start = Clock::now();
  const Library lib = MakeLibrary(kRoot, n_files, 1000);
  // Batches bound the size of one request: 100000 files take 20 posts, and 12000 would go as 5000,
  // 5000 and 2000.
  for (size_t at = 0; at < lib.files.size(); at += 5000) {
    json entries = json::array();
    for (size_t k = at; k < std::min(lib.files.size(), at + 5000); ++k)
      entries.push_back({{"path", lib.files[k].first}, {"size", lib.files[k].second}});
    PostJson(pcs_url, "/__sim/baidu/pcs/entries", {{"uid", uid}, {"entries", entries}});
  }
  {
    json entries = json::array();  // folders that got no file still belong to the tree
    for (const auto& f : lib.folders) entries.push_back({{"path", f}, {"isdir", true}});
    PostJson(pcs_url, "/__sim/baidu/pcs/entries", {{"uid", uid}, {"entries", entries}});
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();

  net::CacheOpMap caches;
  net::Requester requester(caches);
  baidu::ForumClient forum(requester.DefaultClient(), settings);
  baidu::PCSConfig config(dir / "cfg" / "pcs_config.json", requester, settings, forum);
  if (!config.Init()) Die("baidu configuration");
  config.Update([&](baidu::PCSConfigData& d) { d.SaveDir = (dir / "save").string(); });
  if (auto u = config.SetupUserByBDUSS(bduss, "", "", ""); !u) Die("baidu sign-in: " + u.error().message);
  if (!config.Save()) Die("baidu configuration save");
  fs::create_directories(dir / "db");
  fs::create_directories(dir / "save");
  auto store = InitDb(dir / "db");
  if (!store) Die(store.error());
  CredentialStorage creds(*store->db, *store->cache);
  constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  auto account = hovana::NewAccountClient(settings, requester, creds, kDevice);
  if (!account) Die("account client");
  auto cred = (*account)->Login("hovana-user@example.com", "hovana-pass-1");
  if (!cred) Die("hovana sign-in: " + cred.error().Text());
  cred->actived = true;
  cred->device_id = kDevice;
  creds.SetCredentails(CredentialKey{cred->project_id, cred->client_id, cred->user_id}, *cred);
  hovana::DriveClient drive(settings.hovana_drive_url + "/", **account);
  (void)drive.GetFileList(hovana::GetFileListRequest{}, *cred);  // the drive seeds the user's tree
  std::string dst;
  const json seeded = GetJson(settings.hovana_drive_url, "/__sim/hovana/drive/tree?user_id=" + cred->user_id);
  // Takes the first folder that has no parent, so the uploads go to a top-level folder; the check
  // at the end climbs from each file towards this id.
  for (const auto& e : seeded["files"])
    if (e.value("kind", "") == "drive#folder" && e.value("parent_id", "") == "" && dst.empty()) dst = e.value("id", "");
  if (dst.empty()) Die("no drive folder to upload into: " + seeded.dump());

  auto cmd = engine::Init({.db = *store->db, .storage = creds, .requester = requester, .settings = settings,
                           .config = config, .drive = drive, .file_log = nullptr, .timings = {}},
                          false);
  if (!cmd) Die("engine: " + cmd.error().Text());
  (*cmd)->migrate->SetPrint([](std::string_view) {});

  // Both stores use the database object that was given to the engine, so the polling and the timed
  // page queries read the records the engine works on.
  TaskStore tasks(*store->db);
  TansferLogStore logs(*store->db);
  TaskStorage task;
  task.hv_uid = cred->user_id;
  task.bd_uid = std::to_string(uid);
  task.dst_file_id = dst;
  task.type = "file";
  task.status = engine::kTaskWaiting;
  task.message = engine::kMsgWaiting;
  task.create_at = task.update_at = Time::Now();
  task.SetSrcPath({kRoot});
  task.SetTaskMd5();
  // Saved before the query thread starts and before the push, since that thread and the polling
  // loop both look the task up by task.id.
  if (!tasks.SaveTask(task)) Die("save task");

  // Tells both helper threads to finish. Main joins them directly, and join on a jthread does not
  // request a stop, so without this flag the joins would not return.
  std::atomic<bool> done{false};
  std::atomic<int64_t> staging_peak{0};
  // Plain vectors without a lock: the query thread fills them, and main reads them after joining
  // it. The run_ ones hold times through the store, the live_ ones those of the raw SQL on the
  // live database.
  std::vector<double> run_task_ms, run_tlog_ms, live_task_ms, live_tlog_ms;
  std::jthread staging([&](std::stop_token st) {
    while (!st.stop_requested() && !done) {
      // This thread is the sole writer, so the read and the store back need not be one atomic
      // step. The figure is a number of files, not bytes.
      staging_peak = std::max<int64_t>(staging_peak, CountFiles(dir / "save"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The page's queries while the task runs: the in-progress list and the task's first records,
  // through the store and, alternating with it, as plain SQL on a connection of its own (which
  // tells the store's share of the time from the load the running task puts on the machine).
  std::jthread queries([&](std::stop_token st) {
    // Built inside the thread, so its read-only connection is opened, used and closed by one
    // thread.
    PageQueries live(dir / "db" / kDbFileName, task.bd_uid, task.hv_uid, task.id);
    while (!st.stop_requested() && !done) {
      auto t0 = Clock::now();
      auto page = tasks.ListTask(task.bd_uid, task.hv_uid, 1, 0, 10);
      auto t1 = Clock::now();
      auto records = logs.ListTLog(task.bd_uid, task.hv_uid, task.id, {}, 0, 10);
      auto t2 = Clock::now();
      if (!page || !records) Die("page query failed");
      run_task_ms.push_back(Ms(t1 - t0));
      run_tlog_ms.push_back(Ms(t2 - t1));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      t0 = Clock::now();
      live.ListTask();
      t1 = Clock::now();
      live.ListTLog();
      t2 = Clock::now();
      live_task_ms.push_back(Ms(t1 - t0));
      live_tlog_ms.push_back(Ms(t2 - t1));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });

  auto start = Clock::now();
  (*cmd)->taskWorker->PushTask(task);
  TaskStorage last;
  double next_report = 30;
  while (true) {
    auto t = tasks.GetTaskById(task.id);
    if (!t) Die("task gone");
    last = *t;
    if (last.status == engine::kTaskFinished || last.status == engine::kTaskFailed) break;
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The threshold moves in steps of 30 s, so a late poll is followed by catch-up lines: at 95 s
    // with the threshold at 30, three polls in a row report. Progress goes to stderr and leaves
    // stdout to the final line.
    if (s > next_report) {
      std::fprintf(stderr, "%.0fs: %s total=%ld dl=%ld up=%ld rss=%.1f MiB\n", s, last.message.c_str(),
                   long(last.total_file_count), long(last.download_suc_file_count), long(last.upload_suc_file_count),
                   PeakRssMib());
      next_report += 30;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Taken before the joins, which may wait for a sleep or a folder walk to end.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  queries.join();
  staging.join();
  // Read here because the peak never falls: the database copy and the drive listing parsed below
  // could otherwise raise it.
  const double rss = PeakRssMib();
  (*cmd)->Stop();
  // A finished status is not enough: the message must also be exactly this text, or the run counts
  // as failed.
  if (last.status != engine::kTaskFinished || last.message != "传输完成")
    Die(fmt::format("task ended with status {}: {}", last.status, last.message));

  // The database's size, then its copy for the peer.
  int64_t db_bytes = 0;
  // In WAL mode committed pages can still sit in the -wal file, as the store is still open here. A
  // file that does not exist is skipped.
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::error_code ec;
    auto n = fs::file_size(dir / "db" / (std::string(kDbFileName) + suffix), ec);
    if (!ec) db_bytes += static_cast<int64_t>(n);
  }
  const fs::path copy = dir / "copy.db";
  {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    sqlite3_open_v2((dir / "db" / kDbFileName).c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(copy.c_str(), &to);
    // The backup reads through SQLite and so includes pages still in the write-ahead log, which
    // copying the main file alone would leave out. It must be finished before either connection is
    // closed.
    auto* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) Die("backup");
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(from);
    sqlite3_close(to);
  }
  std::vector<double> raw_task_ms, raw_tlog_ms;
  {
    PageQueries quiet(copy, task.bd_uid, task.hv_uid, task.id);
    // As many runs as samples, within bounds: a long task gives tens of thousands of samples, and
    // their peer on the quiet copy would outlast the migration it is compared with.
    const size_t runs = std::clamp<size_t>(run_task_ms.size(), 100, 300);
    for (size_t i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      quiet.ListTask();
      auto t1 = Clock::now();
      // With more than 10 files the limit of 11 must be reached; fewer rows would mean the timed
      // query does not select the task's records.
      if (quiet.ListTLog() != 11 && n_files > 10) Die("raw ListTLog");
      auto t2 = Clock::now();
      raw_task_ms.push_back(Ms(t1 - t0));
      raw_tlog_ms.push_back(Ms(t2 - t1));
    }
  }

  // Every file of the library in the drive under the destination, complete, with the hash the
  // simulator computes from the content it served and the same size.
  const json drive_tree = GetJson(settings.hovana_drive_url, "/__sim/hovana/drive/tree?user_id=" + cred->user_id);
  // Filled from the whole listing before a path is built, because a child may be listed before its
  // parent.
  std::map<std::string, std::pair<std::string, std::string>> by_id;  // id -> (parent, name)
  for (const auto& e : drive_tree["files"]) by_id[e.value("id", "")] = {e.value("parent_id", ""), e.value("name", "")};
  // Holds pointers into drive_tree, which must stay alive and unchanged while they are used.
  std::map<std::string, const json*> drive_files;  // path under the destination -> entry
  for (const auto& e : drive_tree["files"]) {
    if (e.value("kind", "") != "drive#file") continue;
    std::string path = e.value("name", ""), parent = e.value("parent_id", "");
    // Climbs to dst, putting each folder's name in front: f000001.bin in d0001 in scale becomes
    // /scale/d0001/f000001.bin, without dst's own name. A file whose climb ends at the top or at
    // an unknown id is not under dst and is dropped.
    while (!parent.empty() && parent != dst) {
      auto it = by_id.find(parent);
      if (it == by_id.end()) break;
      path = it->second.second + "/" + path;
      parent = it->second.first;
    }
    if (parent == dst) drive_files["/" + path] = &e;
  }
  const json baidu_files = GetJson(control, fmt::format("/__sim/baidu/files?uid={}", uid));
  int64_t identical = 0, missing = 0, differ = 0;
  for (const auto& f : baidu_files["files"]) {
    const std::string path = f.value("path", "");
    // The slash keeps out a sibling such as /scale2 along with the user's other files.
    if (!path.starts_with(kRoot + "/")) continue;
    auto it = drive_files.find(path);
    // Accepts the tree with or without its root folder: /scale/d0001/x is looked up first, then
    // /d0001/x.
    if (it == drive_files.end()) it = drive_files.find(path.substr(kRoot.size()));
    if (it == drive_files.end()) {
      if (missing++ < 3) std::fprintf(stderr, "missing in the drive: %s\n", path.c_str());
      continue;
    }
    const json& d = *it->second;
    // The drive gives the size as text, the Baidu listing as a number. A size absent from the
    // listing becomes "-1" and one absent from the drive an empty string, so two gaps do not pass
    // as equal.
    if (d.value("phase", "") == "PHASE_TYPE_COMPLETE" && d.value("hash", "") == f.value("gcid", "") &&
        d.value("size", "") == std::to_string(f.value("size", int64_t{-1})))
      ++identical;
    else if (differ++ < 3)
      std::fprintf(stderr, "differs in the drive: %s\n", path.c_str());
  }
  std::printf("files=%lld seconds=%.2f setup_s=%.1f files_per_s=%.1f rss_mib=%.1f staging_peak=%lld db_mib=%.1f "
              "samples=%zu task_p99_ms=%.2f raw_task_p99_ms=%.2f live_raw_task_p99_ms=%.2f tlog_p99_ms=%.2f "
              "raw_tlog_p99_ms=%.2f live_raw_tlog_p99_ms=%.2f "
              "identical=%lld missing=%lld differ=%lld\n",
              static_cast<long long>(n_files), seconds, setup_s, static_cast<double>(n_files) / seconds, rss,
              static_cast<long long>(staging_peak.load()), static_cast<double>(db_bytes) / 1048576.0,
              run_task_ms.size(), P99(run_task_ms), P99(raw_task_ms), P99(live_task_ms), P99(run_tlog_ms),
              P99(raw_tlog_ms), P99(live_tlog_ms),
              static_cast<long long>(identical), static_cast<long long>(missing), static_cast<long long>(differ));
  // Measured against the number asked for, not the number listed, so a file absent from the Baidu
  // listing fails the run too.
  return identical == n_files ? 0 : 1;
}
