// Byte ranges of a download and the generator that cuts a file into them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::download {

// The smallest share of a file worth a connection of its own.
inline constexpr int64_t kMinParallelSize = 262144;

enum class RangeGenMode : int32_t { kDefault = 0, kBlockSize = 1 };

// "Default", "BlockSize"; any other value renders as its number.
std::string RangeGenModeText(RangeGenMode mode);

// The half-open interval [Begin, End) still to fetch. Thread-safe: a worker advances the begin while
// the monitor moves the end (split) or replaces both (new block); every access is atomic.
class Range {
 public:
  Range() = default;
  Range(int64_t begin, int64_t end) : begin_(begin), end_(end) {}
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;

  int64_t LoadBegin() const { return begin_.load(std::memory_order_acquire); }
  int64_t LoadEnd() const { return end_.load(std::memory_order_acquire); }
  void StoreBegin(int64_t v) { begin_.store(v, std::memory_order_release); }
  void StoreEnd(int64_t v) { end_.store(v, std::memory_order_release); }
  // Adds `delta` to the begin and returns the new begin.
  int64_t AddBegin(int64_t delta) { return begin_.fetch_add(delta, std::memory_order_acq_rel) + delta; }
  int64_t Len() const { return LoadEnd() - LoadBegin(); }
  // "{begin-end}".
  std::string ShowDetails() const;

 private:
  std::atomic<int64_t> begin_{0};
  std::atomic<int64_t> end_{0};
};

// Ranges shared between the workers that fetch them and the state that saves them.
using RangeList = std::vector<std::shared_ptr<Range>>;

// Sum of the lengths of the present entries.
int64_t RangeListLen(const RangeList& list);

inline constexpr int64_t kDefaultGenBlockSize = 262144;

// Hands out the ranges of one file, in order. Thread-safe.
class RangeListGen {
 public:
  struct Options {
    int64_t total = 0;       // file size
    int64_t begin = 0;       // start of the part not handed out yet
    int64_t block_size = 0;  // BlockSize mode: length of each range; Default mode: fixed on first use
    int parallel = 0;        // Default mode: number of ranges to cut
    int count = 0;           // ranges already handed out
    RangeGenMode mode = RangeGenMode::kBlockSize;
  };
  explicit RangeListGen(Options options);

  struct Next {
    int index = 0;                 // position of the range among those handed out
    std::shared_ptr<Range> range;  // null: nothing left
  };
  Next GenRange();

  int64_t LoadBegin() const;
  // BlockSize mode: the block size; Default mode: fixes and returns the per-range size; else 0.
  int64_t LoadBlockSize();
  bool IsDone() const;
  RangeGenMode Mode() const { return mode_; }
  int64_t Total() const { return total_; }

 private:
  int64_t LoadBlockSizeLocked();

  const int64_t total_;
  const RangeGenMode mode_;
  mutable std::mutex mu_;
  int64_t begin_;       // guarded by mu_
  int64_t block_size_;  // guarded by mu_
  int parallel_;        // guarded by mu_
  int count_;           // guarded by mu_
};

}  // namespace velmora::download
