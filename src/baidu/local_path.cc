/*
 * Splits Baidu paths into elements, either to rebuild them below a local root, resolving or
 * replacing what does not fit, or to refuse a path whose elements do not name one item; neither
 * use touches the disk.
 */
#include "baidu/local_path.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::baidu {

namespace fs = std::filesystem;

fs::path LocalPathUnder(const fs::path& root, std::string_view baidu_path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= baidu_path.size()) {
    size_t slash = baidu_path.find_first_of("/\\", pos);
    std::string part(baidu_path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    std::replace(part.begin(), part.end(), '\0', '_');
    if (part == "..") {
      // "/a/../../b" gives "b": the first ".." removes "a" and the second finds nothing to remove.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  fs::path out = root;
  for (const auto& p : parts) out /= p;
  return out.lexically_normal();
}

bool IsItemPath(std::string_view baidu_path) {
  if (baidu_path.size() < 2 || baidu_path.front() != '/' || baidu_path.find('\0') != std::string_view::npos) return false;
  // The bound includes the end of the text, so a trailing slash yields an empty last element and
  // "/a/" is refused.
  for (size_t pos = 1; pos <= baidu_path.size();) {
    size_t slash = baidu_path.find('/', pos);
    std::string_view part = baidu_path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

}  // namespace velmora::baidu
