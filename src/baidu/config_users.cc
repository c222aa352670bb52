/*
 * Manages the user records in data_.BaiduUserList and the active user derived from them. The
 * public calls take mu_ and go through ManipUserLocked, which finds one record and applies the
 * operation, while ActivateLocked moves the active uid, record and client together. Changes stay
 * in memory until the caller saves.
 */
#include "baidu/config.h"

#include <re2/re2.h>

#include "util/ascii.h"

// PCSConfig's signed-in users: finding, switching, deleting and adding a record, the active one.
namespace velmora::baidu {

// These three must change together, or the saved uid, the record and the cached client would
// describe different users.
void PCSConfig::ActivateLocked(const Baidu& user) {
  data_.BaiduActiveUID = user.UID;
  active_user_ = user;
  pcs_ = BaiduPCSOf(user);
}

std::expected<Baidu, ConfigError> PCSConfig::ManipUserLocked(Op op, const BaiduBase* key) {
  // A key without uid and name means "nobody": a get answers with an empty record, which Init
  // relies on when no user is signed in, and the other operations fail.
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
    // With both uid and name given, both must match; otherwise the one that is set decides. The
    // first match in list order wins.
    bool match = (key->UID != 0 && !key->Name.empty()) ? (u.UID == key->UID && IEquals(u.Name, key->Name))
                 : !key->Name.empty()                  ? IEquals(u.Name, key->Name)
                                                       : u.UID == key->UID;
    if (match) break;
  }
  if (i == list.size()) return std::unexpected(MakeConfigError(ConfigErrc::kBaiduUserNotFound));
  // A copy, because erase below invalidates references into the list.
  Baidu found = list[i];
  switch (op) {
    case Op::kDelete: {
      bool was_active = found.UID == data_.BaiduActiveUID;
      list.erase(list.begin() + long(i));
      if (was_active) {
        if (!list.empty()) {
          // The first remaining user takes over: with 5, 7 and 9 listed and 5 active, deleting 5
          // activates 7.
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
    // The name must start the text or follow ";" or white space, so "XBDUSS=" is not taken for it.
    // "A=1; BDUSS=xyz; B=2" gives "xyz".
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
    // Forced logins share this uid, so a new one replaces the previous one in the list.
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
  // Removal, insertion and activation happen under one hold of the lock, so other threads see
  // neither a missing nor a doubled record. The key has only the uid, so an account whose name
  // changed is still replaced, and finding no old record is normal.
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
  // The active record is a copy of the list entry, so both are changed; the list is what a save
  // writes.
  active_user_->Workdir = workdir;
  for (auto& u : data_.BaiduUserList)
    if (u.UID == active_user_->UID) u.Workdir = workdir;
}

}  // namespace velmora::baidu
