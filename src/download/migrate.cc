#include "download/migrate.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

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
#include "util/time_text.h"

namespace velmora::download {

namespace {

constexpr int64_t kCachePageSize = 200;
constexpr size_t kListReserve = 500000;
constexpr int64_t kUnitBlockSize = 32768;

std::chrono::nanoseconds CutToMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

int AverageParallel(int parallel, int load) {
  if (load < 1) return 1;
  return std::max(1, (parallel + load) / 2);
}

std::string DownloadPrintFormat(int load) {
  if (load > 1) return "[%s] ↓ %s/%s %s/s in %s, left %s ...\n";
  return "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n";
}

struct MigrateCommand::Running {
  std::stop_source stop;
  std::mutex mu;
  std::shared_ptr<TaskExecutor> executor;  // guarded by mu; set once the downloads start
};

// The options with every unset value filled from the configuration.
struct MigrateCommand::Resolved {
  DownloadOptions options;
  baidu::PCSConfigData config;
  std::shared_ptr<baidu::BaiduPCS> pcs;
  baidu::Baidu user;
  std::vector<std::string> paths;  // every match of every pattern
};

MigrateCommand::MigrateCommand(MigrateDeps deps)
    : deps_(deps), netdisk_(std::make_unique<NetdiskClient>(deps.requester)) {}

MigrateCommand::~MigrateCommand() = default;

void MigrateCommand::Out(std::string_view text) {
  if (print_) return print_(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<MigrateCommand::Resolved> MigrateCommand::Resolve(const std::vector<std::string>& paths,
                                                                DownloadOptions options) {
  Resolved r;
  r.config = deps_.config.Snapshot();
  if (options.Parallel < 1) options.Parallel = r.config.MaxParallel;
  if (options.Load < 1) options.Load = r.config.MaxDownloadLoad;
  if (options.MaxRetry < 0) options.MaxRetry = 3;
  if (!options.NoCheck) options.NoCheck = r.config.NoCheck;
  options.IsExecutedPermission = false;
  r.options = std::move(options);
  r.pcs = deps_.config.ActiveUserBaiduPCS();
  r.user = deps_.config.ActiveUser();
  for (const auto& pattern : paths) {
    auto matched = baidu::MatchPathByShellPattern(*r.pcs, pattern);
    if (!matched) {
      Out(fmt::format("{}\n", matched.error()->Error()));
      return std::nullopt;
    }
    r.paths.insert(r.paths.end(), matched->begin(), matched->end());
  }
  return r;
}

std::string MigrateCommand::SavePathOf(const Resolved& r, const baidu::FileDirectory& fd) const {
  std::string path = r.options.FullPath ? fd.Path : (std::filesystem::path(fd.PreBase) / fd.Filename).string();
  if (!r.options.SaveTo.empty()) return baidu::LocalPathUnder(r.options.SaveTo, path).string();
  return deps_.config.GetSavePath(r.user, path).string();
}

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
  unit->DlinkPrefer = r.options.LinkPrefer;
  unit->ModifyMTime = r.options.ModifyMTime;
  unit->Mode = r.options.DownloadMode;
  unit->PcsPath = fd.Path;
  unit->SavePath = SavePathOf(r, fd);
  unit->FileInfo = fd;
  if (print_) unit->Print = print_;
  return unit;
}

void MigrateCommand::RunDownloadForHv(TaskStorage task, std::vector<std::string> paths, DownloadOptions options,
                                      MigrateCallbacks callbacks) {
  auto running = std::make_shared<Running>();
  {
    std::lock_guard lock(mu_);
    running_[task.id] = running;
  }
  struct Unregister {
    MigrateCommand* self;
    int64_t id;
    std::shared_ptr<Running> running;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      if (auto it = self->running_.find(id); it != self->running_.end() && it->second == running)
        self->running_.erase(it);
    }
  } unregister{this, task.id, running};
  std::stop_token stop = running->stop.get_token();

  auto resolved = Resolve(paths, std::move(options));
  if (!resolved) return;
  Resolved& r = *resolved;
  DownloadOptions& opt = r.options;

  Out("\n");
  if (deps_.file_log)
    deps_.file_log->Info(fmt::format("[0] 百度下载 提示: 当前下载最大并发量为: {}, 下载缓存为: {}\n", opt.Parallel,
                                     r.config.CacheSize));

  auto update = [&] {
    if (callbacks.updateTask) callbacks.updateTask(task);
  };
  task.message = "正在统计文件数量...";
  task.total_file_count = 0;
  task.download_suc_file_count = 0;
  task.upload_suc_file_count = 0;
  update();

  // Counting: the walk's handler runs on several listing threads at once.
  std::mutex count_mu;
  std::vector<baidu::FileDirectory> list;
  list.reserve(kListReserve);
  int64_t total = 0, uploaded = 0, mark = 1;
  int load = 0;
  auto last_mark = std::chrono::steady_clock::now();
  auto count = [&](const baidu::FileDirectory& fd) {
    std::lock_guard lock(count_mu);
    ++total;
    if (load < opt.Load) ++load;
    if (callbacks.checkDl && !callbacks.checkDl(fd)) {
      ++uploaded;
      return;
    }
    list.push_back(fd);
    if (total > mark) {
      mark = total > 100 ? total + 101 : total + total / 2 + 1;
      auto now = std::chrono::steady_clock::now();
      Out(fmt::format("check dl size:{} sp:{}\n", list.size(), FormatGoDuration(now - last_mark)));
      last_mark = now;
      task.upload_suc_file_count = uploaded;
      task.download_suc_file_count = uploaded;
      task.total_file_count = total;
      update();
    }
  };

  if (task.counted) {
    std::string token = "0";
    while (!stop.stop_requested()) {
      std::vector<baidu::FileDirectory> page;
      auto read = deps_.file_infos.ListFileInfo(task.id, token, kCachePageSize, [&](std::string_view info) {
        auto fd = baidu::ParseFileDirectoryJson(info);
        if (!fd) return false;
        page.push_back(std::move(*fd));
        return true;
      });
      // A page that cannot be read leaves no token to go on from: the cache ends there.
      if (!read) break;
      for (const auto& fd : page)
        if (!fd.Isdir) count(fd);
      if (!read->more) break;
      token = read->nptoken;
    }
  } else {
    for (const auto& path : r.paths) {
      if (stop.stop_requested()) break;
      baidu::FilesDirectoriesRecurseList(
          *r.pcs, path, nullptr,
          [&](int, const std::string&, const baidu::FileDirectoryPtr& fd, const baidu::ErrorPtr& err) {
            if (err) {
              if (net::TraceEnabled()) net::TraceWarn("BDCOMMAND", err->Error());
              return true;
            }
            if (fd && !fd->Isdir) count(*fd);
            return true;
          },
          stop);
    }
  }
  // A stopped count is incomplete: the task must not be marked counted from it.
  if (stop.stop_requested()) return;

  task.total_file_count = total;
  task.upload_suc_file_count = uploaded;
  task.download_suc_file_count = uploaded;
  task.counted = true;
  if (total > 0 && total == uploaded) {
    task.message = "任务完成";
    task.status = 2;
  } else {
    task.message = "文件统计完成，开始传输";
  }
  update();

  int per_file = opt.Parallel;
  if (load >= 1) {
    per_file = AverageParallel(opt.Parallel, load);
    opt.Load = load;
  }

  auto executor = std::make_shared<TaskExecutor>(true);
  DownloadStatistic statistic;
  statistic.SetTotalCount(total);
  std::stable_sort(list.begin(), list.end(),
                   [](const baidu::FileDirectory& a, const baidu::FileDirectory& b) { return a.Size < b.Size; });
  for (const auto& fd : list) {
    auto unit = MakeUnit(r, fd, per_file, opt.Load, *executor, statistic);
    if (callbacks.handleSuccess)
      unit->HandleSuccess = [&statistic, cb = callbacks.handleSuccess](const baidu::FileDirectory& f,
                                                                       const TaskUnitRunResult* last) {
        cb(f, statistic, last ? *last : TaskUnitRunResult{});
      };
    if (callbacks.handleFailed)
      unit->HandleFailed = [&statistic, cb = callbacks.handleFailed](const baidu::FileDirectory& f,
                                                                     const TaskUnitRunResult* last) {
        cb(f, statistic, last ? *last : TaskUnitRunResult{});
      };
    unit->HandleDownloadStatus = callbacks.onDownloadStatusEvent;
    executor->SetParallel(opt.Load);
    auto info = executor->Append(unit, opt.MaxRetry);
    Out(fmt::format("[{}] 加入下载队列: {}\n", info->Id(), fd.Path));
  }
  list.clear();
  list.shrink_to_fit();

  statistic.StartTimer();
  {
    std::lock_guard lock(running->mu);
    running->executor = executor;
  }
  // A stop between the count and here finds no executor yet; it must still end the downloads.
  if (stop.stop_requested()) executor->Stop();
  executor->Execute();
  if (deps_.file_log)
    deps_.file_log->Info(fmt::format("\n下载结束, 时间: {}, 数据总量: {}\n",
                                     FormatGoDuration(CutToMilliseconds(statistic.Elapsed())),
                                     ConvertFileSize(statistic.TotalSize())));
}

void MigrateCommand::RunDownload(std::vector<std::string> paths, DownloadOptions options) {
  auto resolved = Resolve(paths, std::move(options));
  if (!resolved) return;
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
          if (err) {
            if (net::TraceEnabled()) net::TraceWarn("BDCOMMAND", err->Error());
            return true;
          }
          if (!fd) return true;
          std::lock_guard lock(list_mu);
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
  std::stable_sort(list.begin(), list.end(),
                   [](const baidu::FileDirectory& a, const baidu::FileDirectory& b) { return a.Size < b.Size; });
  for (const auto& fd : list) {
    auto unit = MakeUnit(r, fd, per_file, opt.Load, executor, statistic);
    executor.SetParallel(opt.Load);
    auto info = executor.Append(unit, opt.MaxRetry);
    Out(fmt::format("[{}] 加入下载队列: {}\n", info->Id(), fd.Path));
  }
  list.clear();

  statistic.StartTimer();
  executor.Execute();
  Out(fmt::format("\n下载结束, 时间: {}, 数据总量: {}\n", FormatGoDuration(CutToMilliseconds(statistic.Elapsed())),
                  ConvertFileSize(statistic.TotalSize())));
  auto failed = executor.FailedDeque();
  if (!failed.empty()) {
    std::string table = "以下文件下载失败: \n";
    for (const auto& item : failed) {
      auto* unit = dynamic_cast<DownloadTaskUnit*>(item.Unit.get());
      table += fmt::format("  {}  {}\n", item.Info->Id(), unit ? unit->PcsPath : std::string());
    }
    Out(table);
  }
}

bool MigrateCommand::StopDownloadTask(int64_t task_id) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(task_id);
    if (it == running_.end()) return false;
    running = it->second;
  }
  running->stop.request_stop();
  std::lock_guard lock(running->mu);
  if (running->executor) running->executor->Stop();
  return true;
}

}  // namespace velmora::download
