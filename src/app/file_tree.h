// A read-only tree of files compiled into the program (the built page). Paths are relative to the
// tree's root, "/"-separated, without a leading "/": "www/dist/index.html".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The file at `path`, if there is one.
  std::optional<std::string_view> Find(std::string_view path) const;
  // True for "" (the root) and every folder that holds a file.
  bool IsDir(std::string_view path) const;
  size_t Size() const { return files_.size(); }
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The page bundle built from www/ (root folder "www", holding "dist").
const FileTree& EmbeddedWww();

}  // namespace velmora
