#include "download/migrate.h"

#include <algorithm>
#include <cstdio>

#include "download/unit_support.h"

namespace velmora::download {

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
  std::shared_ptr<TaskExecutor> executor;
};

MigrateCommand::MigrateCommand(MigrateDeps deps)
    : deps_(deps), netdisk_(std::make_unique<NetdiskClient>(deps.requester)) {}

MigrateCommand::~MigrateCommand() = default;

void MigrateCommand::Out(std::string_view text) {
  if (print_) return print_(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Not built yet: the runs return at once.
void MigrateCommand::RunDownloadForHv(TaskStorage, std::vector<std::string>, DownloadOptions, MigrateCallbacks) {}

void MigrateCommand::RunDownload(std::vector<std::string>, DownloadOptions) {}

bool MigrateCommand::StopDownloadTask(int64_t task_id) {
  std::lock_guard lock(mu_);
  return running_.contains(task_id);
}

}  // namespace velmora::download
