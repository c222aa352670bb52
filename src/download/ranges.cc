/*
 * Cuts a file into consecutive half-open ranges. Each GenRange call moves begin_ to the end of the
 * range it returns, so the ranges leave no gap and do not overlap, until begin_ reaches total_.
 * The mutex covers this cursor, the block size and the count; a range already handed out changes
 * through its own atomics instead.
 */
#include "download/ranges.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::download {

std::string RangeGenModeText(RangeGenMode mode) {
  switch (mode) {
    case RangeGenMode::kDefault:
      return "Default";
    case RangeGenMode::kBlockSize:
      return "BlockSize";
  }
  return std::to_string(static_cast<int32_t>(mode));
}

std::string Range::ShowDetails() const { return fmt::format("{{{}-{}}}", LoadBegin(), LoadEnd()); }

int64_t RangeListLen(const RangeList& list) {
  int64_t sum = 0;
  for (const auto& r : list)
    if (r) sum += r->Len();
  return sum;
}

RangeListGen::RangeListGen(Options options)
    : total_(options.total),
      mode_(options.mode),
      begin_(options.begin),
      block_size_(options.block_size),
      parallel_(options.parallel),
      count_(options.count) {}

int64_t RangeListGen::LoadBegin() const {
  std::lock_guard lock(mu_);
  return begin_;
}

bool RangeListGen::IsDone() const {
  std::lock_guard lock(mu_);
  return begin_ >= total_;
}

int64_t RangeListGen::LoadBlockSize() {
  std::lock_guard lock(mu_);
  return LoadBlockSizeLocked();
}

// The caller holds mu_. Default mode computes the size once, from the bytes left at that moment;
// recomputing it as begin_ advances would shrink every later range.
int64_t RangeListGen::LoadBlockSizeLocked() {
  switch (mode_) {
    case RangeGenMode::kBlockSize:
      return block_size_;
    case RangeGenMode::kDefault:
      if (block_size_ <= 0) {
        int parallel = std::max(parallel_, 1);
        block_size_ = std::max<int64_t>((total_ - begin_) / parallel, kDefaultGenBlockSize);
      }
      return block_size_;
  }
  return 0;
}

RangeListGen::Next RangeListGen::GenRange() {
  std::lock_guard lock(mu_);
  if (parallel_ < 1) parallel_ = 1;
  switch (mode_) {
    case RangeGenMode::kBlockSize: {
      if (block_size_ < 1) block_size_ = kDefaultGenBlockSize;
      // At the end the index equals the number of ranges handed out and nothing advances, so
      // further calls are harmless.
      if (begin_ >= total_) return {count_, nullptr};
      ++count_;
      int64_t end = std::min(begin_ + block_size_, total_);
      auto r = std::make_shared<Range>(begin_, end);
      begin_ = end;
      return {count_ - 1, std::move(r)};
    }
    case RangeGenMode::kDefault: {
      int64_t block = LoadBlockSizeLocked();
      if (begin_ >= total_) return {count_, nullptr};
      ++count_;
      // The last range takes the rest: 10000003 bytes for 4 give a block of 2500000, and the
      // fourth range picks up the 3 bytes the division dropped.
      int64_t end = count_ < parallel_ ? begin_ + block : total_;
      // The minimum block can overshoot a small file: 300000 bytes for 4 end after two ranges, the
      // second being 262144 to 300000.
      end = std::min(end, total_);
      auto r = std::make_shared<Range>(begin_, end);
      begin_ = end;
      return {count_ - 1, std::move(r)};
    }
  }
  return {0, nullptr};
}

}  // namespace velmora::download
