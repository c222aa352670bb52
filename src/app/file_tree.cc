/*
 * Keeps the embedded files in an ordered map by path, so folders exist only as shared key
 * prefixes.
 */
#include "app/file_tree.h"

namespace velmora {

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

std::optional<std::string_view> FileTree::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FileTree::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix.push_back('/');
  // The added slash keeps "www2/a" from making "www" a folder.
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

}  // namespace velmora
