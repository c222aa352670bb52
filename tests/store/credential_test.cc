/*
 * Follows a credential through its JSON form, the cache, and the store that joins the cache to the
 * table. Cred and KeyOf build the records and keys the tests share. CacheTest drives the cache
 * with a clock moved by hand, while the store tests use a real table and swap the cache to imitate
 * a restart. The active credential has a cache entry of its own beside the one under its key, and
 * the two can disagree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/credential_storage.h"
#include "store/record_map.h"
#include "store_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Project and client are fixed, so the keys of two records differ only by user. The refresh token
// is built from c.access_token because token has already been moved from: the token "a" gives
// "r-a".
Credentials Cred(std::string token, std::string user, bool active) {
  Credentials c;
  c.access_token = std::move(token);
  c.token_type = "Bearer";
  c.refresh_token = "r-" + c.access_token;
  c.expires_in = 7200;
  c.user_id = std::move(user);
  c.expires_at = 1700000000;
  c.device_id = "dev";
  c.actived = active;
  c.client_id = "c";
  c.project_id = "p";
  return c;
}

CredentialKey KeyOf(const Credentials& c) { return {c.project_id, c.client_id, c.user_id}; }

TEST(CredentialsTest, JsonLeavesOutEmptyMembers) {
  EXPECT_EQ(Credentials{}.String(), "{}");
  Credentials c = Cred("a<b", "u1", true);
  EXPECT_EQ(c.String(),
            R"({"access_token":"a\u003cb","token_type":"Bearer","refresh_token":"r-a\u003cb","expires_in":7200,)"
            R"("sub":"u1","expires_at":1700000000,"device_id":"dev","actived":true,"client_id":"c","project_id":"p"})");
  auto back = ParseCredentials(c.String());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  struct Bad {
    const char* text;
    const char* error;
  };
  // The first text is 33 bytes long and stops after the comma and a space, so its error lies at
  // byte 34, one past the end.
  const Bad bad[] = {
      {R"({"access_token": "secret-token", )", "invalid JSON at byte 34"},
      {R"({"expires_at": "soon"})", "expires_at: not an integer"},
      {R"({"actived": 1})", "actived: not a boolean"},
      {R"(["x"])", "credentials: not a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = ParseCredentials(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
    // An error names a position or a member, not the input, so the token of the first text must
    // not show up in it.
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

TEST(CredentialsTest, ExpiryAndKeys) {
  Credentials c = Cred("t", "u", false);
  EXPECT_FALSE(c.HasExpired(1700000000));  // equal is not expired
  EXPECT_TRUE(c.HasExpired(1700000001));
  c.access_token.clear();
  // Without a token the record counts as expired even at time 0, long before its expires_at.
  EXPECT_TRUE(c.HasExpired(0));
  EXPECT_TRUE(HasExpired(nullptr));

  Credentials copy;
  copy.DeepCopy(nullptr);
  EXPECT_EQ(copy, Credentials{});
  copy.DeepCopy(&c);
  EXPECT_EQ(copy, c);

  CredentialKey key{"p", "c", "u"};
  // String puts the project first, the cache key puts the client first; a cache key written by
  // hand must follow the second order.
  EXPECT_EQ(key.String(), "p:c:u");
  EXPECT_EQ(CredentialCache::Key(key), "cred:c:p:u");
}

// Runs the cache on a clock that moves only through Advance. now_ is declared before cache_ and so
// destroyed after it, which matters because the clock function given to the cache reads now_
// through this.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = CredentialCache::InitCache({.now = [this] { return now_.load(); }});
    ASSERT_TRUE(c) << c.error();
    cache_ = std::move(*c);
  }
  void Advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

  // Atomic because the cache's own sweeper thread may read the clock while a test moves it.
  std::atomic<CredentialCache::Clock::time_point> now_{CredentialCache::Clock::time_point{} + 1000h};
  std::unique_ptr<CredentialCache> cache_;
};

// a is written at 0h and b at 1h. One nanosecond before 5h a survives the sweep; at exactly 5h the
// sweep takes it, while b is only 4h old.
TEST_F(CacheTest, EntriesLiveFiveHoursUntilTheSweep) {
  Credentials a = Cred("a", "ua", false);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(a), a));
  Advance(1h);
  Credentials b = Cred("b", "ub", false);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(b), b));

  Advance(4h - 1ns);
  cache_->Sweep();
  EXPECT_TRUE(cache_->ReadCred(KeyOf(a)));
  Advance(1ns);
  EXPECT_TRUE(cache_->ReadCred(KeyOf(a))) << "only the sweep removes";
  cache_->Sweep();
  auto gone = cache_->ReadCred(KeyOf(a));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "not found: Entry not found");
  EXPECT_TRUE(cache_->ReadCred(KeyOf(b)));

  // A rewrite starts the life again.
  Advance(30min);
  // b is 4h30 old here; without the rewrite it would be 8h30 old at the last sweep and gone.
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(b), b));
  Advance(4h);
  cache_->Sweep();
  EXPECT_TRUE(cache_->ReadCred(KeyOf(b)));
}

TEST_F(CacheTest, ActiveEntryAndDeletion) {
  Credentials inactive = Cred("i", "ui", false);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(inactive), inactive));
  EXPECT_FALSE(cache_->GetActivedCred());
  Credentials active = Cred("a", "ua", true);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(active), active));
  EXPECT_EQ(cache_->GetActivedCred()->access_token, "a");

  cache_->DeleteCred(KeyOf(inactive));  // any deletion drops the active entry
  EXPECT_FALSE(cache_->GetActivedCred());
  EXPECT_TRUE(cache_->ReadCred(KeyOf(active)));
  EXPECT_FALSE(cache_->ReadCred(KeyOf(inactive)));

  // Written under the key that ReadCred builds for the user "broken", so the read finds an entry
  // it cannot parse.
  ASSERT_TRUE(cache_->Set("cred:c:p:broken", "{not json"));
  auto broken = cache_->ReadCred(CredentialKey{"p", "c", "broken"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "unmarshal: invalid JSON at byte 3");
}

// Key and value both count: 2 + 38 = 40 bytes. k1 and k2 make 80, and k3 would make 120, so the
// oldest write goes. That is k2, as the rewrite moved k1 behind it. huge needs 204 bytes, more
// than the whole limit, and is refused.
TEST(CacheBoundTest, OldestWritesMakeRoom) {
  auto c = CredentialCache::InitCache({.max_bytes = 100});
  ASSERT_TRUE(c);
  auto& cache = **c;
  ASSERT_TRUE(cache.Set("k1", std::string(38, 'x')));  // 40 bytes each
  ASSERT_TRUE(cache.Set("k2", std::string(38, 'x')));
  ASSERT_TRUE(cache.Set("k1", std::string(38, 'y')));  // rewritten: now the newest
  ASSERT_TRUE(cache.Set("k3", std::string(38, 'x')));
  EXPECT_FALSE(cache.Get("k2"));
  EXPECT_EQ(*cache.Get("k1"), std::string(38, 'y'));
  EXPECT_TRUE(cache.Get("k3"));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Set("huge", std::string(200, 'z')));
}

TEST(CacheSweeperTest, RunsOnItsOwnAndStopsWithTheCache) {
  auto c = CredentialCache::InitCache({.life = 20ms, .sweep_every = 10ms});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Set("k", "v"));
  // Polls 500 times at 10 ms, about 5 seconds at most, so a slow machine gets time and a fast one
  // does not wait.
  for (int i = 0; i < 500 && (*c)->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*c)->Size(), 0u);
  c->reset();  // joins the sweeper; a hang here fails by time-out
}

class CredentialStoreTest : public StoreTest {
 protected:
  CredentialStorage creds_{db(), *store_.cache};
  // A restart: the table stays, the cache starts empty.
  void Restart() {
    auto fresh = CredentialCache::InitCache();
    ASSERT_TRUE(fresh);
    store_.cache = std::move(*fresh);
    restarted_.emplace(db(), *store_.cache);
  }
  // creds_ was built on the first cache, which Restart destroys; from then on tests must take the
  // store from here.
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
  // Cache and table part ways here: the cached record becomes inactive, while the row keeps its 1.
  ASSERT_TRUE(creds_.UpdateCred(KeyOf(a), off));
  EXPECT_EQ(Column("SELECT actived FROM credential"), std::vector<std::string>{"1"});
  EXPECT_FALSE(store_.cache->ReadCred(KeyOf(a))->actived);
  EXPECT_TRUE(store_.cache->GetActivedCred()->actived) << "cred_actived is not touched";
  // The cached record is answered even though it is inactive...
  EXPECT_FALSE(creds_.GetCredentials(KeyOf(a))->actived);
  // ...while the table answers only active rows.
  Restart();
  Exec("UPDATE credential SET actived = 0");
  EXPECT_FALSE(Creds().GetCredentials(KeyOf(a)));
  EXPECT_TRUE(Creds().CheckExist(KeyOf(a)));
}

TEST_F(CredentialStoreTest, DeletingAnotherAccountEmptiesTheActiveEntry) {
  Credentials a = Cred("tok-a", "ua", true);
  Credentials b = Cred("tok-b", "ub", false);
  creds_.SetCredentails(KeyOf(a), a);
  creds_.SetCredentails(KeyOf(b), b);
  ASSERT_TRUE(creds_.DeleteCred(KeyOf(b)));
  // The active entry is gone although it was for a, not b; the row of a lets the next read restore
  // it.
  EXPECT_FALSE(store_.cache->GetActivedCred());
  EXPECT_EQ(creds_.GetActivedCred()->access_token, "tok-a");  // from the table
  EXPECT_TRUE(store_.cache->GetActivedCred());                 // and cached again
  EXPECT_EQ(Column("SELECT user_id FROM credential"), std::vector<std::string>{"ua"});

  ASSERT_TRUE(creds_.DeleteCred(KeyOf(a)));
  EXPECT_FALSE(creds_.GetActivedCred());
  EXPECT_FALSE(creds_.GetCredentials(KeyOf(a)));
}

TEST_F(CredentialStoreTest, TwoActiveRowsAfterARestart) {
  Credentials later = Cred("aaa-later", "u2", true);
  Credentials earlier = Cred("zzz-earlier", "u1", true);
  creds_.SetCredentails(KeyOf(earlier), earlier);
  creds_.SetCredentails(KeyOf(later), later);
  // Both rows are active now. The cache holds u1 as the latest, but the table picks the lowest
  // token, aaa-later of u2.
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
  // The cache is written only after the table, so a failed update leaves the old token.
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
