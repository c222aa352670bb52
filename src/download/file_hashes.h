// What a download learnt about the bytes it wrote, taken while it wrote them: the whole-file MD5,
// the drive's gcid, and how the MD5 compared with Baidu's. The upload uses them instead of reading
// the file again; the ledger keeps them for it until then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::download {

enum class Md5Check {
  kMatched,      // equal to Baidu's MD5
  kUncheckable,  // Baidu has no usable MD5 for the file (its block list has other than one entry)
  kBaiduWrong,   // two downloads gave the same bytes and both differ from Baidu's MD5
  kNotChecked,   // the plain download command with no_check; never for a migration
};

struct FileHashes {
  int64_t size = 0;
  std::string md5;   // 32 lower-case hexadecimal digits
  std::string gcid;  // 40 upper-case hexadecimal digits, as the drive reports it
  Md5Check check = Md5Check::kNotChecked;
};

// The hashes of downloaded files by local path, for the uploads of this program run. An entry
// holds only while the file is the one that was hashed (same inode, size and change time), so a
// file written since is hashed again by whoever needs it. Thread-safe.
class HashLedger {
 public:
  // Remembers `hashes` for the file now at `path`; nothing when it cannot be looked at.
  void Put(const std::string& path, const FileHashes& hashes);
  // The hashes of the file at `path` when it is still the one hashed.
  std::optional<FileHashes> Find(const std::string& path) const;
  void Forget(const std::string& path);

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t ctime_ns = 0;
    FileHashes hashes;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace velmora::download
