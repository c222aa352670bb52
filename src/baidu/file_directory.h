// FileDirectory: one Baidu Netdisk file or folder as the listing and metadata requests return it,
// and its serialised form, whose keys are the field names ("FsID", "Path", ..., "block_list"),
// which the page and the local store rely on. Records are plain values shared through
// FileDirectoryPtr; a record is written by one thread at a time (see listing.h for the walk).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::baidu {

struct FileDirectory;
using FileDirectoryPtr = std::shared_ptr<FileDirectory>;
using FileDirectoryList = std::vector<FileDirectoryPtr>;

struct FileDirectory {
  int64_t FsID = 0;
  int64_t AppID = 0;
  std::string Path;      // absolute, "/"-separated
  std::string Filename;  // base name
  int64_t Ctime = 0;     // Unix seconds
  int64_t Mtime = 0;
  std::string MD5;  // the single block's MD5 when BlockList has exactly one entry
  std::vector<std::string> BlockList;
  int64_t Size = 0;  // 0 for folders
  bool Isdir = false;
  bool Ifhassubdir = false;
  std::string PreBase;  // set by the recursive walk: the relative local folder holding the entry
  // Parent is never set and is always serialised as null.
  FileDirectoryList Children;  // filled by the recursive walk
  bool ChildrenFilled = false;  // Children is serialised as null until a walk fills it

  // The two-column text table shown in diagnostic output.
  std::string String() const;
};

// One entry of a service reply (keys "fs_id", "server_filename", ...), with the single-block MD5
// rule applied. The error names the key that does not decode.
std::expected<FileDirectory, std::string> DecodeServiceEntry(const nlohmann::json& entry);
// The "list" array of a reply; absent or null is an empty list.
std::expected<FileDirectoryList, std::string> DecodeServiceList(const nlohmann::json& reply);
// The whole reply text read straight into records, for the plain shape of a successful listing:
// a zero or absent "error_code" and well-formed entries. Nothing for anything else (an error
// reply, a value of a wrong type, a number it does not read exactly, bad JSON): the caller then
// decodes the reply the general way, which gives the same records or the error.
std::optional<FileDirectoryList> DecodeServiceListText(std::string_view body);

// The serialised form, keys in field order; Children recursively.
nlohmann::ordered_json ToJson(const FileDirectory& fd);
nlohmann::ordered_json ToJson(const FileDirectoryList& list);
// Its text (Go escaping).
std::string FileDirectoryJson(const FileDirectory& fd);
// Reads the serialised form back (what the local store keeps). Missing keys keep their defaults.
std::expected<FileDirectory, std::string> ParseFileDirectoryJson(std::string_view text);

}  // namespace velmora::baidu
