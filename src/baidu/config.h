// The Baidu side's own configuration, "pcs_config.json": the signed-in Baidu users with their
// session cookies, the active one, and the settings of the Baidu client and the download engine.
// One PCSConfig per process, created in main and handed down. Thread-safe: reads and changes are
// serialised by the object's lock, file access by a second one (always taken after the first).
// The file holds cookies: 0600 in a 0700 folder, never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baidu/config_codec.h"
#include "baidu/config_dir.h"
#include "baidu/forum.h"
#include "baidu/pcs.h"
#include "net/requester.h"
#include "util/settings.h"

namespace velmora::baidu {

enum class ConfigErrc {
  kNoSuchBaiduUser,           // "no such baidu user"
  kBaiduUserNotFound,         // "baidu user not found"
  kConfigFileNotExist,        // "config file not exist"
  kConfigFileNoPermission,    // "config file permission denied"
  kConfigContentsParseError,  // "config contents parse error"
  kOther,                     // anything else (file system, forum lookup); see message
};

struct ConfigError {
  ConfigErrc code = ConfigErrc::kOther;
  std::string message;
  const std::string& Error() const { return message; }
};
ConfigError MakeConfigError(ConfigErrc code);

class PCSConfig {
 public:
  // `requester`, `settings` and `forum` must outlive the object. Nothing is read or opened yet.
  PCSConfig(std::filesystem::path config_file_path, net::Requester& requester, const Settings& settings,
            ForumClient& forum);
  ~PCSConfig();
  PCSConfig(const PCSConfig&) = delete;
  PCSConfig& operator=(const PCSConfig&) = delete;

  // Defaults, then the file (created with the defaults when empty), then the active user.
  std::expected<void, ConfigError> Init();
  std::expected<void, ConfigError> Reload() { return Init(); }
  // Normalises and writes the whole file (temporary file, then rename: never half-written).
  std::expected<void, ConfigError> Save();
  // Forgets the open file; the next load or save opens it again.
  std::expected<void, ConfigError> Close();

  // Adds or replaces (one record per uid) the owner of the BDUSS and makes it active. An empty
  // BDUSS is taken from the cookie text. The caller saves afterwards.
  std::expected<Baidu, ConfigError> SetupUserByBDUSS(std::string bduss, const std::string& ptoken,
                                                     const std::string& stoken, const std::string& cookies);
  std::expected<Baidu, ConfigError> NewUserInfoByBDUSS(const std::string& bduss);

  std::expected<Baidu, ConfigError> GetBaiduUser(const BaiduBase* key);
  std::expected<Baidu, ConfigError> SwitchUser(const BaiduBase* key);
  std::expected<Baidu, ConfigError> DeleteUser(const BaiduBase* key);
  bool CheckBaiduUserExist(const BaiduBase* key);

  // The active record, or an empty one.
  Baidu ActiveUser() const;
  // Changes the active user's Baidu folder in memory (the caller saves).
  void SetActiveWorkdir(const std::string& workdir);
  // The active user's client: cached, else built from the active (or an empty) record.
  std::shared_ptr<BaiduPCS> ActiveUserBaiduPCS();
  // A new client for a record, with the configured application id, agents, host and scheme.
  std::shared_ptr<BaiduPCS> BaiduPCSOf(const Baidu& user) const;

  // Fresh clients whose user agent is the configured one of each kind.
  std::unique_ptr<net::HTTPClient> HttpClient() const;
  std::unique_ptr<net::HTTPClient> PCSHTTPClient() const;
  std::unique_ptr<net::HTTPClient> PanHTTPClient() const;

  // SaveDir/<uid>_<name without \/:*?"<>|>/<baidu_path>, joined by LocalPathUnder (local_path.h).
  std::filesystem::path GetSavePath(const Baidu& user, const std::string& baidu_path) const;
  // The one place of a file's local copy: `baidu_path` under `save_to` when it is set, otherwise
  // the active user's save path. Downloads, records, uploads and clean-ups all go through it.
  std::filesystem::path LocalCopyPath(const std::string& save_to, const std::string& baidu_path) const;

  // A consistent copy of every serialised field.
  PCSConfigData Snapshot() const;
  // Applies a change under the lock (the caller saves).
  void Update(const std::function<void(PCSConfigData&)>& change);
  const std::filesystem::path& ConfigFilePath() const { return config_file_path_; }

 private:
  enum class Op { kGet, kSwitch, kDelete, kCheck };
  std::expected<Baidu, ConfigError> ManipUserLocked(Op op, const BaiduBase* key);
  void ApplyDefaultsLocked();
  std::expected<void, ConfigError> LazyOpenLocked();
  std::expected<void, ConfigError> LoadLocked();
  std::expected<void, ConfigError> SaveLocked();
  void ActivateLocked(const Baidu& user);
  std::unique_ptr<net::HTTPClient> ClientWithUA(const std::string& ua) const;

  const std::filesystem::path config_file_path_;
  net::Requester& requester_;
  const Settings& settings_;
  ForumClient& forum_;

  mutable std::recursive_mutex mu_;
  PCSConfigData data_;                      // guarded by mu_
  std::optional<Baidu> active_user_;        // guarded by mu_
  std::shared_ptr<BaiduPCS> pcs_;           // guarded by mu_

  std::mutex file_mu_;  // taken after mu_
  int config_fd_ = -1;  // guarded by file_mu_
};

}  // namespace velmora::baidu
