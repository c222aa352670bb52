// Where a Baidu file lives on the local disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::baidu {

// A Baidu path (a name from the service or a share) as a local path under `root`, cleaned as an
// absolute one: "/" and "\" separate, ".." stops at the Baidu root, NUL bytes become "_", so the
// result never leads outside `root`.
std::filesystem::path LocalPathUnder(const std::filesystem::path& root, std::string_view baidu_path);

// An absolute Baidu path that names one item below the root: no empty, "." or ".." element, no
// NUL byte. Anything else (the root itself, "/a/../..") would widen whatever is done with it.
bool IsItemPath(std::string_view baidu_path);

}  // namespace velmora::baidu
