// A file's staged copy between its download and its upload. A copy is uploadable only when its
// download completed: no instance-state file beside it and exactly the size the listing gave.
// Anything else (a pre-sized target never written, a download cut short, an older version) would
// put wrong bytes into the drive under the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::engine {

enum class CopyState {
  kComplete,
  kMissing,
  kDirectory,
  kDownloading,  // its instance-state file is beside it: a download wrote part of it
  kWrongSize,
};

// The state of the copy at `local` for a file of `size` bytes.
CopyState StateOfCopy(const std::filesystem::path& local, int64_t size);

// The reason a record shows for a copy that cannot be uploaded ("file not exist" and "path is a
// directory" as before; our own texts for the other two).
std::string CopyStateText(CopyState state);

// Removes the copy and its instance-state file; errors are ignored (nothing depends on them).
void RemoveCopy(const std::filesystem::path& local);

}  // namespace velmora::engine
