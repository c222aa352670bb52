// The store of Hovana sign-ins: the credential table behind a CredentialCache. It is the account
// client's Storage, and it answers which sign-in is the active one.
//
// Thread-safe (the database and the cache are). Its sequences (check then insert or update, table
// then cache) are not atomic: two concurrent first sign-ins of one account can both insert a row.
// Database errors are logged by their text only; records are never logged.
#pragma once

#include <optional>

#include "store/credential_cache.h"
#include "store/credentials.h"
#include "store/db.h"

namespace velmora {

class CredentialStorage : public Storage {
 public:
  // Both must outlive the store.
  CredentialStorage(Db& db, CredentialCache& cache) : db_(db), cache_(cache) {}

  // An account already stored is updated (UpdateCred); a new one is inserted as a row and then
  // cached. Errors are logged only.
  void SetCredentails(const CredentialKey& key, const Credentials& cred) override;
  // The cached record (active or not), else the account's active row (then cached); none when
  // neither exists or the database fails.
  std::optional<Credentials> GetCredentials(const CredentialKey& key) override;
  // As GetCredentials, but any row of the account, active or not.
  std::optional<Credentials> CheckExist(const CredentialKey& key);
  // Writes the non-zero fields into the account's rows (a false actived or an empty token
  // cannot overwrite the stored one), then caches the whole record. On a database error the cache
  // is left unchanged.
  DbStatus UpdateCred(const CredentialKey& key, const Credentials& cred);
  // Deletes the account's rows, then its cache entry and the cached active credential.
  DbStatus DeleteCred(const CredentialKey& key);
  // The credential last cached as active; without one, the active row with the lowest
  // access_token (then cached as active). None when there is no active row.
  std::optional<Credentials> GetActivedCred();

 private:
  std::optional<Credentials> CachedOrRow(const CredentialKey& key, bool active_only);

  Db& db_;
  CredentialCache& cache_;
};

}  // namespace velmora
