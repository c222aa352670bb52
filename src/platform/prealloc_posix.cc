/*
 * Sizes a file ahead of writing and reserves its disk blocks where the file system can. FreeSpace
 * and UnallocatedBytes give the two numbers to compare beforehand: the room left and the room the
 * file still needs. A failure carries the name of the call that failed and the system's error
 * text; nothing is kept between calls.
 */
#include "platform/prealloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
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
  // fallocate cannot shrink a file, so a longer one is cut first.
  if (st.st_size > length && ftruncate(fd, length) != 0)
    return std::unexpected(PreAllocError{"Ftruncate", std::strerror(errno)});
  // fallocate rejects a zero length with EINVAL, and the file is already empty by now.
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

std::expected<int64_t, PreAllocError> FreeSpace(int fd) {
  struct statvfs vfs {};
  if (fstatvfs(fd, &vfs) != 0) return std::unexpected(PreAllocError{"Fstatvfs", std::strerror(errno)});
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

std::expected<int64_t, PreAllocError> UnallocatedBytes(int fd, int64_t length) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(PreAllocError{"Fstat", std::strerror(errno)});
  // st_blocks counts 512-byte units whatever the file system's block size.
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  // With length 10000 and 8 blocks, 4096 bytes are allocated and 5904 remain; a file holding more
  // than length gives 0.
  return std::max<int64_t>(0, length - allocated);
}

}  // namespace velmora::platform
