#include "download/instance_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "download/trace.h"
#include "download/worker.h"

namespace velmora::download {

std::expected<void, Error> InstanceState::Open() {
  if (opened_) return std::unexpected(Error::Other("already initInstanceState"));
  // Its presence marks the target unfinished, from before the first byte is written.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::Path(fmt::format("open {}: {}", path_, std::strerror(errno))));
  ::close(fd);
  opened_ = true;
  return {};
}

std::expected<std::optional<DownloadInstanceInfoExport>, Error> InstanceState::Load() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return std::unexpected(Error::Path(fmt::format("stat {}: {}", path_, std::strerror(errno))));
  if (st.st_size > 4294967295LL) return std::unexpected(Error::Other("savePath too large"));
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Path(fmt::format("open {}: {}", path_, std::strerror(errno))));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.empty()) return std::optional<DownloadInstanceInfoExport>{};
  auto decoded = DecodeInstanceInfo(data, format_);
  if (!decoded) {
    Trace("DEBUG: InstanceInfo unmarshal error: {}\n", decoded.error());
    return std::optional<DownloadInstanceInfoExport>{};
  }
  last_ = data;
  return std::optional<DownloadInstanceInfoExport>{std::move(*decoded)};
}

bool InstanceState::SyncTarget() {
  if (!target_ || target_->Fd() < 0) return true;
  if (auto synced = ops_.sync_data(target_->Fd()); !synced) {
    Trace("DEBUG: flush target error: {}\n", synced.error());
    return false;
  }
  return true;
}

void InstanceState::Save(const DownloadInstanceInfo& info) {
  DownloadInstanceInfoExport ex;
  ex.SetInstanceInfo(info);
  // The ranges are read before the flush: whatever they claim was written before it.
  std::string data = EncodeInstanceInfo(ex, format_);
  if (last_ && *last_ == data) return;
  if (!SyncTarget()) return;
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
    return;
  }
  FdWriterAt w(fd);
  auto wrote = w.WriteAt(data.data(), data.size(), 0);
  if (wrote) {
    if (auto synced = ops_.sync_data(fd); !synced) wrote = std::unexpected(synced.error());
  }
  ::close(fd);
  if (!wrote) {
    Trace("DEBUG: write instance state error: {}\n", wrote.error());
    ::unlink(tmp.c_str());
    return;
  }
  if (ops_.rename(tmp.c_str(), path_.c_str()) != 0) {
    Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
    ::unlink(tmp.c_str());
    return;
  }
  last_ = std::move(data);
}

void InstanceState::Remove() {
  // Without the file the target counts as complete, a claim on every byte of it; when that cannot
  // be made the last saved state stays, and it claims only what an earlier flush secured.
  if (!SyncTarget()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + ".tmp").c_str());
}

}  // namespace velmora::download
