/*
 * Runs one download from probe to finish on the calling thread. Execute learns the length, checks
 * disk space, loads any saved state, plans the ranges, gives each range a worker and lets a
 * monitor drive them until they end. The saved state, when it fits, replaces the fresh plan of
 * ranges and block size. An optional hasher sits between the workers and the target and follows
 * what they write. Cancel reaches the running monitor through a pointer that both sides touch only
 * under mu_. Teardown order matters: workers are joined before the hash is finished, the progress
 * is saved or the hooks run.
 */
#include "download/downloader.h"

#include <algorithm>

#include <fmt/format.h>

#include "download/incremental_hasher.h"
#include "download/instance_state.h"
#include "download/monitor.h"
#include "download/trace.h"
#include "net/requester.h"
#include "platform/prealloc.h"
#include "util/stop_wait.h"

namespace velmora::download {

Downloader::Downloader(std::string durl, WriterAt* writer, BufferPool& buffers, std::optional<Config> config)
    : durl_(std::move(durl)), writer_(writer), buffers_(buffers), config_(config.value_or(Config{})) {}

Downloader::~Downloader() = default;

// The flag is kept as well as passed on, so a Cancel that comes before the monitor exists still
// stops Execute at its check. Nothing here clears it: later runs of the same object end there too.
void Downloader::Cancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  if (running_monitor_) running_monitor_->End(Error::Other("download canceled"));
}

namespace {

// The limits are exclusive: a file of 2097151 bytes gets blocks of 262144, one of 2097152 gets
// 1048576, and anything from 83886080 up gets 4194304.
int64_t BlockSizeFor(int64_t total) {
  if (total < 2097152) return kBlockSizeList[1];
  if (total < 10485760) return kBlockSizeList[2];
  if (total < 83886080) return kBlockSizeList[3];
  return kBlockSizeList[4];
}

// A saved state belongs to this file only when it fits its length; anything else starts afresh.
bool StateFits(const DownloadInstanceInfoExport& ex, int64_t length) {
  // Without ranges there would be no worker to resume, as a loaded state gets exactly one worker
  // per saved range.
  if (ex.total_size != length || ex.ranges.empty()) return false;
  if (ex.range_gen_mode != RangeGenMode::kBlockSize && ex.range_gen_mode != RangeGenMode::kDefault) return false;
  // gen_begin equal to the length is valid: every block was handed out and only the saved ranges
  // are left to finish.
  if (ex.gen_begin < 0 || ex.gen_begin > length) return false;
  if (ex.range_gen_mode == RangeGenMode::kBlockSize && ex.block_size <= 0) return false;
  for (const auto& r : ex.ranges)
    if (r.begin < 0 || r.end < 0 || r.end > length) return false;
  return true;
}

// The space the target still lacks for `length` bytes against what its file system has free.
std::expected<void, Error> CheckRoom(int fd, int64_t length, const Downloader::FreeSpaceFunc& free_space) {
  auto missing = platform::UnallocatedBytes(fd, length);
  auto free = free_space(fd);
  // Without the figures the download goes on; a full disk then fails its writes.
  if (!missing) {
    Trace("DEBUG: free space check error: {}\n", missing.error().Text());
    return {};
  }
  if (!free) {
    Trace("DEBUG: free space check error: {}\n", free.error());
    return {};
  }
  // A file that needs exactly what is free passes.
  if (*missing > *free)
    return std::unexpected(
        Error::Path(fmt::format("not enough free space: the file needs {} more bytes, {} are free", *missing, *free)));
  return {};
}

// The target's writer that tells the hasher what each write covered.
class HashingWriter : public WriterAt {
 public:
  HashingWriter(WriterAt& inner, IncrementalHasher& hasher) : inner_(inner), hasher_(hasher) {}
  std::expected<void, std::string> WriteAt(const char* data, size_t n, int64_t offset) override {
    auto wrote = inner_.WriteAt(data, n, offset);
    // Reported only after the write succeeded, so a failed write never counts as covered.
    if (wrote) hasher_.Written(offset, int64_t(n));
    return wrote;
  }
  int Fd() const override { return inner_.Fd(); }

 private:
  WriterAt& inner_;
  IncrementalHasher& hasher_;
};

// What a resumed download already has on disk: everything its ranges and its generator have not
// still to fetch.
void GiveWhatIsOnDisk(IncrementalHasher& hasher, const RangeList& ranges, const RangeListGen* gen, int64_t total) {
  // Collects the gaps, then reports their complement. With total 100, ranges 20-30 and 50-60 and
  // the generator at 80, the hasher is told of 0-20, 30-50 and 60-80.
  std::vector<std::pair<int64_t, int64_t>> missing;
  for (const auto& r : ranges)
    if (r && r->Len() > 0) missing.emplace_back(r->LoadBegin(), r->LoadEnd());
  if (gen && gen->LoadBegin() < total) missing.emplace_back(gen->LoadBegin(), total);
  // The walk below needs the gaps in ascending order, which the range list does not promise.
  std::sort(missing.begin(), missing.end());
  int64_t pos = 0;
  for (auto [begin, end] : missing) {
    if (begin > pos) hasher.Written(pos, begin - pos);
    // The maximum keeps pos from moving back when one gap lies inside another.
    pos = std::max(pos, end);
  }
  if (pos < total) hasher.Written(pos, total - pos);
}

}  // namespace

std::expected<void, Error> Downloader::Execute() {
  // A run that fails must not leave the hashes of an earlier one behind.
  hashes_.reset();
  if (!client_) return std::unexpected(Error::Other("downloader: no HTTP client"));
  if (!durl_check_) durl_check_ = DefaultDURLCheck;
  if (!free_space_)
    free_space_ = [](int fd) -> std::expected<int64_t, std::string> {
      auto free = platform::FreeSpace(fd);
      if (!free) return std::unexpected(free.error().Text());
      return *free;
    };

  // Probe.
  DownloadFirstInfo first;
  // Preset info skips the probe, and its empty AcceptRanges becomes "bytes", so such a download is
  // always a ranged one.
  if (first_info_) {
    first = *first_info_;
    if (first.AcceptRanges.empty()) first.AcceptRanges = "bytes";
  } else {
    auto probed = durl_check_(*client_, durl_);
    if (!probed) return std::unexpected(probed.error());
    auto& [length, answer] = *probed;
    int cls = answer.status_code / 100;
    if (cls == 4 || cls == 5) {
      // The body check may find a more precise error in the answer; if it finds none, the status
      // line is the error.
      if (body_check_)
        if (auto e = body_check_(answer.body)) return std::unexpected(*e);
      return std::unexpected(Error::Other(answer.status));
    }
    first.ContentLength = length;
    first.ContentMD5 = answer.Header("Content-MD5");
    first.ContentCRC32 = answer.Header("x-bs-meta-crc32");
    // A negative length means the size is unknown. The empty value makes the download single
    // below: one connection, no state file and no space check.
    first.AcceptRanges = length >= 0 ? "bytes" : "";
    first.Referer = answer.Header("Referer");
  }
  const std::vector<std::string> sources{durl_};
  const bool single = first.AcceptRanges.empty();

  // A file the disk cannot hold fails here, before its state file or any byte is written, rather
  // than when a block finds the disk full half way through.
  if (!single && writer_ && writer_->Fd() >= 0 && !config_.IsTest && first.ContentLength > 0)
    if (auto room = CheckRoom(writer_->Fd(), first.ContentLength, free_space_); !room)
      return std::unexpected(room.error());

  // Saved state.
  std::unique_ptr<InstanceState> state;
  std::optional<DownloadInstanceInfo> loaded;
  if (!single && !config_.InstanceStatePath.empty() && !config_.IsTest) {
    state = std::make_unique<InstanceState>(config_.InstanceStatePath, config_.InstanceStateStorageFormat, writer_);
    if (auto opened = state->Open(); !opened) return std::unexpected(opened.error());
    auto saved = state->Load();
    if (!saved) return std::unexpected(saved.error());
    if (*saved) {
      if (StateFits(**saved, first.ContentLength))
        loaded = (*saved)->GetInstanceInfo();
      else
        Trace("DEBUG: saved state does not fit a file of {} bytes, starting afresh\n", first.ContentLength);
    }
  }

  std::shared_ptr<DownloadStatus> status;
  if (loaded) {
    status = loaded->status;
  } else {
    status = std::make_shared<DownloadStatus>();
    status->SetTotalSize(first.ContentLength);
  }
  std::shared_ptr<RateLimit> rate_limit;
  if (config_.MaxRate >= 1) {
    rate_limit = std::make_shared<RateLimit>(config_.MaxRate);
    status->SetRateLimit(rate_limit);
  }
  // A destructor does the stopping so that every return from here on, early errors included, ends
  // the limiter.
  struct StopLimit {
    std::shared_ptr<RateLimit> limit;
    ~StopLimit() {
      if (limit) limit->Stop();
    }
  } stop_limit{rate_limit};

  const int64_t total = status->TotalSize();
  int parallel = 1;
  if (!single) {
    if (loaded) {
      parallel = static_cast<int>(loaded->ranges.size());
    } else {
      parallel = config_.MaxParallel;
      // A file smaller than kMinParallelSize gets one connection, one below twice that size at
      // most two, and so on up to MaxParallel.
      int64_t by_size = total / kMinParallelSize + 1;
      if (by_size < parallel) parallel = static_cast<int>(by_size);
    }
  }
  // Covers a MaxParallel of zero or less.
  parallel = std::max(parallel, 1);

  int64_t block_size = -1;
  if (!single) {
    if (loaded) {
      block_size = status->GetRangeListGen()->LoadBlockSize();
    } else if (config_.Mode == RangeGenMode::kBlockSize) {
      block_size = BlockSizeFor(total);
      status->SetRangeListGen(std::make_shared<RangeListGen>(
          RangeListGen::Options{.total = total, .begin = 0, .block_size = block_size, .mode = RangeGenMode::kBlockSize}));
    } else if (config_.Mode == RangeGenMode::kDefault) {
      auto gen = std::make_shared<RangeListGen>(
          RangeListGen::Options{.total = total, .parallel = parallel, .mode = RangeGenMode::kDefault});
      block_size = gen->LoadBlockSize();
      status->SetRangeListGen(gen);
    } else {
      return std::unexpected(Error::Other("Unknown RangeGenMode"));
    }
  }

  int64_t buffer_size = config_.CacheSize >= 1 ? config_.CacheSize : 8192;
  // A buffer larger than a block would be wasted: a CacheSize of 1048576 with blocks of 262144
  // gives buffers of 262144. A single download has block_size -1 and keeps its buffer size.
  if (block_size > 0 && block_size < buffer_size) buffer_size = block_size;
  buffers_.SetSyncPoolSize(static_cast<size_t>(buffer_size));

  WriterAt* writer = config_.IsTest ? nullptr : writer_;
  // Failure is only traced, since the download can go on without preallocation.
  if (writer && writer->Fd() >= 0 && total >= 0)
    if (auto pre = platform::PreAlloc(writer->Fd(), total); !pre)
      Trace("DEBUG: truncate file error: {}\n", pre.error().Text());

  RangeList ranges;
  if (loaded) {
    ranges = loaded->ranges;
  } else if (single) {
    // An empty range as placeholder, so that the loop below still creates one worker.
    ranges.push_back(std::make_shared<Range>(0, 0));
  } else {
    auto gen = status->GetRangeListGen();
    for (int i = 0; i < parallel; ++i) {
      auto next = gen->GenRange();
      // The generator may run out first; there are then fewer workers than `parallel`.
      if (!next.range) break;
      ranges.push_back(next.range);
    }
  }

  std::optional<IncrementalHasher> hasher;
  std::optional<HashingWriter> hashing_writer;
  if (hashing_ && writer && writer->Fd() >= 0 && total >= 0) {
    hasher.emplace(writer->Fd(), total);
    // Must happen before the workers exist, while the ranges still stand where the saved state
    // left them.
    if (loaded) GiveWhatIsOnDisk(*hasher, ranges, status->GetRangeListGen().get(), total);
    hasher->Start();
    writer = &hashing_writer.emplace(*writer, *hasher);
  }

  std::mutex write_mu;
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string& url = sources[i % sources.size()];
    workers.push_back(std::make_unique<Worker>(static_cast<int>(i), url, first.Referer, first.AcceptRanges, *client_,
                                               writer, write_mu, total, ranges[i], read_timeout_, buffers_));
  }

  // On the heap: the thread sanitizer forgets a mutex when its memory is freed, never when a stack
  // frame ends, and would mix this run's locks up with those of a later run at the same address.
  auto monitor_owner = std::make_unique<Monitor>(workers, status, state.get(), parallel > 1);
  Monitor& monitor = *monitor_owner;
  monitor.SetCheckInterval(check_interval_);
  {
    // Checking the flag and publishing the monitor under one lock leaves no gap in which a Cancel
    // could be lost. This return calls none of the hooks.
    std::lock_guard lock(mu_);
    if (canceled_) return std::unexpected(Error::Other("download canceled"));
    running_monitor_ = &monitor;
  }
  status->SetStartTime(DownloadStatus::Clock::now());
  if (on_execute_) on_execute_();

  std::jthread reporter;
  if (on_status_) {
    // The status callback runs on this thread, not the caller's, and first after a second, so a
    // short download may report nothing. It borrows the workers by reference and must be joined
    // before they go.
    reporter = std::jthread([&](std::stop_token st) {
      WorkerVisitor visitor = [&](const RangeWorkerFunc& f) {
        for (size_t i = 0; i < workers.size(); ++i)
          if (!f(static_cast<int>(i), *workers[i])) return;
      };
      while (PauseFor(st, std::chrono::seconds(1))) on_status_(*status, visitor);
    });
  }

  std::optional<Error> err = monitor.Execute();
  {
    // Cleared before the monitor is destroyed, so a late Cancel finds null rather than a dead
    // object.
    std::lock_guard lock(mu_);
    running_monitor_ = nullptr;
  }
  // All are told to stop before the first join, so their endings overlap instead of adding up.
  for (auto& w : workers) w->Cancel();
  for (auto& w : workers) w->Join();
  // Joined before the hooks, so no status call follows on_success_ or on_finish_.
  if (reporter.joinable()) {
    reporter.request_stop();
    reporter.join();
  }
  bool canceled;
  {
    // Copied so that the hooks run without mu_ held; one that called Cancel would otherwise
    // deadlock.
    std::lock_guard lock(mu_);
    canceled = canceled_;
  }
  if (!err && hasher) {
    auto hashed = hasher->Finish();
    if (!hashed) {
      // Bytes written twice (a restart without ranges, a write racing a split) or a read error:
      // the file as it now lies is hashed once more, front to back.
      Trace("DEBUG: incremental hashing: {}, hashing the file again\n", hashed.error());
      IncrementalHasher again(writer_->Fd(), total);
      again.Written(0, total);
      hashed = again.Finish();
    }
    // A failed hash does not fail the download: Hashes() just stays empty.
    if (hashed) hashes_ = std::move(*hashed);
    else Trace("DEBUG: hashing the file: {}\n", hashed.error());
  }
  if (!err) {
    if (on_success_) on_success_();
    if (state) state->Remove();
  } else {
    // Keep the progress the workers made since the monitor's last save.
    monitor.Save();
    // Called only when the run failed as well: a Cancel that came too late to stop the download
    // leaves it a success.
    if (canceled && on_cancel_) on_cancel_();
  }
  if (on_finish_) on_finish_();
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace velmora::download
