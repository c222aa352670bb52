// Where a Baidu file lives on the local disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::baidu {

// A Baidu path (a name from the service or a share) as a local path under `root`, cleaned as an
// absolute one: "/" and "\" separate, ".." stops at the Baidu root, NUL bytes become "_", so the
// result never leads outside `root`.
std::filesystem::path LocalPathUnder(const std::filesystem::path& root, std::string_view baidu_path);

}  // namespace velmora::baidu
