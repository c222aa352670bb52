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

void InstanceState::Save(const DownloadInstanceInfo& info) {
  DownloadInstanceInfoExport ex;
  ex.SetInstanceInfo(info);
  std::string data = EncodeInstanceInfo(ex, format_);
  if (last_ && *last_ == data) return;
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
    return;
  }
  FdWriterAt w(fd);
  auto wrote = w.WriteAt(data.data(), data.size(), 0);
  ::close(fd);
  if (!wrote) {
    Trace("DEBUG: write instance state error: {}\n", wrote.error());
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
    ::unlink(tmp.c_str());
    return;
  }
  last_ = std::move(data);
}

void InstanceState::Remove() {
  ::unlink(path_.c_str());
  ::unlink((path_ + ".tmp").c_str());
}

}  // namespace velmora::download
