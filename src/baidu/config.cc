/*
 * Holds the settings in data_, loads and saves them, and builds HTTP and Baidu clients from them.
 * Init lays down defaults, reads the file over them and then resolves the active user; later
 * changes stay in memory until Save writes them out. mu_ guards the settings, active_user_ and
 * pcs_, and the functions ending in Locked expect it to be held. file_mu_ guards the descriptor
 * and is not recursive, so its holder must release it before calling another function that takes
 * it.
 */
#include "baidu/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "baidu/local_path.h"

namespace velmora::baidu {
namespace fs = std::filesystem;

namespace {

// Takes errno as an argument because building `what` or cleaning up could change it first. EROFS
// counts as a permission problem and ENOTDIR as a missing file; other codes keep their system text
// under kOther.
ConfigError FileError(int err, const std::string& what) {
  if (err == EACCES || err == EPERM || err == EROFS) return MakeConfigError(ConfigErrc::kConfigFileNoPermission);
  if (err == ENOENT || err == ENOTDIR) return MakeConfigError(ConfigErrc::kConfigFileNotExist);
  return ConfigError{ConfigErrc::kOther, fmt::format("{}: {}", what, std::strerror(err))};
}

// Creates the missing folders of `dir`, each owner-only.
int MakeDirs(const fs::path& dir) {
  // Grows the path one element at a time: "/a/b" skips "/", then makes "/a" and "/a/b". EEXIST is
  // the normal case for folders already there, whose mode is left as it is. An empty `dir` makes
  // nothing and returns 0.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path() || built.empty()) continue;
    if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and text without a comma gives one element,
// even when it is empty.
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
  // The uid in front keeps folders apart when two names become equal after filtering: uid 7 with
  // "a:b" gives "7_ab".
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

PCSConfig::PCSConfig(fs::path config_file_path, net::Requester& requester, const Settings& settings, ForumClient& forum)
    : config_file_path_(std::move(config_file_path)), requester_(requester), settings_(settings), forum_(forum) {}

PCSConfig::~PCSConfig() { (void)Close(); }

// Runs on each Init before the file is read, so a key listed here that the file lacks ends up with
// its default, on a reload too.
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
  // The lock ends with this function, so callers take file_mu_ again for their own work on the
  // descriptor. An already open descriptor is reused.
  std::lock_guard lock(file_mu_);
  if (config_fd_ >= 0) return {};
  if (int err = MakeDirs(config_file_path_.parent_path()); err != 0)
    return std::unexpected(FileError(err, "create " + config_file_path_.parent_path().string()));
  // O_CREAT leaves an empty file on first use, which LoadLocked recognises and fills with the
  // defaults.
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
        // pread takes its own offset, so a reload through the same descriptor starts at byte 0
        // again. Short reads continue from `got`; if the file shrank after fstat, a zero read ends
        // the loop and the text is cut to what arrived.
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
  // The block above has released file_mu_ by now, which SaveLocked needs because it takes that
  // lock itself.
  if (text.empty()) return SaveLocked();
  // The copy starts from data_, so absent keys keep the values just set, and a parse error drops
  // the copy with its partial changes.
  PCSConfigData copy = data_;
  if (!ReadConfig(text, copy)) return std::unexpected(MakeConfigError(ConfigErrc::kConfigContentsParseError));
  data_ = std::move(copy);
  return {};
}

std::expected<void, ConfigError> PCSConfig::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

std::expected<void, ConfigError> PCSConfig::SaveLocked() {
  // Corrects data_ itself and not just the text, so memory and file agree after a save.
  FixConfig(data_);
  std::string text = RenderConfig(data_);
  if (auto opened = LazyOpenLocked(); !opened) return opened;
  std::lock_guard lock(file_mu_);
  // The new text goes to a temporary file beside the old one and replaces it by rename, so a
  // crash leaves either the old or the new configuration.
  fs::path tmp = config_file_path_;
  // The same folder means the same file system, which rename needs to replace the file in one
  // step. The process id keeps two processes from writing one temporary file, and O_TRUNC below
  // clears a leftover of the same name.
  tmp += fmt::format(".tmp-{}", getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError(errno, "create " + tmp.string()));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept before close and unlink, which may overwrite it.
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return std::unexpected(FileError(err, "write " + tmp.string()));
    }
    written += size_t(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete contents.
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
  // Syncing the folder makes the rename itself durable. This is best effort: a failure here does
  // not fail the save.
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
  // Cleared before the result is checked, so a failed close is not repeated on a descriptor number
  // that may since belong to another file.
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
    // With an active uid of 0 the lookup returns an empty record, so a fresh configuration without
    // users still initialises. A nonzero uid that is not in the list makes Init fail.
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

std::shared_ptr<BaiduPCS> PCSConfig::ActiveUserBaiduPCS() {
  std::lock_guard lock(mu_);
  if (!pcs_) {
    Baidu user = active_user_ ? *active_user_ : Baidu{};
    pcs_ = BaiduPCSOf(user);
  }
  return pcs_;
}

// Called from outside and also by functions already holding mu_, such as ActivateLocked, which is
// why mu_ is recursive. The settings are copied first, so this function's own hold on the lock
// ends before the client is built.
std::shared_ptr<BaiduPCS> PCSConfig::BaiduPCSOf(const Baidu& user) const {
  PCSConfigData d;
  {
    std::lock_guard lock(mu_);
    d = data_;
  }
  std::shared_ptr<BaiduPCS> pcs = BaiduPCS::NewPCS(requester_, settings_, d.AppID, user.BDUSS);
  pcs->SetStoken(user.STOKEN);
  if (!user.SBOXTKN.empty()) pcs->SetSboxtkn(user.SBOXTKN);
  // When the record has no separate STOKEN but its cookie text does, the client is built from the
  // whole cookie text instead. This must come before the setters below, so that they reach
  // whichever client is returned.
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
  // The error_code overload does not throw for a file system error; in that case the path is
  // returned as joined, possibly relative.
  std::error_code ec;
  fs::path abs = fs::absolute(out, ec);
  return ec ? out : abs.lexically_normal();
}

fs::path PCSConfig::LocalCopyPath(const std::string& save_to, const std::string& baidu_path) const {
  // An explicit folder is used without the per-user subfolder and without the absolute-path step
  // of GetSavePath.
  if (!save_to.empty()) return LocalPathUnder(fs::path(save_to), baidu_path);
  return GetSavePath(ActiveUser(), baidu_path);
}

PCSConfigData PCSConfig::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

void PCSConfig::Update(const std::function<void(PCSConfigData&)>& change) {
  // `change` runs with mu_ held, so it should be short. Values are not range-checked until the
  // next save, and the cached client in pcs_ is not rebuilt here.
  std::lock_guard lock(mu_);
  change(data_);
}

}  // namespace velmora::baidu
