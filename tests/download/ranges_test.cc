/*
 * Checks how a file is cut into half-open byte ranges and how one range changes while it is worked
 * on. A generator hands out ranges until it returns a null one; the tests drain it, from one
 * thread or several, and compare the pieces with the expected cuts. The last piece takes whatever
 * the block size leaves over.
 */
#include "download/ranges.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/instance_info.h"

namespace velmora::download {
namespace {

// Stops after 100 ranges, so a generator that never ends fails the comparison instead of hanging
// the test.
std::vector<RangeValue> Drain(RangeListGen& gen, std::vector<int>* indexes = nullptr) {
  std::vector<RangeValue> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto next = gen.GenRange();
    if (!next.range) break;
    if (indexes) indexes->push_back(next.index);
    out.push_back({next.range->LoadBegin(), next.range->LoadEnd()});
  }
  return out;
}

TEST(RangeListGenTest, CutsFilesByMode) {
  struct Case {
    const char* name;
    RangeListGen::Options options;
    std::vector<RangeValue> want;
  };
  // In default mode 1000000 / 3 gives 333333, and the last range takes the odd byte. 300000 / 4
  // would be 75000, so the minimum of 262144 applies and two ranges remain.
  const Case cases[] = {
      {"block size",
       {.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize},
       {{0, 262144}, {262144, 524288}, {524288, 600000}}},
      {"block size 0 means 262144",
       {.total = 300000, .block_size = 0, .mode = RangeGenMode::kBlockSize},
       {{0, 262144}, {262144, 300000}}},
      {"default three ways",
       {.total = 1000000, .parallel = 3, .mode = RangeGenMode::kDefault},
       {{0, 333333}, {333333, 666666}, {666666, 1000000}}},
      {"default raised to 262144",
       {.total = 300000, .parallel = 4, .mode = RangeGenMode::kDefault},
       {{0, 262144}, {262144, 300000}}},
      {"empty file", {.total = 0, .block_size = 262144, .mode = RangeGenMode::kBlockSize}, {}},
      {"unknown mode", {.total = 1000, .mode = static_cast<RangeGenMode>(7)}, {}},
  };
  for (const auto& c : cases) {
    RangeListGen gen(c.options);
    std::vector<int> indexes;
    EXPECT_EQ(Drain(gen, &indexes), c.want) << c.name;
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], int(i)) << c.name;
    if (c.options.mode == RangeGenMode::kBlockSize || c.options.mode == RangeGenMode::kDefault) {
      EXPECT_TRUE(gen.IsDone()) << c.name;
    }
  }
  RangeListGen def({.total = 1000000, .parallel = 3, .mode = RangeGenMode::kDefault});
  EXPECT_EQ(def.LoadBlockSize(), 333333);
  RangeListGen other({.total = 1000, .mode = static_cast<RangeGenMode>(7)});
  EXPECT_EQ(other.LoadBlockSize(), 0);
  EXPECT_EQ(RangeGenModeText(RangeGenMode::kBlockSize), "BlockSize");
  EXPECT_EQ(RangeGenModeText(RangeGenMode::kDefault), "Default");
}

TEST(RangeListGenTest, ConcurrentCallersGetDisjointRangesCoveringTheFile) {
  // The size is no multiple of the block: 2439 full blocks leave a last range of 2558 bytes.
  RangeListGen gen({.total = 10'000'019, .block_size = 4099, .mode = RangeGenMode::kBlockSize});
  std::mutex mu;
  std::vector<RangeValue> all;
  {
    // The threads join at the end of this scope, so `all` can be read afterwards without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (auto next = gen.GenRange().range) {
          std::lock_guard lock(mu);
          all.push_back({next->LoadBegin(), next->LoadEnd()});
        }
      });
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.begin < b.begin; });
  int64_t at = 0;
  for (auto& r : all) {
    // After sorting, a gap and an overlap both break this equality.
    ASSERT_EQ(r.begin, at);
    at = r.end;
  }
  EXPECT_EQ(at, 10'000'019);
}

TEST(RangeTest, AtomicOperationsAndDetails) {
  Range r(10, 20);
  EXPECT_EQ(r.Len(), 10);
  EXPECT_EQ(r.AddBegin(4), 14);
  r.StoreEnd(30);
  EXPECT_EQ(r.ShowDetails(), "{14-30}");
  RangeList list{std::make_shared<Range>(0, 5), nullptr, std::make_shared<Range>(7, 7)};
  // The null entry and the empty range 7-7 each add 0.
  EXPECT_EQ(RangeListLen(list), 5);
}

}  // namespace
}  // namespace velmora::download
