/*
 * Turns Baidu path patterns into a size-sorted list of files and drives their downloads through a
 * task executor. Both ways in resolve options and paths first, collect the files, derive the
 * connections per file from the number found, and let a source build units on demand. The task
 * variant also asks the engine about each file while counting and reports progress through a
 * shared counter. A record per task id links a run to whoever stops it: the stop flag works from
 * the start, the executor only after the count. Resolved options, callbacks and statistics are
 * captured by reference, so they must live until the executor has finished.
 */
#include "download/migrate.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "baidu/config.h"
#include "baidu/listing.h"
#include "baidu/local_path.h"
#include "baidu/pcs.h"
#include "net/trace.h"
#include "download/unit_support.h"
#include "store/bd_file_info_storage.h"
#include "store/file_log.h"
#include "util/size_text.h"
#include "util/stop_wait.h"
#include "util/time_text.h"

namespace velmora::download {

namespace {

constexpr int64_t kCachePageSize = 200;
// Counted per folder path, on top of its first listing: the count gives up at a folder's fourth
// failure.
constexpr int kListRetries = 3;
constexpr int64_t kUnitBlockSize = 32768;

// Smallest first; files of one size keep the order they were found in.
void SortBySize(std::vector<baidu::FileDirectory>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const baidu::FileDirectory& a, const baidu::FileDirectory& b) { return a.Size < b.Size; });
}

// The cast truncates and does not round: 1,234,567,890 ns becomes 1,234,000,000 ns.
std::chrono::nanoseconds CutToMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// The result applies to each file and is not the budget shared out: a budget of 10 with 4 files
// gives 7 connections apiece. Integer division rounds down, so 10 and 3 give 6.
int AverageParallel(int parallel, int load) {
  if (load < 1) return 1;
  return std::max(1, (parallel + load) / 2);
}

// Both formats have the same six string slots in the same order, so one caller can fill either.
std::string DownloadPrintFormat(int load) {
  if (load > 1) return "[%s] ↓ %s/%s %s/s in %s, left %s ...\n";
  return "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n";
}

// Shared between a run and StopDownloadTask, so a stop that has looked it up can still use it
// after the run has left the map.
struct MigrateCommand::Running {
  std::stop_source stop;
  std::mutex mu;
  std::shared_ptr<TaskExecutor> executor;  // guarded by mu; set once the downloads start
  // The first non-empty reason stays; later stops do not replace it.
  std::string stop_reason;                 // guarded by mu
};

// The options with every unset value filled from the configuration.
struct MigrateCommand::Resolved {
  DownloadOptions options;
  // A copy taken at the start of the run; cache size, rate limit and user agents of all its units
  // come from here.
  baidu::PCSConfigData config;
  // Units get a raw pointer to this object, so the Resolved must outlive them.
  std::shared_ptr<baidu::BaiduPCS> pcs;
  baidu::Baidu user;
  std::vector<std::string> paths;  // every match of every pattern
};

// A task's count: the files found, those the engine still wants, and the task's counters with
// their progress updates. Add runs on several listing threads at once.
class MigrateCommand::Counter {
 public:
  // Keeps references to the run's task and callbacks, which must outlive the counter.
  Counter(MigrateCommand& command, TaskStorage& task, const MigrateCallbacks& callbacks, int max_load)
      : command_(command), task_(task), callbacks_(callbacks), max_load_(max_load) {}

  // The lock is held across checkDl and updateTask. That keeps the callbacks serialised and the
  // counters consistent, but a callback that led back into this counter would deadlock.
  void Add(const baidu::FileDirectory& fd) {
    std::lock_guard lock(mu_);
    ++total_;
    // Counts wanted and declined files alike, capped at max_load_; it later sets how many files
    // run at once.
    if (load_ < max_load_) ++load_;
    if (callbacks_.checkDl && !callbacks_.checkDl(fd)) {
      // A declined file counts as done and is not queued. It returns before the progress step, so
      // its count shows up with the next wanted file that passes the mark, or in Finish.
      ++uploaded_;
      return;
    }
    list_.push_back(fd);
    if (total_ <= mark_) return;
    // Spaces out the reports as the count grows. If every file is wanted they come at 2, 5, 9, 15
    // and 24 files: at 5 the mark becomes 5 + 2 + 1 = 8, passed by the ninth. Above 100 files they
    // are 102 apart.
    mark_ = total_ > 100 ? total_ + 101 : total_ + total_ / 2 + 1;
    auto now = std::chrono::steady_clock::now();
    command_.Out(fmt::format("check dl size:{} sp:{}\n", list_.size(), FormatGoDuration(now - last_mark_)));
    last_mark_ = now;
    // A file the engine does not want needs neither transfer, so the same number goes into both
    // counters.
    task_.upload_suc_file_count = uploaded_;
    task_.download_suc_file_count = uploaded_;
    task_.total_file_count = total_;
    Update();
  }

  // The count's end: counters as counted, the task marked counted, finished when nothing is left.
  void Finish() {
    std::lock_guard lock(mu_);
    task_.total_file_count = total_;
    task_.upload_suc_file_count = uploaded_;
    task_.download_suc_file_count = uploaded_;
    task_.counted = true;
    // An empty count also has equal totals (0 and 0), so the first test keeps it from being marked
    // finished. In the other branch the status stays as it was.
    if (total_ > 0 && total_ == uploaded_) {
      task_.message = "任务完成";
      task_.status = 2;
    } else {
      task_.message = "文件统计完成，开始传输";
    }
    Update();
  }

  // Takes no lock itself, because Add and Finish call it with mu_ held. The callback gets the
  // run's own task object, so whatever it changes there is carried into later updates.
  void Update() {
    if (callbacks_.updateTask) callbacks_.updateTask(task_);
  }

  // Called once the listing threads are joined.
  int64_t total() const { return total_; }
  int load() const { return load_; }
  // Empties the counter's list, so it is meant to be called once; total() and load() stay valid.
  // The explicit move is needed because a member would otherwise be copied on return.
  std::vector<baidu::FileDirectory> TakeList() {
    SortBySize(list_);
    return std::move(list_);
  }

 private:
  MigrateCommand& command_;
  TaskStorage& task_;
  const MigrateCallbacks& callbacks_;
  const int max_load_;
  std::mutex mu_;
  std::vector<baidu::FileDirectory> list_;  // guarded by mu_
  int64_t total_ = 0, uploaded_ = 0, mark_ = 1;  // guarded by mu_
  int load_ = 0;                                  // guarded by mu_
  std::chrono::steady_clock::time_point last_mark_ = std::chrono::steady_clock::now();  // guarded by mu_
};

MigrateCommand::MigrateCommand(MigrateDeps deps)
    : deps_(deps), netdisk_(std::make_unique<NetdiskClient>(deps.requester)) {}

// Defined here because the header only forward-declares NetdiskClient, and unique_ptr needs the
// complete type to delete it.
MigrateCommand::~MigrateCommand() = default;

// A print function replaces standard output entirely. It can be called from listing threads as
// well as the run's own. The text is written by length, since a string_view need not end in a
// null, and flushed so that progress shows at once.
void MigrateCommand::Out(std::string_view text) {
  if (print_) return print_(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::expected<MigrateCommand::Resolved, std::string> MigrateCommand::Resolve(const std::vector<std::string>& paths,
                                                                             DownloadOptions options) {
  Resolved r;
  r.config = deps_.config.Snapshot();
  if (options.Parallel < 1) options.Parallel = r.config.MaxParallel;
  if (options.Load < 1) options.Load = r.config.MaxDownloadLoad;
  // Zero is kept here, unlike for Parallel and Load; a negative value takes the default.
  if (options.MaxRetry < 0) options.MaxRetry = 3;
  // The option can switch checking off but not back on: false gives way to a configured true.
  if (!options.NoCheck) options.NoCheck = r.config.NoCheck;
  options.IsExecutedPermission = false;
  r.options = std::move(options);
  r.pcs = deps_.config.ActiveUserBaiduPCS();
  r.user = deps_.config.ActiveUser();
  // Matches are appended in pattern order without removing duplicates, so a path matched by two
  // patterns is listed twice. The first pattern that fails ends the whole resolve and discards the
  // matches so far.
  for (const auto& pattern : paths) {
    auto matched = baidu::MatchPathByShellPattern(*r.pcs, pattern);
    if (!matched) {
      std::string why = matched.error()->Error();
      Out(fmt::format("{}\n", why));
      return std::unexpected(std::move(why));
    }
    r.paths.insert(r.paths.end(), matched->begin(), matched->end());
  }
  return r;
}

// With PreBase "photos/2020" and Filename "a.jpg" the relative part is "photos/2020/a.jpg";
// FullPath uses the file's whole Path instead. An explicit SaveTo takes precedence over the user's
// save folder.
std::string MigrateCommand::SavePathOf(const Resolved& r, const baidu::FileDirectory& fd) const {
  std::string path = r.options.FullPath ? fd.Path : (std::filesystem::path(fd.PreBase) / fd.Filename).string();
  if (!r.options.SaveTo.empty()) return baidu::LocalPathUnder(r.options.SaveTo, path).string();
  return deps_.config.GetSavePath(r.user, path).string();
}

// The unit receives raw pointers to the client, buffers, executor, statistic and hash ledger and
// owns none of them; all must stay alive while it runs.
std::shared_ptr<DownloadTaskUnit> MigrateCommand::MakeUnit(const Resolved& r, const baidu::FileDirectory& fd,
                                                           int per_file, int load, TaskExecutor& executor,
                                                           DownloadStatistic& statistic) {
  auto unit = std::make_shared<DownloadTaskUnit>();
  unit->Cfg.Mode = RangeGenMode::kBlockSize;
  unit->Cfg.MaxParallel = per_file;
  unit->Cfg.CacheSize = r.config.CacheSize;
  unit->Cfg.BlockSize = kUnitBlockSize;
  unit->Cfg.MaxRate = r.config.MaxDownloadRate;
  unit->Cfg.InstanceStateStorageFormat = InstanceStateStorageFormat::kProtoBuf;
  unit->Cfg.IsTest = r.options.IsTest;
  unit->Cfg.TryHTTP = !r.config.EnableHTTPS;
  unit->PCS = r.pcs.get();
  unit->Netdisk = netdisk_.get();
  unit->Buffers = &deps_.buffers;
  unit->NetdiskUserAgent = r.config.PanUA;
  unit->PCSUserAgent = r.config.PCSUA;
  unit->ParentTaskExecutor = &executor;
  unit->Statistic = &statistic;
  unit->PrintFormat = DownloadPrintFormat(load);
  unit->IsPrintStatus = r.options.IsPrintStatus;
  unit->IsExecutedPermission = r.options.IsExecutedPermission;
  unit->IsOverwrite = r.options.IsOverwrite;
  unit->NoCheck = r.options.NoCheck;
  unit->AlwaysCheck = r.options.AlwaysCheck;
  unit->Ledger = &hashes_;
  unit->DlinkPrefer = r.options.LinkPrefer;
  unit->ModifyMTime = r.options.ModifyMTime;
  unit->Mode = r.options.DownloadMode;
  unit->PcsPath = fd.Path;
  unit->SavePath = SavePathOf(r, fd);
  unit->FileInfo = fd;
  // Without a print function the unit keeps its own default output.
  if (print_) unit->Print = print_;
  return unit;
}

void MigrateCommand::QueueUnits(const Resolved& r, std::vector<baidu::FileDirectory> list, int per_file, int load,
                                TaskExecutor& executor, DownloadStatistic& statistic,
                                const MigrateCallbacks* callbacks) {
  // A unit per file is built only when the executor takes it: a task of many files holds their
  // metadata, each moved into its unit in turn, but never a unit for every file at once.
  executor.SetParallel(load);
  // The source owns the list and the position in it and changes both without a lock, so it relies
  // on the executor not calling it from two threads at once.
  executor.SetSource(
      [this, &r, &executor, &statistic, callbacks, per_file, load, list = std::move(list),
       next = size_t{0}](const TaskInfo& info) mutable -> std::shared_ptr<TaskUnit> {
        if (next == list.size()) {
          // Swapping with an empty vector releases the memory, which clear() would not, while the
          // last downloads may still be running.
          std::vector<baidu::FileDirectory>().swap(list);
          return nullptr;
        }
        baidu::FileDirectory fd = std::move(list[next++]);
        auto unit = MakeUnit(r, fd, per_file, load, executor, statistic);
        // The engine's handler is copied into the unit, but the statistic is captured by
        // reference. The handler takes its result by reference, so a null last run becomes a
        // default-constructed one.
        if (callbacks && callbacks->handleSuccess)
          unit->HandleSuccess = [&statistic, cb = callbacks->handleSuccess](const baidu::FileDirectory& f,
                                                                            const TaskUnitRunResult* last) {
            cb(f, statistic, last ? *last : TaskUnitRunResult{});
          };
        if (callbacks && callbacks->handleFailed)
          unit->HandleFailed = [&statistic, cb = callbacks->handleFailed](const baidu::FileDirectory& f,
                                                                          const TaskUnitRunResult* last) {
            cb(f, statistic, last ? *last : TaskUnitRunResult{});
          };
        if (callbacks) unit->HandleDownloadStatus = callbacks->onDownloadStatusEvent;
        Out(fmt::format("[{}] 加入下载队列: {}\n", info.Id(), fd.Path));
        return unit;
      },
      r.options.MaxRetry);
}

MigrateOutcome MigrateCommand::RunDownloadForHv(TaskStorage task, std::vector<std::string> paths,
                                                DownloadOptions options, MigrateCallbacks callbacks) {
  auto running = std::make_shared<Running>();
  {
    // Registered before the paths are resolved, so a stop is accepted from here on. A second run
    // with the same task id replaces the entry.
    std::lock_guard lock(mu_);
    running_[task.id] = running;
  }
  struct Unregister {
    MigrateCommand* self;
    int64_t id;
    std::shared_ptr<Running> running;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      // Erases the entry only if it is still this run's: when a newer run of the same task has
      // replaced it, that run must stay reachable for a stop.
      if (auto it = self->running_.find(id); it != self->running_.end() && it->second == running)
        self->running_.erase(it);
    }
  } unregister{this, task.id, running};
  std::stop_token stop = running->stop.get_token();
  // Takes the lock because StopDownloadTask writes the reason from another thread.
  auto stopped = [&] {
    std::lock_guard lock(running->mu);
    return MigrateOutcome{MigrateOutcome::Kind::kStopped, running->stop_reason};
  };

  auto resolved = Resolve(paths, std::move(options));
  // The counter does not exist yet, so the engine gets no task update and learns of this from the
  // outcome alone.
  if (!resolved) return {MigrateOutcome::Kind::kUnresolved, std::move(resolved.error())};
  Resolved& r = *resolved;

  Out("\n");
  if (deps_.file_log)
    deps_.file_log->Info(fmt::format("[0] 百度下载 提示: 当前下载最大并发量为: {}, 下载缓存为: {}\n",
                                     r.options.Parallel, r.config.CacheSize));

  task.message = "正在统计文件数量...";
  task.total_file_count = 0;
  task.download_suc_file_count = 0;
  task.upload_suc_file_count = 0;
  Counter counter(*this, task, callbacks, r.options.Load);
  counter.Update();
  auto counted = task.counted ? CountCached(task.id, counter, stop) : CountListed(r, counter, stop);
  // Both counting sources return success when a stop cuts them short, so the result alone does not
  // prove a full count; the stop must be tested as well.
  if (stop.stop_requested() || !counted) {
    // An incomplete count leaves the task uncounted, so that its re-run lists the folders again
    // instead of trusting a partial list.
    task.counted = false;
    counter.Update();
    if (stop.stop_requested()) return stopped();
    return {MigrateOutcome::Kind::kCountFailed, std::move(counted.error())};
  }
  counter.Finish();

  DownloadCounted(r, counter, callbacks, *running);
  // A stop that arrived during the downloads is reported as stopped even if the files under way
  // were the last ones.
  if (stop.stop_requested()) return stopped();
  return {};
}

std::expected<void, std::string> MigrateCommand::CountCached(int64_t task_id, Counter& counter, std::stop_token stop) {
  // "0" asks for the first page; after that each page supplies the token for the next.
  std::string token = "0";
  while (!stop.stop_requested()) {
    // Files are gathered first and counted after the read has succeeded. A page that fails
    // part-way adds nothing, and checkDl does not run inside the store's read.
    std::vector<baidu::FileDirectory> page;
    auto read = deps_.file_infos.ListFileInfo(task_id, token, kCachePageSize, [&](std::string_view info) {
      auto fd = baidu::ParseFileDirectoryJson(info);
      if (!fd) return false;
      page.push_back(std::move(*fd));
      return true;
    });
    // A page that cannot be read leaves no token to go on from.
    if (!read) return std::unexpected(fmt::format("读取已统计的文件列表失败: {}", read.error().message));
    for (const auto& fd : page)
      if (!fd.Isdir) counter.Add(fd);
    if (!read->more) break;
    token = read->nptoken;
  }
  return {};
}

std::expected<void, std::string> MigrateCommand::CountListed(const Resolved& r, Counter& counter,
                                                             std::stop_token stop) {
  // The walk leaves a folder it could not list empty and goes on; such folders are walked again
  // here, each up to kListRetries more times, so that a passing fault drops no subtree.
  std::mutex failed_mu;
  std::deque<std::pair<std::string, std::string>> failed;  // guarded by failed_mu: path, error text
  // The callback runs on the listing threads, hence the lock around the failure list. It returns
  // true even on an error, so that the walk carries on with the other folders.
  auto walk = [&](const std::string& path) {
    baidu::FilesDirectoriesRecurseList(
        *r.pcs, path, nullptr,
        [&](int, const std::string& at, const baidu::FileDirectoryPtr& fd, const baidu::ErrorPtr& err) {
          if (err) {
            if (net::TraceEnabled()) net::TraceWarn("BDCOMMAND", err->Error());
            std::lock_guard lock(failed_mu);
            failed.emplace_back(at, err->Error());
            return true;
          }
          if (fd && !fd->Isdir) counter.Add(*fd);
          return true;
        },
        stop);
  };
  for (const auto& path : r.paths) {
    if (stop.stop_requested()) return {};
    walk(path);
  }
  std::map<std::string, int> retries;
  // A repeated walk can add new failures, for example a subfolder reached for the first time, and
  // the loop takes those up too, each path with its own retry count.
  while (!failed.empty() && !stop.stop_requested()) {
    auto [path, why] = std::move(failed.front());  // every walk has joined its threads
    failed.pop_front();
    int& n = retries[path];
    // With the default pause, failures one to three find n at 0, 1 and 2 and wait 1, 2 and 4
    // seconds; the fourth finds n at 3 and ends the count with the latest error text.
    if (n == kListRetries) return std::unexpected(fmt::format("统计文件数量失败 {}: {}", path, why));
    // A pause cut short by a stop returns success; the caller recognises the stop from the token.
    if (!PauseFor(stop, deps_.list_retry_pause * (1 << n))) return {};
    ++n;
    walk(path);
  }
  return {};
}

void MigrateCommand::DownloadCounted(const Resolved& r, Counter& counter, const MigrateCallbacks& callbacks,
                                     Running& running) {
  int load = r.options.Load;
  int per_file = r.options.Parallel;
  // With Parallel 20, Load 5 and 3 files found, 3 files run at once with (20 + 3) / 2 = 11
  // connections each. If none were found, the resolved options stand.
  if (counter.load() >= 1) {
    per_file = AverageParallel(r.options.Parallel, counter.load());
    load = counter.load();
  }

  auto executor = std::make_shared<TaskExecutor>(true);
  DownloadStatistic statistic;
  // The total includes files the engine declined, so it can exceed the number of units queued.
  statistic.SetTotalCount(counter.total());
  QueueUnits(r, counter.TakeList(), per_file, load, *executor, statistic, &callbacks);

  statistic.StartTimer();
  {
    // The executor is published before the stop is tested below. In the reverse order a stop could
    // fall between the two steps and reach no executor.
    std::lock_guard lock(running.mu);
    running.executor = executor;
  }
  // A stop between the count and here finds no executor yet; it must still end the downloads.
  if (running.stop.stop_requested()) executor->Stop();
  executor->Execute();
  if (deps_.file_log)
    deps_.file_log->Info(fmt::format("\n下载结束, 时间: {}, 数据总量: {}\n",
                                     FormatGoDuration(CutToMilliseconds(statistic.Elapsed())),
                                     ConvertFileSize(statistic.TotalSize())));
}

void MigrateCommand::RunDownload(std::vector<std::string> paths, DownloadOptions options) {
  auto resolved = Resolve(paths, std::move(options));
  if (!resolved) return;  // said on the console
  Resolved& r = *resolved;
  DownloadOptions& opt = r.options;
  Out("\n");
  Out(fmt::format("[0] 提示: 当前下载最大并发量为: {}, 下载缓存为: {}\n", opt.Parallel, r.config.CacheSize));

  std::mutex list_mu;
  std::vector<baidu::FileDirectory> list;
  int load = 0;
  for (const auto& path : r.paths) {
    baidu::FilesDirectoriesRecurseList(
        *r.pcs, path, nullptr,
        [&](int, const std::string&, const baidu::FileDirectoryPtr& fd, const baidu::ErrorPtr& err) {
          // A folder that cannot be listed is traced and passed over without a retry, so its
          // contents are missing from the run.
          if (err) {
            if (net::TraceEnabled()) net::TraceWarn("BDCOMMAND", err->Error());
            return true;
          }
          if (!fd) return true;
          std::lock_guard lock(list_mu);
          // Folders are queued like files but do not raise the load, which sets the parallel files
          // and the connections for each.
          if (!fd->Isdir && load < opt.Load) ++load;
          list.push_back(*fd);
          return true;
        });
  }

  int per_file = opt.Parallel;
  if (load >= 1) {
    per_file = AverageParallel(opt.Parallel, load);
    opt.Load = load;
  }
  TaskExecutor executor(true);
  DownloadStatistic statistic;
  statistic.SetTotalCount(static_cast<int64_t>(list.size()));
  SortBySize(list);
  QueueUnits(r, std::move(list), per_file, opt.Load, executor, statistic, nullptr);

  statistic.StartTimer();
  executor.Execute();
  Out(fmt::format("\n下载结束, 时间: {}, 数据总量: {}\n", FormatGoDuration(CutToMilliseconds(statistic.Elapsed())),
                  ConvertFileSize(statistic.TotalSize())));
  auto failed = executor.FailedDeque();
  if (!failed.empty()) {
    std::string table = "以下文件下载失败: \n";
    for (const auto& item : failed) {
      // The cast yields null for any other kind of unit, which is then listed by its id with an
      // empty path.
      auto* unit = dynamic_cast<DownloadTaskUnit*>(item.Unit.get());
      table += fmt::format("  {}  {}\n", item.Info->Id(), unit ? unit->PcsPath : std::string());
    }
    Out(table);
  }
}

// The registry lock is released before the run's own lock is taken; the two are not nested here,
// so a slow stop does not block other tasks.
bool MigrateCommand::StopDownloadTask(int64_t task_id, std::string reason) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(task_id);
    if (it == running_.end()) return false;
    running = it->second;
  }
  {
    std::lock_guard lock(running->mu);
    // Stored before the stop is requested, so a run that sees the stop also finds its reason.
    if (running->stop_reason.empty()) running->stop_reason = std::move(reason);
  }
  // Requested before the executor is looked up, mirroring DownloadCounted, which publishes first
  // and tests afterwards. Whichever side comes first, at least one of them calls Stop(), and both
  // may.
  running->stop.request_stop();
  std::lock_guard lock(running->mu);
  // Still null while the task resolves or counts; the stop token alone ends that phase.
  if (running->executor) running->executor->Stop();
  return true;
}

}  // namespace velmora::download
