/*
 * Translates between PCSConfigData and its JSON text. RenderConfig builds an ordered object field
 * by field, while ReadConfig parses the text and lets ApplyJson copy the present keys over the
 * given data through a type-checking Reader. FixConfig is a separate step that the caller runs
 * before rendering. A new field has to be added to both the writing and the reading list, under
 * the same key, or it will not survive a save and reload.
 */
#include "baidu/config_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora::baidu {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Writes a whole age without a fraction: 24.0 becomes 24, while 24.5 stays a double. Below 1e15
// each whole double converts to int64_t exactly.
ordered_json AgeJson(double age) {
  if (std::isfinite(age) && age == std::floor(age) && std::fabs(age) < 1e15) return int64_t(age);
  return age;
}

// ordered_json keeps insertion order, so the order of these lines is the key order in the file.
ordered_json UserJson(const Baidu& u) {
  ordered_json j;
  j["uid"] = u.UID;
  j["name"] = u.Name;
  j["sex"] = u.Sex;
  j["age"] = AgeJson(u.Age);
  j["bduss"] = u.BDUSS;
  j["ptoken"] = u.PTOKEN;
  j["stoken"] = u.STOKEN;
  j["sboxtkn"] = u.SBOXTKN;
  j["cookies"] = u.COOKIES;
  j["workdir"] = u.Workdir;
  return j;
}

// Typed reads of present keys; absent or null keys leave the value alone.
struct Reader {
  // Only a reference: the parsed object must outlive the Reader.
  const json& obj;
  std::string error;

  // The pointer leads into `obj`; null stands for both an absent key and a JSON null, so callers
  // treat them alike.
  const json* Find(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* type) {
    // Keeps the first failure only. Reading goes on after it, and ApplyJson checks `error` once at
    // the end.
    if (error.empty()) error = fmt::format("json: cannot unmarshal into field \"{}\" of type {}", key, type);
  }
  template <typename T>
  void Int(const char* key, T& out) {
    const json* v = Find(key);
    if (!v) return;
    // The parser stores non-negative integers as unsigned, so this branch takes the usual values
    // and can hold the full uint64_t range of a uid. A value too large for T falls through to
    // Fail: 3000000000 does not fit an int with a maximum of 2147483647.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<T>::max())) {
        out = T(u);
        return;
      }
    } else if (v->is_number_integer()) {
      // Negative numbers arrive here. -1 is accepted for an int, but fails for a uint64_t, whose
      // minimum is 0. A number written with a fraction, such as 4.0, matches neither branch and
      // fails too.
      int64_t i = v->get<int64_t>();
      if (i >= int64_t(std::numeric_limits<T>::min()) &&
          (i < 0 || uint64_t(i) <= uint64_t(std::numeric_limits<T>::max()))) {
        out = T(i);
        return;
      }
    }
    Fail(key, "integer");
  }
  void Float(const char* key, double& out) {
    const json* v = Find(key);
    if (!v) return;
    // Accepts integers as well, which is needed because AgeJson writes whole ages that way.
    if (v->is_number()) {
      out = v->get<double>();
      return;
    }
    Fail(key, "float64");
  }
  void Text(const char* key, std::string& out) {
    const json* v = Find(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
      return;
    }
    Fail(key, "string");
  }
  void Bool(const char* key, bool& out) {
    const json* v = Find(key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
      return;
    }
    Fail(key, "bool");
  }
};

std::expected<void, std::string> ApplyJson(const json& j, PCSConfigData& d) {
  if (!j.is_object()) return std::unexpected("json: the configuration is not an object");
  Reader r{j, ""};
  r.Int("baidu_active_uid", d.BaiduActiveUID);
  if (auto it = j.find("baidu_user_list"); it != j.end()) {
    if (it->is_null()) {
      // Unlike the other keys, a null here is a value: it empties the list, matching what
      // RenderConfig writes for no users.
      d.BaiduUserList.clear();
    } else if (!it->is_array()) {
      r.Fail("baidu_user_list", "array");
    } else {
      // The list is built afresh and replaces the old one as a whole; records are not merged by
      // uid, so a key missing from an entry gets the default of Baidu.
      std::vector<Baidu> users;
      for (const auto& e : *it) {
        Baidu u;
        if (e.is_object()) {
          Reader ur{e, ""};
          ur.Int("uid", u.UID);
          ur.Text("name", u.Name);
          ur.Text("sex", u.Sex);
          ur.Float("age", u.Age);
          ur.Text("bduss", u.BDUSS);
          ur.Text("ptoken", u.PTOKEN);
          ur.Text("stoken", u.STOKEN);
          ur.Text("sboxtkn", u.SBOXTKN);
          ur.Text("cookies", u.COOKIES);
          ur.Text("workdir", u.Workdir);
          // Each entry has its own Reader, so its error must be carried over, unless an earlier
          // one is already recorded.
          if (!ur.error.empty() && r.error.empty()) r.error = ur.error;
        } else if (!e.is_null()) {
          r.Fail("baidu_user_list", "object");
        }
        // A null entry still adds a record with default values, so positions in the list match the
        // file.
        users.push_back(std::move(u));
      }
      d.BaiduUserList = std::move(users);
    }
  }
  r.Int("appid", d.AppID);
  r.Int("cache_size", d.CacheSize);
  r.Int("max_parallel", d.MaxParallel);
  r.Int("max_upload_parallel", d.MaxUploadParallel);
  r.Int("max_download_load", d.MaxDownloadLoad);
  r.Int("max_upload_load", d.MaxUploadLoad);
  r.Int("max_download_rate", d.MaxDownloadRate);
  r.Int("max_upload_rate", d.MaxUploadRate);
  r.Text("user_agent", d.UserAgent);
  r.Text("pcs_ua", d.PCSUA);
  r.Text("pcs_addr", d.PCSAddr);
  r.Text("pan_ua", d.PanUA);
  r.Text("savedir", d.SaveDir);
  r.Bool("enable_https", d.EnableHTTPS);
  r.Text("force_login_username", d.ForceLogin);
  r.Text("proxy", d.Proxy);
  r.Text("local_addrs", d.LocalAddrs);
  r.Bool("no_check", d.NoCheck);
  r.Bool("ignore_illegal", d.IgnoreIllegal);
  r.Text("u_policy", d.UPolicy);
  // By now the fields that could be read have already been written to `d`, even when an error is
  // returned.
  if (!r.error.empty()) return std::unexpected(r.error);
  return {};
}

}  // namespace

std::string RenderConfig(const PCSConfigData& d) {
  ordered_json j;
  j["baidu_active_uid"] = d.BaiduActiveUID;
  if (d.BaiduUserList.empty()) {
    // Null rather than an empty array; ApplyJson reads it back as an empty list.
    j["baidu_user_list"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& u : d.BaiduUserList) list.push_back(UserJson(u));
    j["baidu_user_list"] = std::move(list);
  }
  j["appid"] = d.AppID;
  j["cache_size"] = d.CacheSize;
  j["max_parallel"] = d.MaxParallel;
  j["max_upload_parallel"] = d.MaxUploadParallel;
  j["max_download_load"] = d.MaxDownloadLoad;
  j["max_upload_load"] = d.MaxUploadLoad;
  j["max_download_rate"] = d.MaxDownloadRate;
  j["max_upload_rate"] = d.MaxUploadRate;
  j["user_agent"] = d.UserAgent;
  j["pcs_ua"] = d.PCSUA;
  j["pcs_addr"] = d.PCSAddr;
  j["pan_ua"] = d.PanUA;
  j["savedir"] = d.SaveDir;
  j["enable_https"] = d.EnableHTTPS;
  j["force_login_username"] = d.ForceLogin;
  j["proxy"] = d.Proxy;
  j["local_addrs"] = d.LocalAddrs;
  j["no_check"] = d.NoCheck;
  j["ignore_illegal"] = d.IgnoreIllegal;
  j["u_policy"] = d.UPolicy;
  return GoJsonIndent(j, " ");
}

std::expected<void, std::string> ReadConfig(std::string_view text, PCSConfigData& data) {
  json parsed;
  // Only parsing needs the guard: ApplyJson checks each value's type before converting it, so a
  // wrong type comes back as an error string.
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return ApplyJson(parsed, data);
}

// Raises low values and sets no upper limit: a cache of 512 becomes 1024 and a MaxParallel of 0
// becomes 1, while 8 stays. The two rates are not touched. LoadLocked does not call this, so
// values read from a file may be out of range until a save.
void FixConfig(PCSConfigData& d) {
  if (d.CacheSize < 1024) d.CacheSize = 1024;
  for (int* v : {&d.MaxParallel, &d.MaxUploadParallel, &d.MaxDownloadLoad, &d.MaxUploadLoad})
    if (*v <= 0) *v = 1;
  static const char* kPolicies[] = {"fail", "newcopy", "overwrite", "skip", "rsync"};
  // The comparison is by content and case-sensitive, so "Skip" also becomes "fail".
  if (std::find(std::begin(kPolicies), std::end(kPolicies), d.UPolicy) == std::end(kPolicies)) d.UPolicy = "fail";
}

}  // namespace velmora::baidu
