// Driver of the migrate benchmark: the whole engine in-process against an in-process velmora-sim.
// Two trees of the same shape (many small files and a few large ones) with different contents:
// one is migrated by a task (download and upload overlapping), the other is only downloaded by
// the download command and then only uploaded by the drive uploader, five at a time, so the drive
// cannot complete the migration from contents it already holds. Prints
// "migrate_s=<s> download_s=<s> upload_s=<s> rss_mib=<peak> staging_peak_mib=<peak of the save folder>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "store/credential_storage.h"
#include "store/store.h"
#include "store/task_storage.h"
#include "bench/common/peak_rss.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using velmora::bench::PeakRssMib;

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// as atoll does.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Adds up the regular files below root while other threads may be creating and removing them.
// Errors go into error codes, not exceptions: a file that vanishes before it is sized is left out,
// a failed step ends the walk with the sum so far, and a root that does not exist yet counts as 0.
int64_t TreeBytes(const fs::path& root) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      auto size = it->file_size(fec);
      if (!fec) n += static_cast<int64_t>(size);
    }
  }
  return n;
}

// The largest size of the folder seen while it runs, sampled a few times a second.
class StagingMeter {
 public:
  // The predicate is always false, so the wait ends by the 200 ms timeout or by a stop request;
  // Stop therefore never sits out the interval, only a walk in progress. A peak shorter than the
  // gap between two samples can go unseen.
  explicit StagingMeter(fs::path root)
      : thread_([this, root = std::move(root)](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock l(m);
          while (!st.stop_requested()) {
            int64_t now = TreeBytes(root);
            if (now > peak_) peak_ = now;
            cv.wait_for(l, st, std::chrono::milliseconds(200), [] { return false; });
          }
        }) {}
  // Joins before reading the peak, so the last sample is included. Call it once: a second join
  // would throw.
  int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  // Declared before thread_, so it is initialised before the thread starts writing to it and
  // outlives the thread if the destructor does the joining.
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

struct Entry {
  std::string path;
  std::string md5;
  int64_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string work;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--work") work = argv[i + 1];
  if (work.empty()) {
    std::fprintf(stderr, "usage: %s --work DIR  (sizes: MIGRATE_SMALL_N, MIGRATE_SMALL_SIZE, MIGRATE_BIG_N, "
                         "MIGRATE_BIG_MIB, MIGRATE_THROTTLE bytes/s per connection)\n", argv[0]);
    return 2;
  }
  const int64_t small_n = EnvInt("MIGRATE_SMALL_N", 1000), small_size = EnvInt("MIGRATE_SMALL_SIZE", 65536);
  const int64_t big_n = EnvInt("MIGRATE_BIG_N", 4), big_size = EnvInt("MIGRATE_BIG_MIB", 256) * 1048576;
  const int64_t throttle = EnvInt("MIGRATE_THROTTLE", 2000000);
  const fs::path dir(work);
  fs::create_directories(dir / "home");
  // HOME and the proxy variables change before the simulator starts and any client is made, so
  // code that reads them later finds the work folder and no proxy.
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  sim::Sim sim(sim::SimOptions{.port_base = 0, .seed = 7, .headed = false});
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 1;
  }
  const auto alice = sim::BaiduWorldOf(sim).Users().at(0);
  auto& content = sim::ContentStoreOf(sim);
  std::map<std::string, std::vector<Entry>> trees;
  for (const std::string root : {"/mig", "/solo"}) {
    auto add = [&](const std::string& path, int64_t size) {
      // The name is hashed from the full path, so /mig/big/0.bin and /solo/big/0.bin are
      // registered as two contents though they have the same size.
      const std::string name = fmt::format("c{}", std::hash<std::string>{}(path));
      content.PutGenerated(name, size);
      content.MapBaiduPath(alice.uid, path, name);
      sim::BaiduSimEntry e;
      e.path = path;
      e.size = size;
      e.md5 = content.Md5Of(name);
      sim::BaiduWorldOf(sim).AddEntry(alice.uid, e);
      trees[root].push_back({path, e.md5, size});
    };
    // With the defaults each tree holds 4 files of 256 MiB and 1000 of 64 KiB, 1086.5 MiB in all;
    // small file 250 lands in d02. The big files come first in trees, which sets the order the
    // uploaders take them in.
    for (int64_t i = 0; i < big_n; ++i) add(fmt::format("{}/big/{}.bin", root, i), big_size);
    for (int64_t i = 0; i < small_n; ++i) add(fmt::format("{}/small/d{:02}/{}.bin", root, i / 100, i), small_size);
  }
  content.SetThrottle(throttle);

  Settings settings = sim.VelmoraSettings();
  net::CacheOpMap caches;
  net::Requester requester(caches);
  baidu::ForumClient forum(requester.DefaultClient(), settings);
  baidu::PCSConfig config(dir / "cfg" / "pcs_config.json", requester, settings, forum);
  if (!config.Init()) return 1;
  // StagingMeter watches this same folder further down, so the two paths must change together.
  config.Update([&](baidu::PCSConfigData& d) { d.SaveDir = (dir / "save").string(); });
  if (auto u = config.SetupUserByBDUSS(alice.bduss, "", "", ""); !u) {
    std::fprintf(stderr, "baidu sign-in: %s\n", u.error().message.c_str());
    return 1;
  }
  if (!config.Save()) return 1;
  fs::create_directories(dir / "db");
  auto store = InitDb(dir / "db");
  if (!store) return 1;
  CredentialStorage creds(*store->db, *store->cache);
  constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  auto account = hovana::NewAccountClient(settings, requester, creds, kDevice);
  if (!account) return 1;
  auto cred = (*account)->Login("hovana-user@example.com", "hovana-pass-1");
  if (!cred) {
    std::fprintf(stderr, "hovana sign-in: %s\n", cred.error().Text().c_str());
    return 1;
  }
  cred->actived = true;
  cred->device_id = kDevice;
  creds.SetCredentails(CredentialKey{cred->project_id, cred->client_id, cred->user_id}, *cred);
  hovana::DriveClient drive(settings.hovana_drive_url + "/", **account);
  // The drive seeds a user's tree with the first request; its seeded folders take the uploads.
  (void)drive.GetFileList(hovana::GetFileListRequest{}, *cred);
  std::string dst;
  {
    httplib::Client c(settings.hovana_drive_url);
    // A failed request leaves tree null, which has no "files" and iterates as empty, so dst stays
    // empty and the check below ends the run. The list may be wrapped in "files" or be the whole
    // body; the first folder in it is taken.
    auto r = c.Get("/__sim/hovana/drive/tree?user_id=" + cred->user_id);
    json tree = r ? json::parse(r->body) : json();
    json entries = tree.contains("files") ? tree["files"] : tree;
    for (const auto& e : entries)
      if (e.value("kind", "") == "drive#folder" && dst.empty()) dst = e.value("id", "");
  }
  if (dst.empty()) {
    std::fprintf(stderr, "no drive folder to upload into\n");
    return 1;
  }

  auto cmd = engine::Init({.db = *store->db, .storage = creds, .requester = requester, .settings = settings,
                           .config = config, .drive = drive, .file_log = nullptr, .timings = {}},
                          false);
  if (!cmd) {
    std::fprintf(stderr, "engine: %s\n", cmd.error().Text().c_str());
    return 1;
  }
  (*cmd)->migrate->SetPrint([](std::string_view) {});

  // The whole migration of one tree.
  TaskStore tasks(*store->db);
  TaskStorage task;
  task.hv_uid = cred->user_id;
  task.bd_uid = std::to_string(alice.uid);
  task.dst_file_id = dst;
  task.type = "file";
  task.status = 4;
  task.message = "任务等待中...";
  task.create_at = task.update_at = Time::Now();
  task.SetSrcPath({"/mig"});
  task.SetTaskMd5();
  // The row must be saved before the push: the loop below looks the task up by its id and takes a
  // missing row as the end.
  if (!tasks.SaveTask(task)) return 1;
  StagingMeter staging(dir / "save");
  auto start = Clock::now();
  (*cmd)->taskWorker->PushTask(task);
  int status = 0;
  while (true) {
    auto t = tasks.GetTaskById(task.id);
    // A row that cannot be read becomes -1 and ends the loop like a failed task. There is no time
    // limit; the pause between polls adds about 20 ms at most to migrate_s.
    status = t ? t->status : -1;
    if (status == engine::kTaskFinished || status == engine::kTaskFailed || status < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double migrate_s = Since(start);
  // Stopped after migrate_s is taken, because the join may wait for a walk of the folder, and
  // before the second download, whose files would raise the peak.
  const int64_t staging_peak = staging.Stop();
  if (status != engine::kTaskFinished) {
    auto t = tasks.GetTaskById(task.id);
    std::fprintf(stderr, "migration ended with status %d: %s\n", status, t ? t->message.c_str() : "");
    return 1;
  }

  // The other tree: download only, then upload only.
  download::DownloadOptions options = engine::DownloadStage::Options("");
  start = Clock::now();
  (*cmd)->migrate->RunDownload({"/solo"}, options);
  const double download_s = Since(start);

  const auto& solo = trees["/solo"];
  // Shared cursor into solo: next++ hands each index to one thread. With the defaults indexes 0 to
  // 3 are the big files, so four uploaders can be busy with those while the fifth goes on to the
  // small ones.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  start = Clock::now();
  {
    // The vector's destructor joins the five threads at the closing brace, so upload_s is read
    // after the last upload has ended. Each thread works on its own copy of the credential.
    std::vector<std::jthread> uploaders;
    for (int i = 0; i < 5; ++i)
      uploaders.emplace_back([&, mine = *cred] mutable {
        for (size_t k = next++; k < solo.size(); k = next++) {
          engine::UploadSource source;
          // Points at the copy left by the download phase, which therefore has to run first.
          source.local = config.LocalCopyPath("", solo[k].path);
          source.size = solo[k].size;
          auto r = (*cmd)->driveUploader->HvUpload({"/solo"}, solo[k].path, solo[k].md5, dst, mine, "solo", source);
          if (!r) {
            if (failed++ == 0) std::fprintf(stderr, "upload %s: %s\n", solo[k].path.c_str(), r.error().Text().c_str());
          }
        }
      });
  }
  const double upload_s = Since(start);
  (*cmd)->Stop();
  std::printf("migrate_s=%.3f download_s=%.3f upload_s=%.3f rss_mib=%.1f staging_peak_mib=%.1f upload_failed=%d\n",
              migrate_s, download_s, upload_s, PeakRssMib(), static_cast<double>(staging_peak) / 1048576.0,
              failed.load());
  // A failed upload does not stop the others or hold back the figures; it shows in upload_failed
  // and in the exit code.
  return failed == 0 ? 0 : 1;
}
