/*
 * Runs one BufferPool through a take, give and resize sequence: a returned buffer comes out again
 * at the same address, and a new size empties the idle list. The steps share the pool, so their
 * order matters.
 */
#include "download/buffer_pool.h"

#include <memory>

#include <gtest/gtest.h>

namespace velmora::download {
namespace {

TEST(BufferPoolTest, ReusesBuffersAndEmptiesOnASizeChange) {
  BufferPool pool;
  EXPECT_EQ(pool.SyncPoolSize(), 65536u);
  pool.SetSyncPoolSize(1000);  // nothing made yet: just the size
  PooledBuffer a = pool.Take();
  EXPECT_EQ(a.size, 1000u);
  char* first = a.data.get();
  pool.Give(std::move(a));
  PooledBuffer b = pool.Take();
  EXPECT_EQ(b.data.get(), first);
  pool.Give(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 1u);
  pool.SetSyncPoolSize(2000);
  EXPECT_EQ(pool.IdleCount(), 0u);
  // This temporary is not given back, so the idle count is still 0 when the stale buffer arrives.
  EXPECT_EQ(pool.Take().size, 2000u);
  PooledBuffer stale{std::unique_ptr<char[]>(new char[1000]), 1000};
  pool.Give(std::move(stale));  // from before the change: dropped
  EXPECT_EQ(pool.IdleCount(), 0u);
}

}  // namespace
}  // namespace velmora::download
