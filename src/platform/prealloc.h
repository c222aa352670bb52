// Reserving a file's space before a download writes into it, so the blocks that arrive out of order
// land in allocated space and a full disk shows up at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::platform {

// The failing step and the system's error.
struct PreAllocError {
  std::string ProcName;
  std::string Err;
  // "%s error: %s\n", or "<nil>" without an error.
  std::string Text() const;
};

// Call once at process start. Windows enables the privilege that lets a file's valid length be set;
// elsewhere nothing is needed. A failure is only worth a trace.
std::expected<void, PreAllocError> InitPreAllocPrivileges();

// Makes the open file `fd` exactly `length` bytes long with its space allocated, keeping what it
// already holds below `length`. On file systems that cannot allocate, the size alone is set.
std::expected<void, PreAllocError> PreAlloc(int fd, int64_t length);

// Bytes this user may still take in the file system that holds the open file `fd` (the file's
// folder).
std::expected<int64_t, PreAllocError> FreeSpace(int fd);

// Bytes of the first `length` of the open file `fd` without space allocated yet: what writing
// the whole `length` (or PreAlloc to it) still takes from the file system.
std::expected<int64_t, PreAllocError> UnallocatedBytes(int fd, int64_t length);

}  // namespace velmora::platform
