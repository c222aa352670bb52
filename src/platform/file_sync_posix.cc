/*
 * Repeats fdatasync while signals interrupt it, so EINTR never reaches the caller; other errors
 * come back as text.
 */
#include "platform/file_sync.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

std::expected<void, std::string> SyncData(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::string("fdatasync: ") + std::strerror(errno));
  return {};
}

}  // namespace velmora::platform
