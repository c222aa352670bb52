#include "baidu/file_directory.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/size_text.h"

namespace velmora::baidu {
namespace {

using nlohmann::json;

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

std::string Mismatch(const json& v, const char* key, const char* type) {
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(v), key, type);
}

// Absent and null keep the default, as a decoder into a zero value does.
std::expected<void, std::string> ReadInt64(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    *out = it->is_number_unsigned() ? int64_t(it->get<uint64_t>()) : it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == double(int64_t(d))) {
      *out = int64_t(d);
      return {};
    }
  }
  return std::unexpected(Mismatch(*it, key, "int64"));
}

std::expected<void, std::string> ReadText(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(Mismatch(*it, key, "string"));
  *out = it->get<std::string>();
  return {};
}

// The service writes flags as 0 or 1; the serialised form as booleans.
std::expected<void, std::string> ReadFlag(const json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_boolean()) {
    *out = it->get<bool>();
    return {};
  }
  if (it->is_number()) {
    *out = it->get<double>() != 0;
    return {};
  }
  return std::unexpected(Mismatch(*it, key, "bool"));
}

std::expected<void, std::string> ReadTextList(const json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(Mismatch(*it, key, "[]string"));
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(Mismatch(v, key, "string"));
    out->push_back(v.get<std::string>());
  }
  return {};
}

#define VELMORA_TRY(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

// "2023-10-11 11:35:57" in China Standard Time.
std::string CstTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds + 8 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Terminal columns of a UTF-8 text: East Asian wide characters take two.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    width += n >= 3 ? 2 : 1;
    i += n;
  }
  return width;
}

}  // namespace

std::expected<FileDirectory, std::string> DecodeServiceEntry(const json& entry) {
  if (!entry.is_object()) return std::unexpected(fmt::format("json: cannot unmarshal {} into Go value of type FileDirectory", TypeName(entry)));
  FileDirectory fd;
  VELMORA_TRY(ReadInt64(entry, "fs_id", &fd.FsID));
  VELMORA_TRY(ReadInt64(entry, "app_id", &fd.AppID));
  VELMORA_TRY(ReadText(entry, "path", &fd.Path));
  VELMORA_TRY(ReadText(entry, "server_filename", &fd.Filename));
  VELMORA_TRY(ReadInt64(entry, "ctime", &fd.Ctime));
  VELMORA_TRY(ReadInt64(entry, "mtime", &fd.Mtime));
  VELMORA_TRY(ReadText(entry, "md5", &fd.MD5));
  VELMORA_TRY(ReadTextList(entry, "block_list", &fd.BlockList));
  VELMORA_TRY(ReadInt64(entry, "size", &fd.Size));
  VELMORA_TRY(ReadFlag(entry, "isdir", &fd.Isdir));
  VELMORA_TRY(ReadFlag(entry, "ifhassubdir", &fd.Ifhassubdir));
  if (fd.BlockList.size() == 1) fd.MD5 = fd.BlockList.front();
  return fd;
}

std::expected<FileDirectoryList, std::string> DecodeServiceList(const json& reply) {
  FileDirectoryList out;
  auto it = reply.find("list");
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(Mismatch(*it, "list", "FileDirectoryList"));
  out.reserve(it->size());
  for (const auto& entry : *it) {
    auto fd = DecodeServiceEntry(entry);
    if (!fd) return std::unexpected(fd.error());
    out.push_back(std::make_shared<FileDirectory>(std::move(*fd)));
  }
  return out;
}

nlohmann::ordered_json ToJson(const FileDirectory& fd) {
  nlohmann::ordered_json j;
  j["FsID"] = fd.FsID;
  j["AppID"] = fd.AppID;
  j["Path"] = fd.Path;
  j["Filename"] = fd.Filename;
  j["Ctime"] = fd.Ctime;
  j["Mtime"] = fd.Mtime;
  j["MD5"] = fd.MD5;
  j["block_list"] = fd.BlockList.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fd.BlockList);
  j["Size"] = fd.Size;
  j["Isdir"] = fd.Isdir;
  j["Ifhassubdir"] = fd.Ifhassubdir;
  j["PreBase"] = fd.PreBase;
  j["Parent"] = nullptr;
  j["Children"] = fd.ChildrenFilled ? ToJson(fd.Children) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json ToJson(const FileDirectoryList& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& fd : list) arr.push_back(fd ? ToJson(*fd) : nlohmann::ordered_json(nullptr));
  return arr;
}

std::string FileDirectoryJson(const FileDirectory& fd) { return GoJson(ToJson(fd)); }

namespace {

std::expected<FileDirectory, std::string> FromSerialised(const json& j) {
  if (!j.is_object()) return std::unexpected(fmt::format("json: cannot unmarshal {} into Go value of type FileDirectory", TypeName(j)));
  FileDirectory fd;
  VELMORA_TRY(ReadInt64(j, "FsID", &fd.FsID));
  VELMORA_TRY(ReadInt64(j, "AppID", &fd.AppID));
  VELMORA_TRY(ReadText(j, "Path", &fd.Path));
  VELMORA_TRY(ReadText(j, "Filename", &fd.Filename));
  VELMORA_TRY(ReadInt64(j, "Ctime", &fd.Ctime));
  VELMORA_TRY(ReadInt64(j, "Mtime", &fd.Mtime));
  VELMORA_TRY(ReadText(j, "MD5", &fd.MD5));
  VELMORA_TRY(ReadTextList(j, "block_list", &fd.BlockList));
  VELMORA_TRY(ReadInt64(j, "Size", &fd.Size));
  VELMORA_TRY(ReadFlag(j, "Isdir", &fd.Isdir));
  VELMORA_TRY(ReadFlag(j, "Ifhassubdir", &fd.Ifhassubdir));
  VELMORA_TRY(ReadText(j, "PreBase", &fd.PreBase));
  if (auto it = j.find("Children"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(Mismatch(*it, "Children", "FileDirectoryList"));
    fd.ChildrenFilled = true;
    for (const auto& child : *it) {
      auto c = FromSerialised(child);
      if (!c) return std::unexpected(c.error());
      fd.Children.push_back(std::make_shared<FileDirectory>(std::move(*c)));
    }
  }
  return fd;
}

}  // namespace

std::expected<FileDirectory, std::string> ParseFileDirectoryJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid JSON");
  return FromSerialised(j);
}

std::string FileDirectory::String() const {
  std::vector<std::pair<std::string, std::string>> rows;
  if (Isdir) {
    rows = {{"类型", "目录"}, {"目录路径", Path}, {"目录名称", Filename}};
  } else {
    rows = {{"类型", "文件"},
            {"文件路径", Path},
            {"文件名称", Filename},
            {"文件大小", fmt::format("{}, {}", Size, ConvertFileSize(Size))},
            {BlockList.size() < 2 ? "md5 (截图请打码)" : "md5 (可能不正确)", MD5}};
  }
  rows.insert(rows.end(), {{"app_id", std::to_string(AppID)},
                           {"fs_id", std::to_string(FsID)},
                           {"创建日期", CstTime(Ctime)},
                           {"修改日期", CstTime(Mtime)}});
  if (Isdir && Ifhassubdir) rows.emplace_back("是否含有子目录", "true");
  size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, DisplayWidth(label));
  std::string out;
  for (const auto& [label, value] : rows)
    out += fmt::format("  {}{}  {}\n", label, std::string(width - DisplayWidth(label), ' '), value);
  return out;
}

}  // namespace velmora::baidu
