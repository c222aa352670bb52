/*
 * Tests the cache that holds credentials by key and drops them by age, by deletion or to stay
 * within a byte limit. The CacheTest cases move a fake clock by hand and call Sweep themselves, so
 * ages are exact to the nanosecond. The last two tests build their own caches, one with a small
 * limit and one whose background sweeper runs on real time.
 */
#include "store/credential_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "store_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = CredentialCache::InitCache({.now = [this] { return now_.load(); }});
    ASSERT_TRUE(c) << c.error();
    cache_ = std::move(*c);
  }
  // Load and store are two separate steps, which is enough because only the test's own thread
  // moves the clock.
  void Advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

  // Atomic because the cache's sweeper thread may read it through the clock callback. It is
  // declared before cache_ so that it outlives the cache that calls back into it.
  std::atomic<CredentialCache::Clock::time_point> now_{CredentialCache::Clock::time_point{} + 1000h};
  std::unique_ptr<CredentialCache> cache_;
};

TEST_F(CacheTest, EntriesLiveFiveHoursUntilTheSweep) {
  Credentials a = Cred("a", "ua", false);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(a), a));
  Advance(1h);
  Credentials b = Cred("b", "ub", false);
  ASSERT_TRUE(cache_->UpdateCred(KeyOf(b), b));

  // Brings the first entry to 5 h - 1 ns, still kept. One nanosecond later it is exactly 5 h old
  // and the next sweep takes it, while the second entry is only 4 h old.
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
  // The entry is 4.5 h old here. After 4 more hours it is 8.5 h past its first write but only 4 h
  // past this one, so the sweep keeps it.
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

  // Plants undecodable text under the raw key, in which the first two fields of CredentialKey
  // trade places: {"p", "c", "broken"} becomes cred:c:p:broken.
  ASSERT_TRUE(cache_->Set("cred:c:p:broken", "{not json"));
  auto broken = cache_->ReadCred(CredentialKey{"p", "c", "broken"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "unmarshal: invalid JSON at byte 3");
}

TEST(CacheBoundTest, OldestWritesMakeRoom) {
  auto c = CredentialCache::InitCache({.max_bytes = 100});
  ASSERT_TRUE(c);
  auto& cache = **c;
  ASSERT_TRUE(cache.Set("k1", std::string(38, 'x')));  // 40 bytes each
  ASSERT_TRUE(cache.Set("k2", std::string(38, 'x')));
  ASSERT_TRUE(cache.Set("k1", std::string(38, 'y')));  // rewritten: now the newest
  // Two entries make 80 bytes and a third would make 120, above the limit of 100, so the oldest
  // write goes: k2, since k1 was rewritten after it.
  ASSERT_TRUE(cache.Set("k3", std::string(38, 'x')));
  EXPECT_FALSE(cache.Get("k2"));
  EXPECT_EQ(*cache.Get("k1"), std::string(38, 'y'));
  EXPECT_TRUE(cache.Get("k3"));
  EXPECT_EQ(cache.Size(), 2u);
  // Key and value take 204 bytes, more than the whole limit, so making room cannot help and the
  // write is refused.
  EXPECT_FALSE(cache.Set("huge", std::string(200, 'z')));
}

TEST(CacheSweeperTest, RunsOnItsOwnAndStopsWithTheCache) {
  auto c = CredentialCache::InitCache({.life = 20ms, .sweep_every = 10ms});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Set("k", "v"));
  // Polls for up to 500 rounds of 10 ms, about 5 s, and stops as soon as the sweeper has emptied
  // the cache.
  for (int i = 0; i < 500 && (*c)->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*c)->Size(), 0u);
  c->reset();  // joins the sweeper; a hang here fails by time-out
}

}  // namespace
}  // namespace velmora::testing
