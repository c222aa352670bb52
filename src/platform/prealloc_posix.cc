#include "platform/prealloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

std::string PreAllocError::Text() const {
  if (Err.empty()) return "<nil>";
  return ProcName + " error: " + Err + "\n";
}

std::expected<void, PreAllocError> InitPreAllocPrivileges() { return {}; }

std::expected<void, PreAllocError> PreAlloc(int fd, int64_t length) {
  if (length < 0) return std::unexpected(PreAllocError{"Ftruncate", std::strerror(EINVAL)});
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(PreAllocError{"Fstat", std::strerror(errno)});
  if (st.st_size > length && ftruncate(fd, length) != 0)
    return std::unexpected(PreAllocError{"Ftruncate", std::strerror(errno)});
  if (length == 0) return {};
  int rc;
  do {
    rc = fallocate(fd, 0, 0, length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    // No allocation here (some network and overlay file systems): a sparse file of the right size
    // still lets positional writes land anywhere.
    if (st.st_size < length && ftruncate(fd, length) != 0)
      return std::unexpected(PreAllocError{"Ftruncate", std::strerror(errno)});
    return {};
  }
  return std::unexpected(PreAllocError{"Fallocate", std::strerror(errno)});
}

}  // namespace velmora::platform
