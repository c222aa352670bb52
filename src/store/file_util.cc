/*
 * Answers path questions with stat(), where a lookup that fails for whatever reason counts as
 * false, and hands digests to Md5Hex.
 */
#include "store/file_util.h"

#include <sys/stat.h>

#include "util/md5.h"

namespace velmora {

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MD5(std::string_view text) { return Md5Hex(text); }

}  // namespace velmora
