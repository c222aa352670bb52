/*
 * Serves sign-ins from the cache first and from the credential table on a miss, and writes the
 * table before the cache, so a failed write leaves the cached record alone. CheckExist and
 * GetCredentials share CachedOrRow, and SetCredentails uses CheckExist to choose between update
 * and insert. Cache errors after a good database step are dropped, since the row itself is already
 * stored.
 */
#include "store/credential_storage.h"

#include "store/record_map.h"
#include "store/schema.h"
#include "util/log.h"

namespace velmora {
namespace {

using records::Where;

const records::RecordMap<Credentials>& Map() {
  using T = Credentials;
  // No member serves as the key (-1), so rows are picked by the three account columns of
  // AccountRows or by actived.
  static const records::RecordMap<T> m{
      .table = &CredentialTable(),
      .fields = {&T::access_token, &T::token_type, &T::refresh_token, &T::expires_in, &T::user_id, &T::expires_at,
                 &T::captcha_token, &T::device_id, &T::actived, &T::client_id, &T::project_id},
      .key = -1,
      .auto_id = false,
  };
  return m;
}

Where AccountRows(const CredentialKey& key) {
  return Where("project_id = ? and client_id = ? and user_id = ?", {key.project_id, key.client_id, key.user_id});
}

}  // namespace

void CredentialStorage::SetCredentails(const CredentialKey& key, const Credentials& cred) {
  if (CheckExist(key)) {
    if (auto r = UpdateCred(key, cred); !r) VLOG_ERROR("SetCredentails update: {}", r.error().message);
    return;
  }
  Credentials row = cred;
  if (auto r = records::Insert(db_, Map(), row); !r) {
    VLOG_ERROR("SetCredentails insert: {}", r.error().message);
    return;
  }
  (void)cache_.UpdateCred(key, cred);
}

std::optional<Credentials> CredentialStorage::CachedOrRow(const CredentialKey& key, bool active_only) {
  if (auto cached = cache_.ReadCred(key)) return std::move(*cached);
  Where where = AccountRows(key);
  if (active_only) where = Where("project_id = ? and client_id = ? and user_id = ? and actived = ?",
                                 {key.project_id, key.client_id, key.user_id, true});
  auto row = records::First(db_, Map(), where);
  // A missing row and a database error both end here and look the same to the caller. A row that
  // is found is cached, and if active it also becomes the cached active credential.
  if (!row) return std::nullopt;
  (void)cache_.UpdateCred(key, *row);
  return std::move(*row);
}

std::optional<Credentials> CredentialStorage::GetCredentials(const CredentialKey& key) {
  return CachedOrRow(key, true);
}

std::optional<Credentials> CredentialStorage::CheckExist(const CredentialKey& key) { return CachedOrRow(key, false); }

DbStatus CredentialStorage::UpdateCred(const CredentialKey& key, const Credentials& cred) {
  auto r = records::Updates(db_, Map(), cred, AccountRows(key));
  if (!r) return std::unexpected(r.error());
  (void)cache_.UpdateCred(key, cred);
  return {};
}

DbStatus CredentialStorage::DeleteCred(const CredentialKey& key) {
  auto r = records::Delete(db_, CredentialTable(), AccountRows(key));
  if (!r) return std::unexpected(r.error());
  // Done after the rows are gone: cleared earlier, the cache could be refilled from the table by a
  // read in between.
  cache_.DeleteCred(key);
  return {};
}

std::optional<Credentials> CredentialStorage::GetActivedCred() {
  auto cached = cache_.GetActivedCred();
  if (cached) return std::move(*cached);
  VLOG_INFO("GetActivedCred: {}", cached.error());
  auto row = records::First(db_, Map(), Where("actived = ?", {true}));
  if (!row) return std::nullopt;
  (void)cache_.SetActivedCred(*row);
  return std::move(*row);
}

}  // namespace velmora
