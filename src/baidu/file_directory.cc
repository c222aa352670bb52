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

namespace {

// Reads a listing reply in one pass, without building the document first: a walk reads a hundred
// thousand entries, and building and searching the document cost most of its time. Each reader
// returns false where the text leaves the shape it knows; the general decoder then takes over.
class ListText {
 public:
  explicit ListText(std::string_view text) : s_(text) {}

  std::optional<FileDirectoryList> Reply() {
    FileDirectoryList list;
    bool ok = Members([&](std::string_view key) {
      if (key == "list") return Null() ? (list.clear(), true) : List(list);
      if (key == "error_code") {
        int64_t code = 0;
        return Null() || (Int(code) && code == 0);
      }
      if (key == "error_msg") {
        std::string msg;
        return Null() || Text(msg);
      }
      return Skip(0);
    });
    Space();
    if (!ok || at_ != s_.size()) return std::nullopt;
    return list;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool Next(char c) {
    Space();
    return at_ < s_.size() && s_[at_] == c;
  }
  bool Eat(char c) {
    if (!Next(c)) return false;
    ++at_;
    return true;
  }
  bool Word(std::string_view w) {
    Space();
    if (s_.substr(at_).substr(0, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool Null() { return Word("null"); }

  // Plain text is taken as it is; text with escapes or non-ASCII bytes goes through the JSON
  // library, so it is unescaped and checked exactly as the general decoder does.
  bool Text(std::string& out) {
    if (!Eat('"')) return false;
    size_t end = at_;
    bool plain = true;
    for (; end < s_.size() && s_[end] != '"'; ++end) {
      auto b = static_cast<unsigned char>(s_[end]);
      if (b == '\\') {
        plain = false;
        ++end;
      } else if (b < 0x20 || b >= 0x80) {
        plain = false;
      }
    }
    if (end >= s_.size()) return false;
    if (plain) {
      out.assign(s_.data() + at_, end - at_);
    } else {
      json v = json::parse(s_.substr(at_ - 1, end - at_ + 2), nullptr, false);
      if (!v.is_string()) return false;
      out = v.get<std::string>();
    }
    at_ = end + 1;
    return true;
  }

  // Integers of up to 18 digits; anything else is left to the general decoder.
  bool Int(int64_t& out) {
    Space();
    bool negative = at_ < s_.size() && s_[at_] == '-';
    size_t from = at_ + (negative ? 1 : 0), end = from;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    size_t digits = end - from;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[from] == '0')) return false;
    if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')) return false;
    int64_t v = 0;
    for (size_t i = from; i < end; ++i) v = v * 10 + (s_[i] - '0');
    out = negative ? -v : v;
    at_ = end;
    return true;
  }

  // Any JSON number, only checked.
  bool Number() {
    Space();
    size_t i = at_;
    auto digits = [&] {
      size_t from = i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      return i - from;
    };
    if (i < s_.size() && s_[i] == '-') ++i;
    size_t first = i;
    size_t n = digits();
    if (n == 0 || (n > 1 && s_[first] == '0')) return false;
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    at_ = i;
    return true;
  }

  template <typename F>
  bool Members(F&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    std::string key;
    do {
      if (!Text(key) || !Eat(':') || !member(std::string_view(key))) return false;
    } while (Eat(','));
    return Eat('}');
  }

  template <typename F>
  bool Elements(F&& element) {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!element()) return false;
    } while (Eat(','));
    return Eat(']');
  }

  // A value nobody reads, checked all the same.
  bool Skip(int depth) {
    if (depth > kMaxDepth) return false;
    if (Next('{')) return Members([&](std::string_view) { return Skip(depth + 1); });
    if (Next('[')) return Elements([&] { return Skip(depth + 1); });
    if (Next('"')) {
      std::string ignored;
      return Text(ignored);
    }
    return Word("true") || Word("false") || Null() || Number();
  }

  // A null keeps the field's zero value, as the general decoder does with the last of repeated keys.
  bool Field(int64_t& out) {
    out = 0;
    return Null() || Int(out);
  }
  bool Field(std::string& out) {
    out.clear();
    return Null() || Text(out);
  }
  bool Field(bool& out) {
    out = false;
    if (Word("true")) return out = true, true;
    if (Word("false") || Null()) return true;
    int64_t n = 0;
    if (!Int(n)) return false;
    out = n != 0;
    return true;
  }

  bool Entry(FileDirectory& fd) {
    return Members([&](std::string_view key) {
      if (key == "fs_id") return Field(fd.FsID);
      if (key == "app_id") return Field(fd.AppID);
      if (key == "path") return Field(fd.Path);
      if (key == "server_filename") return Field(fd.Filename);
      if (key == "ctime") return Field(fd.Ctime);
      if (key == "mtime") return Field(fd.Mtime);
      if (key == "md5") return Field(fd.MD5);
      if (key == "size") return Field(fd.Size);
      if (key == "isdir") return Field(fd.Isdir);
      if (key == "ifhassubdir") return Field(fd.Ifhassubdir);
      if (key == "block_list") {
        fd.BlockList.clear();
        return Null() || Elements([&] { return Text(fd.BlockList.emplace_back()); });
      }
      return Skip(1);
    });
  }

  bool List(FileDirectoryList& list) {
    list.clear();
    return Elements([&] {
      auto fd = std::make_shared<FileDirectory>();
      if (!Next('{') || !Entry(*fd)) return false;
      if (fd->BlockList.size() == 1) fd->MD5 = fd->BlockList.front();
      list.push_back(std::move(fd));
      return true;
    });
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<FileDirectoryList> DecodeServiceListText(std::string_view body) {
  return ListText(body).Reply();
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
