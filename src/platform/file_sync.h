// Flushing a file's data to stable storage, so that a record written afterwards never claims
// bytes a power loss could still take away.
#pragma once

#include <expected>
#include <string>

namespace velmora::platform {

// Waits until the data written to the open file `fd` (and the size it needs to read them back)
// are on the device. The system's error text on failure.
std::expected<void, std::string> SyncData(int fd);

}  // namespace velmora::platform
