/*
 * Checks how CredentialStorage keeps a credential in two places, the credential table and the
 * in-memory cache. A write goes to the table first and reaches the cache only when the table took
 * it; a read asks the cache first and falls back to the table. The tests look at the two sides
 * separately, through Column and store_.cache, and swap the cache with Restart to see what the
 * table alone answers.
 */
#include "store/credential_storage.h"

#include <gtest/gtest.h>

#include <optional>

#include "store_fixture.h"

namespace velmora::testing {
namespace {

class CredentialStoreTest : public StoreTest {
 protected:
  CredentialStorage creds_{db(), *store_.cache};
  // A restart: the table stays, the cache starts empty.
  void Restart() {
    auto fresh = CredentialCache::InitCache();
    ASSERT_TRUE(fresh);
    // The assignment destroys the cache that creds_ was built on, so after Restart a test must go
    // through Creds().
    store_.cache = std::move(*fresh);
    restarted_.emplace(db(), *store_.cache);
  }
  CredentialStorage& Creds() { return restarted_ ? *restarted_ : creds_; }
  std::optional<CredentialStorage> restarted_;
};

TEST_F(CredentialStoreTest, SignInStoresRowAndCache) {
  Credentials a = Cred("tok-a", "ua", true);
  creds_.SetCredentails(KeyOf(a), a);
  EXPECT_EQ(Column("SELECT access_token || '|' || actived || '|' || user_id FROM credential"),
            std::vector<std::string>{"tok-a|1|ua"});
  EXPECT_EQ(store_.cache->ReadCred(KeyOf(a)).value(), a);
  EXPECT_EQ(creds_.GetActivedCred().value(), a);

  // A refresh writes through the same call: the row is updated, not duplicated.
  Credentials refreshed = a;
  refreshed.access_token = "tok-a2";
  refreshed.expires_at = 1800000000;
  // The token is not part of the key, so the record with the new token still finds the same row.
  creds_.SetCredentails(KeyOf(a), refreshed);
  EXPECT_EQ(Column("SELECT access_token || '|' || expires_at FROM credential"),
            std::vector<std::string>{"tok-a2|1800000000"});
  EXPECT_EQ(creds_.GetActivedCred()->access_token, "tok-a2");
}

TEST_F(CredentialStoreTest, InactiveWriteKeepsTheStoredFlag) {
  Credentials a = Cred("tok-a", "ua", true);
  creds_.SetCredentails(KeyOf(a), a);
  Credentials off = a;
  off.actived = false;
  // The false flag changes the cached record but not the row, so the two differ from here on.
  ASSERT_TRUE(creds_.UpdateCred(KeyOf(a), off));
  EXPECT_EQ(Column("SELECT actived FROM credential"), std::vector<std::string>{"1"});
  EXPECT_FALSE(store_.cache->ReadCred(KeyOf(a))->actived);
  EXPECT_TRUE(store_.cache->GetActivedCred()->actived) << "cred_actived is not touched";
  // The cached record is answered even though it is inactive...
  EXPECT_FALSE(creds_.GetCredentials(KeyOf(a))->actived);
  // ...while the table answers only active rows.
  Restart();
  // UpdateCred would leave the flag at 1, so the row is made inactive by hand.
  Exec("UPDATE credential SET actived = 0");
  EXPECT_FALSE(Creds().GetCredentials(KeyOf(a)));
  EXPECT_TRUE(Creds().CheckExist(KeyOf(a)));
}

TEST_F(CredentialStoreTest, DeletingAnotherAccountEmptiesTheActiveEntry) {
  Credentials a = Cred("tok-a", "ua", true);
  Credentials b = Cred("tok-b", "ub", false);
  creds_.SetCredentails(KeyOf(a), a);
  creds_.SetCredentails(KeyOf(b), b);
  // The active entry dropped here belongs to a, whose row stays; the next read finds it there and
  // fills the cache again.
  ASSERT_TRUE(creds_.DeleteCred(KeyOf(b)));
  EXPECT_FALSE(store_.cache->GetActivedCred());
  EXPECT_EQ(creds_.GetActivedCred()->access_token, "tok-a");  // from the table
  EXPECT_TRUE(store_.cache->GetActivedCred());                 // and cached again
  EXPECT_EQ(Column("SELECT user_id FROM credential"), std::vector<std::string>{"ua"});

  ASSERT_TRUE(creds_.DeleteCred(KeyOf(a)));
  EXPECT_FALSE(creds_.GetActivedCred());
  EXPECT_FALSE(creds_.GetCredentials(KeyOf(a)));
}

// A sign-in does not clear the flag of the other account, so both rows stay active. The cache
// answers with the last active write, u1. The table goes by token, and aaa-later sorts before
// zzz-earlier, so u2 is the active account after a restart.
TEST_F(CredentialStoreTest, TwoActiveRowsAfterARestart) {
  Credentials later = Cred("aaa-later", "u2", true);
  Credentials earlier = Cred("zzz-earlier", "u1", true);
  creds_.SetCredentails(KeyOf(earlier), earlier);
  creds_.SetCredentails(KeyOf(later), later);
  creds_.SetCredentails(KeyOf(earlier), earlier);  // signed in again: the last active write wins
  EXPECT_EQ(creds_.GetActivedCred()->user_id, "u1");
  Restart();
  EXPECT_EQ(Creds().GetActivedCred()->user_id, "u2") << "lowest access_token";
}

TEST_F(CredentialStoreTest, DatabaseErrorsLeaveTheCacheAlone) {
  Credentials a = Cred("tok-a", "ua", true);
  creds_.SetCredentails(KeyOf(a), a);
  Exec("DROP TABLE credential");
  Credentials changed = a;
  changed.access_token = "tok-new";
  auto updated = creds_.UpdateCred(KeyOf(a), changed);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "no such table: credential");
  // The failed update stopped before the cache, so the old token is still there.
  EXPECT_EQ(store_.cache->ReadCred(KeyOf(a))->access_token, "tok-a");
  auto deleted = creds_.DeleteCred(KeyOf(a));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(store_.cache->GetActivedCred());

  // Reads turn errors into none; a new sign-in is only logged.
  Restart();
  EXPECT_FALSE(Creds().GetActivedCred());
  EXPECT_FALSE(Creds().GetCredentials(KeyOf(a)));
  Creds().SetCredentails(KeyOf(a), a);
  EXPECT_FALSE(store_.cache->ReadCred(KeyOf(a))) << "nothing cached when the insert failed";
}

}  // namespace
}  // namespace velmora::testing
