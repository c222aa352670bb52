/*
 * Tests the expiring cache with a clock the test moves by hand, so no waiting is needed. The clock
 * adds `minutes` to a fixed base, and expiry times are computed from that same clock. Values are
 * stored directly in one pool and made by producers in another, then read again as time passes.
 */
#include "net/cache.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

TEST(CacheOpMapTest, ExpiryAndProducers) {
  std::atomic<int> minutes{0};
  const auto base = std::chrono::system_clock::now();
  CacheOpMap caches([&] { return base + std::chrono::minutes(minutes.load()); });
  auto unit = caches.LazyInitCachePoolOp("op");
  unit->Store("gone", NewDataExpires(caches.clock(), 1, -1s));
  EXPECT_FALSE(unit->Load("gone"));
  unit->Store("k", NewDataExpires(caches.clock(), std::string("v"), 5min));
  // The live "v" must win over the new value.
  auto stored = unit->LoadOrStore("k", NewDataExpires(caches.clock(), std::string("other"), 5min));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->Get<std::string>(), "v");
  int calls = 0;
  auto produce = [&]() -> std::optional<DataExpires> {
    ++calls;
    return NewDataExpires(caches.clock(), calls, 1min);
  };
  EXPECT_EQ(*caches.CacheOperation("op2", "x", produce)->Get<int>(), 1);
  EXPECT_EQ(*caches.CacheOperation("op2", "x", produce)->Get<int>(), 1);
  // The value made at minute 0 lasted one minute, so the producer runs again and returns its
  // second count.
  minutes = 2;
  EXPECT_EQ(*caches.CacheOperation("op2", "x", produce)->Get<int>(), 2);
  auto failed = caches.CacheOperationWithError("op2", "y", [] { return std::expected<std::optional<DataExpires>, std::string>(std::unexpected("boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
  int visited = 0;
  unit->Store("k2", NewDataExpires(caches.clock(), 2, 1min));
  minutes = 4;  // "k" (5 min) lives, "k2" (1 min) has expired
  unit->Range([&](const std::string& key, const DataExpires&) {
    EXPECT_EQ(key, "k");
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 1);
  Expires e(base, true);
  // The abort flag makes the entry expired even an hour before its time.
  EXPECT_TRUE(e.IsExpires(base - 1h));
  EXPECT_TRUE(e.String().starts_with("expires at: ")) << e.String();
  EXPECT_TRUE(e.String().ends_with(", abort: true")) << e.String();
}

}  // namespace
}  // namespace velmora::net
