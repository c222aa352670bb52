#include "baidu/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baidu/local_path.h"
#include "net/trace.h"
#include "platform/paths.h"
#include "util/json_text.h"
#include "util/ascii.h"

namespace velmora::baidu {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ConfigError FileError(int err, const std::string& what) {
  if (err == EACCES || err == EPERM || err == EROFS) return MakeConfigError(ConfigErrc::kConfigFileNoPermission);
  if (err == ENOENT || err == ENOTDIR) return MakeConfigError(ConfigErrc::kConfigFileNotExist);
  return ConfigError{ConfigErrc::kOther, fmt::format("{}: {}", what, std::strerror(err))};
}

// Creates the missing folders of `dir`, each owner-only.
int MakeDirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path() || built.empty()) continue;
    if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

ordered_json AgeJson(double age) {
  if (std::isfinite(age) && age == std::floor(age) && std::fabs(age) < 1e15) return int64_t(age);
  return age;
}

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
  const json& obj;
  std::string error;

  const json* Find(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* type) {
    if (error.empty()) error = fmt::format("json: cannot unmarshal into field \"{}\" of type {}", key, type);
  }
  template <typename T>
  void Int(const char* key, T& out) {
    const json* v = Find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<T>::max())) {
        out = T(u);
        return;
      }
    } else if (v->is_number_integer()) {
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
      d.BaiduUserList.clear();
    } else if (!it->is_array()) {
      r.Fail("baidu_user_list", "array");
    } else {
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
          if (!ur.error.empty() && r.error.empty()) r.error = ur.error;
        } else if (!e.is_null()) {
          r.Fail("baidu_user_list", "object");
        }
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
  if (!r.error.empty()) return std::unexpected(r.error);
  return {};
}

void Fix(PCSConfigData& d) {
  if (d.CacheSize < 1024) d.CacheSize = 1024;
  for (int* v : {&d.MaxParallel, &d.MaxUploadParallel, &d.MaxDownloadLoad, &d.MaxUploadLoad})
    if (*v <= 0) *v = 1;
  static const char* kPolicies[] = {"fail", "newcopy", "overwrite", "skip", "rsync"};
  if (std::find(std::begin(kPolicies), std::end(kPolicies), d.UPolicy) == std::end(kPolicies)) d.UPolicy = "fail";
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    out.push_back(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The user's folder name: "<uid>_<name>" without the characters Windows rejects in names.
std::string UserFolderName(const Baidu& user) {
  std::string name;
  for (char c : user.Name)
    if (c != '\0' && std::strchr("\\/:*?\"<>|", c) == nullptr) name.push_back(c);
  return std::to_string(user.UID) + "_" + name;
}

}  // namespace

ConfigError MakeConfigError(ConfigErrc code) {
  switch (code) {
    case ConfigErrc::kNoSuchBaiduUser:
      return {code, "no such baidu user"};
    case ConfigErrc::kBaiduUserNotFound:
      return {code, "baidu user not found"};
    case ConfigErrc::kConfigFileNotExist:
      return {code, "config file not exist"};
    case ConfigErrc::kConfigFileNoPermission:
      return {code, "config file permission denied"};
    case ConfigErrc::kConfigContentsParseError:
      return {code, "config contents parse error"};
    case ConfigErrc::kOther:
      break;
  }
  return {ConfigErrc::kOther, "config error"};
}

fs::path GetConfigDir() {
  fs::path exe_dir = platform::ExecutableDir();
  if (const char* dir = std::getenv("VELMORA_CONFIG_DIR")) {
    fs::path p(dir);
    if (p.is_absolute()) return p;
    return (exe_dir / p).lexically_normal();
  }
  std::error_code ec;
  if (!exe_dir.empty() && fs::exists(exe_dir / kConfigFileName, ec)) return exe_dir;
  if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "Velmora";
  // No APPDATA outside Windows: the per-user configuration folder, where the store lives too.
  if (auto user = platform::UserConfigDir(); !user.empty()) return user / "Velmora";
  net::TraceWarn("BDCONFIG", "Environment APPDATA not set");
  return exe_dir;
}

std::string DefaultSaveDir() {
  fs::path home = platform::HomeDir();
  if (home.empty()) home = fs::temp_directory_path();
  return (home / "Downloads" / "Velmora").string();
}

std::string RenderConfig(const PCSConfigData& d) {
  ordered_json j;
  j["baidu_active_uid"] = d.BaiduActiveUID;
  if (d.BaiduUserList.empty()) {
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

PCSConfig::PCSConfig(fs::path config_file_path, net::Requester& requester, const Settings& settings, ForumClient& forum)
    : config_file_path_(std::move(config_file_path)), requester_(requester), settings_(settings), forum_(forum) {}

PCSConfig::~PCSConfig() { (void)Close(); }

void PCSConfig::ApplyDefaultsLocked() {
  data_.AppID = 266719;
  data_.CacheSize = 65536;
  data_.MaxParallel = 1;
  data_.MaxUploadParallel = 4;
  data_.MaxDownloadLoad = 1;
  data_.MaxUploadLoad = 4;
  data_.UserAgent = requester_.UserAgent();
  data_.PCSUA = "";
  data_.PCSAddr = HostOfUrl(settings_.baidu_pcs_url);
  data_.PanUA = kDefaultPanUA;
  data_.SaveDir = DefaultSaveDir();
  data_.EnableHTTPS = settings_.baidu_pcs_url.starts_with("https:");
  data_.NoCheck = true;
  data_.UPolicy = "fail";
}

std::expected<void, ConfigError> PCSConfig::LazyOpenLocked() {
  std::lock_guard lock(file_mu_);
  if (config_fd_ >= 0) return {};
  if (int err = MakeDirs(config_file_path_.parent_path()); err != 0)
    return std::unexpected(FileError(err, "create " + config_file_path_.parent_path().string()));
  int fd = open(config_file_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError(errno, "open " + config_file_path_.string()));
  // Cookies live in this file: whoever created it, only the owner reads it.
  (void)fchmod(fd, 0600);
  config_fd_ = fd;
  return {};
}

std::expected<void, ConfigError> PCSConfig::LoadLocked() {
  if (auto opened = LazyOpenLocked(); !opened) return opened;
  std::string text;
  {
    std::lock_guard lock(file_mu_);
    struct stat st {};
    if (fstat(config_fd_, &st) != 0) return std::unexpected(FileError(errno, "stat " + config_file_path_.string()));
    if (st.st_size > 0) {
      text.resize(size_t(st.st_size));
      size_t got = 0;
      while (got < text.size()) {
        ssize_t n = pread(config_fd_, text.data() + got, text.size() - got, off_t(got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(FileError(errno, "read " + config_file_path_.string()));
        }
        if (n == 0) break;
        got += size_t(n);
      }
      text.resize(got);
    }
  }
  if (text.empty()) return SaveLocked();
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception&) {
    return std::unexpected(MakeConfigError(ConfigErrc::kConfigContentsParseError));
  }
  PCSConfigData copy = data_;
  if (!ApplyJson(parsed, copy)) return std::unexpected(MakeConfigError(ConfigErrc::kConfigContentsParseError));
  data_ = std::move(copy);
  return {};
}

std::expected<void, ConfigError> PCSConfig::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

std::expected<void, ConfigError> PCSConfig::SaveLocked() {
  Fix(data_);
  std::string text = RenderConfig(data_);
  if (auto opened = LazyOpenLocked(); !opened) return opened;
  std::lock_guard lock(file_mu_);
  // The new text goes to a temporary file beside the old one and replaces it by rename, so a
  // crash leaves either the old or the new configuration.
  fs::path tmp = config_file_path_;
  tmp += fmt::format(".tmp-{}", getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError(errno, "create " + tmp.string()));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return std::unexpected(FileError(err, "write " + tmp.string()));
    }
    written += size_t(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(FileError(err, "sync " + tmp.string()));
  }
  if (rename(tmp.c_str(), config_file_path_.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(FileError(err, "rename " + tmp.string()));
  }
  if (int dir = open(config_file_path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  // The handle follows the file now in place.
  int fresh = open(config_file_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fresh < 0) return std::unexpected(FileError(errno, "open " + config_file_path_.string()));
  close(config_fd_);
  config_fd_ = fresh;
  return {};
}

std::expected<void, ConfigError> PCSConfig::Close() {
  std::lock_guard lock(file_mu_);
  if (config_fd_ < 0) return {};
  int rc = close(config_fd_);
  config_fd_ = -1;
  if (rc != 0) return std::unexpected(FileError(errno, "close " + config_file_path_.string()));
  return {};
}

std::expected<void, ConfigError> PCSConfig::Init() {
  std::lock_guard lock(mu_);
  if (config_file_path_.empty()) return std::unexpected(MakeConfigError(ConfigErrc::kConfigFileNotExist));
  ApplyDefaultsLocked();
  if (auto loaded = LoadLocked(); !loaded) return loaded;
  if (!active_user_ || active_user_->UID != data_.BaiduActiveUID) {
    BaiduBase key;
    key.UID = data_.BaiduActiveUID;
    auto user = ManipUserLocked(Op::kGet, &key);
    if (!user) return std::unexpected(user.error());
    active_user_ = *user;
    pcs_ = BaiduPCSOf(*user);
    requester_.SetUserAgent(data_.UserAgent);
    requester_.SetProxyAddr(data_.Proxy);
    requester_.SetLocalTCPAddrList(SplitComma(data_.LocalAddrs));
  }
  return {};
}

void PCSConfig::ActivateLocked(const Baidu& user) {
  data_.BaiduActiveUID = user.UID;
  active_user_ = user;
  pcs_ = BaiduPCSOf(user);
}

std::expected<Baidu, ConfigError> PCSConfig::ManipUserLocked(Op op, const BaiduBase* key) {
  if (key == nullptr || (key->UID == 0 && key->Name.empty())) {
    if (op == Op::kGet) {
      return Baidu{};
    }
    return std::unexpected(MakeConfigError(ConfigErrc::kBaiduUserNotFound));
  }
  auto& list = data_.BaiduUserList;
  if (list.empty()) return std::unexpected(MakeConfigError(ConfigErrc::kNoSuchBaiduUser));
  size_t i = 0;
  for (; i < list.size(); ++i) {
    const Baidu& u = list[i];
    bool match = (key->UID != 0 && !key->Name.empty()) ? (u.UID == key->UID && IEquals(u.Name, key->Name))
                 : !key->Name.empty()                  ? IEquals(u.Name, key->Name)
                                                       : u.UID == key->UID;
    if (match) break;
  }
  if (i == list.size()) return std::unexpected(MakeConfigError(ConfigErrc::kBaiduUserNotFound));
  Baidu found = list[i];
  switch (op) {
    case Op::kDelete: {
      bool was_active = found.UID == data_.BaiduActiveUID;
      list.erase(list.begin() + long(i));
      if (was_active) {
        if (!list.empty()) {
          ActivateLocked(list.front());
        } else {
          data_.BaiduActiveUID = 0;
        }
      }
      break;
    }
    case Op::kSwitch:
      ActivateLocked(found);
      break;
    case Op::kGet:
    case Op::kCheck:
      break;
  }
  return found;
}

std::expected<Baidu, ConfigError> PCSConfig::GetBaiduUser(const BaiduBase* key) {
  std::lock_guard lock(mu_);
  return ManipUserLocked(Op::kGet, key);
}

std::expected<Baidu, ConfigError> PCSConfig::SwitchUser(const BaiduBase* key) {
  std::lock_guard lock(mu_);
  return ManipUserLocked(Op::kSwitch, key);
}

std::expected<Baidu, ConfigError> PCSConfig::DeleteUser(const BaiduBase* key) {
  std::lock_guard lock(mu_);
  return ManipUserLocked(Op::kDelete, key);
}

bool PCSConfig::CheckBaiduUserExist(const BaiduBase* key) {
  std::lock_guard lock(mu_);
  return ManipUserLocked(Op::kCheck, key).has_value();
}

std::expected<Baidu, ConfigError> PCSConfig::NewUserInfoByBDUSS(const std::string& bduss) {
  auto t = forum_.NewUserInfoByBDUSS(bduss);
  if (!t) return std::unexpected(ConfigError{ConfigErrc::kOther, t.error()});
  Baidu b;
  b.UID = t->Baidu.UID;
  b.Name = t->Baidu.Name;
  b.Sex = t->Baidu.Sex;
  b.Age = t->Baidu.Age;
  b.BDUSS = bduss;
  b.Workdir = "/";
  return b;
}

std::expected<Baidu, ConfigError> PCSConfig::SetupUserByBDUSS(std::string bduss, const std::string& ptoken,
                                                              const std::string& stoken, const std::string& cookies) {
  if (bduss.empty() && !cookies.empty()) {
    // The BDUSS entry of the cookie text, also when it is the last one (no ";" after it).
    static const RE2 kBduss(R"re((?:^|[;\s])BDUSS=([^;]+))re");
    std::string found;
    if (RE2::PartialMatch(cookies, kBduss, &found)) bduss = found;
  }
  if (bduss.empty()) return std::unexpected(ConfigError{ConfigErrc::kOther, "BDUSS is empty"});
  std::string force_login;
  {
    std::lock_guard lock(mu_);
    force_login = data_.ForceLogin;
  }
  Baidu user;
  if (!force_login.empty()) {
    user.UID = 24;
    user.Name = force_login;
    user.Sex = "default";
    user.Age = 24;
    user.BDUSS = bduss;
    user.Workdir = "/";
  } else {
    // The network lookup runs without the lock; readers are not held up by it.
    auto looked_up = NewUserInfoByBDUSS(bduss);
    if (!looked_up) return std::unexpected(looked_up.error());
    user = std::move(*looked_up);
  }
  std::lock_guard lock(mu_);
  BaiduBase key;
  key.UID = user.UID;
  (void)ManipUserLocked(Op::kDelete, &key);
  user.PTOKEN = ptoken;
  user.STOKEN = stoken;
  user.COOKIES = cookies;
  data_.BaiduUserList.push_back(user);
  ActivateLocked(user);
  return user;
}

Baidu PCSConfig::ActiveUser() const {
  std::lock_guard lock(mu_);
  if (active_user_) return *active_user_;
  return Baidu{};
}

void PCSConfig::SetActiveWorkdir(const std::string& workdir) {
  std::lock_guard lock(mu_);
  if (!active_user_) return;
  active_user_->Workdir = workdir;
  for (auto& u : data_.BaiduUserList)
    if (u.UID == active_user_->UID) u.Workdir = workdir;
}

std::shared_ptr<BaiduPCS> PCSConfig::ActiveUserBaiduPCS() {
  std::lock_guard lock(mu_);
  if (!pcs_) {
    Baidu user = active_user_ ? *active_user_ : Baidu{};
    pcs_ = BaiduPCSOf(user);
  }
  return pcs_;
}

std::shared_ptr<BaiduPCS> PCSConfig::BaiduPCSOf(const Baidu& user) const {
  PCSConfigData d;
  {
    std::lock_guard lock(mu_);
    d = data_;
  }
  std::shared_ptr<BaiduPCS> pcs = BaiduPCS::NewPCS(requester_, settings_, d.AppID, user.BDUSS);
  pcs->SetStoken(user.STOKEN);
  if (!user.SBOXTKN.empty()) pcs->SetSboxtkn(user.SBOXTKN);
  if (user.COOKIES.find("STOKEN=") != std::string::npos && user.STOKEN.empty())
    pcs = BaiduPCS::NewPCSWithCookieStr(requester_, settings_, d.AppID, user.COOKIES);
  pcs->SetHTTPS(d.EnableHTTPS);
  pcs->SetPCSUserAgent(d.PCSUA);
  pcs->SetPanUserAgent(d.PanUA);
  pcs->SetUID(user.UID);
  pcs->SetPCSAddr(d.PCSAddr);
  return pcs;
}

std::unique_ptr<net::HTTPClient> PCSConfig::ClientWithUA(const std::string& ua) const {
  auto c = std::make_unique<net::HTTPClient>(requester_);
  c->SetUserAgent(ua);
  return c;
}

std::unique_ptr<net::HTTPClient> PCSConfig::HttpClient() const { return ClientWithUA(Snapshot().UserAgent); }
std::unique_ptr<net::HTTPClient> PCSConfig::PCSHTTPClient() const { return ClientWithUA(Snapshot().PCSUA); }
std::unique_ptr<net::HTTPClient> PCSConfig::PanHTTPClient() const { return ClientWithUA(Snapshot().PanUA); }

fs::path PCSConfig::GetSavePath(const Baidu& user, const std::string& baidu_path) const {
  fs::path out = LocalPathUnder(fs::path(Snapshot().SaveDir) / UserFolderName(user), baidu_path);
  std::error_code ec;
  fs::path abs = fs::absolute(out, ec);
  return ec ? out : abs.lexically_normal();
}

fs::path PCSConfig::LocalCopyPath(const std::string& save_to, const std::string& baidu_path) const {
  if (!save_to.empty()) return LocalPathUnder(fs::path(save_to), baidu_path);
  return GetSavePath(ActiveUser(), baidu_path);
}

PCSConfigData PCSConfig::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

void PCSConfig::Update(const std::function<void(PCSConfigData&)>& change) {
  std::lock_guard lock(mu_);
  change(data_);
}

}  // namespace velmora::baidu
