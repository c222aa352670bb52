/*
 * Fetches one range of a file over HTTP and writes it at its position in the target. Start puts a
 * run on its own thread; Execute sends the request, whose callbacks check the answer (Head) and
 * fill a pooled buffer (Body), which Flush writes out. Each run collects one verdict, the first
 * reason to end, and Finish publishes it as status and error. The range's begin is the progress
 * mark: it moves only after a write, so a later run resumes there. Reset and Cancel reach a run
 * through its RunSignals.
 */
#include "download/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "download/probe.h"
#include "download/trace.h"
#include "net/requester.h"

namespace velmora::download {

// pwrite may take fewer bytes than asked, so the loop goes on with the rest: 100 bytes at offset 0
// with 60 taken leaves 40 at offset 60. An interrupted call is repeated unchanged.
std::expected<void, std::string> FdWriterAt::WriteAt(const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write at {}: {}", offset, std::strerror(errno)));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

std::string StatusText(StatusCode code) {
  switch (code) {
    case StatusCode::kPending: return "初始化";
    case StatusCode::kSuccessed: return "成功";
    case StatusCode::kWaitToWrite_Response: return "等待响应";
    case StatusCode::kDownloading: return "下载中";
    case StatusCode::kWaitToWrite: return "等待写入数据";
    case StatusCode::kInternalError: return "内部错误";
    case StatusCode::kTooManyConnections: return "连接数太多";
    case StatusCode::kNetError: return "网络错误";
    case StatusCode::kFailed: return "下载失败";
    case StatusCode::kPaused: return "已暂停";
    case StatusCode::kReseted: return "已重设连接";
    case StatusCode::kCanceled: return "已取消";
  }
  return "未知状态码";
}


// Each run has its own set, shared by the worker and the run thread, so a stop meant for an old
// run cannot end its successor.
struct Worker::RunSignals {
  std::stop_source stop;  // ends the current request
  std::atomic<bool> reset{false};
  std::atomic<bool> cancel{false};
};

Worker::Worker(int id, std::string url, std::string referer, std::string accept_ranges, net::HTTPClient& client,
               WriterAt* writer, std::mutex& write_mu, int64_t total_size, std::shared_ptr<Range> range,
               std::chrono::milliseconds read_timeout, BufferPool& buffers)
    : id_(id),
      url_(std::move(url)),
      referer_(std::move(referer)),
      accept_ranges_(std::move(accept_ranges)),
      client_(client),
      writer_(writer),
      write_mu_(write_mu),
      total_size_(total_size),
      range_(std::move(range)),
      read_timeout_(read_timeout),
      buffers_(buffers) {}

// The run threads use `this`, so they must have left before the members go.
Worker::~Worker() {
  Cancel();
  Join();
}

bool Worker::Completed() const {
  auto s = GetStatus();
  return s == StatusCode::kSuccessed || s == StatusCode::kCanceled;
}

bool Worker::Failed() const {
  int s = status_.load();
  // Relies on the numeric order of StatusCode: kInternalError (5) to kFailed (8) are the failures.
  return s >= 5 && s <= 8;
}

std::optional<Error> Worker::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Worker::Start() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < threads_.size();) {
    // Only threads that have flagged their end are joined here. Joining a live one while holding
    // mu_ would deadlock, because its run still needs mu_ in Finish.
    if (thread_done_[i]->load()) {
      threads_[i].join();
      threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
      thread_done_.erase(thread_done_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  auto signals = std::make_shared<RunSignals>();
  current_ = signals;
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_done_.push_back(done);
  threads_.emplace_back([this, signals, done] {
    Execute(signals);
    done->store(true);
  });
}

void Worker::Reset() {
  {
    std::lock_guard lock(mu_);
    if (!current_) {
      Trace("DEBUG: worker: resetFunc not set");
      return;
    }
    // The flag is set before the stop request, so a run woken by the stop already finds the reason
    // in Stopped.
    current_->reset.store(true);
    current_->stop.request_stop();
  }
  // mu_ is released by now, as Start locks it again.
  SetStatus(StatusCode::kPending);
  Start();
}

void Worker::Cancel() {
  std::lock_guard lock(mu_);
  if (!current_) return;
  current_->cancel.store(true);
  current_->stop.request_stop();
}

void Worker::Join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under mu_ but joined after its release, since a run that is ending
    // locks mu_ itself.
    threads = std::move(threads_);
    threads_.clear();
    thread_done_.clear();
  }
  threads.clear();  // joins
}

// Error and status change together under mu_. The callback runs after the lock is released, so it
// can call Err, but exec_mu_ is still held by the run.
void Worker::Finish(StatusCode status, std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    SetStatus(status);
  }
  if (on_run_end_) on_run_end_();
}

// One run's request and what it has decided so far.
struct Worker::Run {
  std::shared_ptr<RunSignals> signals;
  bool ranged = false;
  std::optional<StatusCode> decided;
  std::optional<Error> decided_err;
  std::optional<ScopedBuffer> buffer;
  size_t filled = 0;
  bool head_seen = false;

  void Decide(StatusCode s, std::optional<Error> e = std::nullopt) {
    decided = s;
    decided_err = std::move(e);
  }
  // The stop a reset or cancel asked for, if any.
  std::optional<StatusCode> Stopped() const {
    // Reset is asked first, so a run that was both cancelled and reset ends as kReseted.
    if (signals->reset.load()) return StatusCode::kReseted;
    if (signals->cancel.load()) return StatusCode::kCanceled;
    return std::nullopt;
  }
};

void Worker::Execute(std::shared_ptr<RunSignals> signals) {
  // A restarted run waits here until the previous one has left.
  std::lock_guard exec(exec_mu_);
  {
    std::lock_guard lock(mu_);
    err_.reset();
  }
  SetStatus(StatusCode::kPending);
  // Catches a cancel that came while this run waited for exec_mu_.
  if (signals->cancel.load()) return Finish(StatusCode::kCanceled, std::nullopt);
  Run run;
  run.signals = std::move(signals);
  run.ranged = !accept_ranges_.empty();
  if (!Prepare(run)) return Finish(StatusCode::kSuccessed, std::nullopt);

  SetStatus(StatusCode::kWaitToWrite_Response);
  auto res = client_.Req(BuildRequest(run));
  Conclude(run, res);
  run.buffer.reset();  // back to the pool before others see the final status
  // Conclude decides on each of its paths, so `decided` holds a value here.
  Finish(*run.decided, std::move(run.decided_err));
}

bool Worker::Prepare(Run& run) {
  if (run.ranged) {
    int64_t len = range_->Len();
    if (len <= 0) {
      if (len < 0) Trace("DEBUG: RangeLen is negative at begin: {}, {}\n", range_->ShowDetails(), len);
      return false;
    }
  } else if (int64_t written = range_->LoadBegin(); written > 0) {
    // Without ranges a new request starts from the first byte again; forget what was counted.
    download_status_->AddDownloaded(-written);
    // An unranged run adds its bytes to the total as it writes them (see Flush), so the total
    // steps back along with the downloaded count.
    download_status_->AddTotalSize(-written);
    range_->StoreBegin(0);
  }
  return true;
}

net::Request Worker::BuildRequest(Run& run) {
  net::Request req;
  req.url = url_;
  if (!referer_.empty()) req.header["Referer"] = referer_;
  // The range's end is exclusive but the header's is inclusive: begin 100 and end 200 ask for
  // 100-199.
  if (run.ranged)
    req.header["Range"] = fmt::format("{}={}-{}", accept_ranges_, range_->LoadBegin(), range_->LoadEnd() - 1);
  req.stop = run.signals->stop.get_token();
  if (read_timeout_.count() > 0) req.read_timeout = read_timeout_;
  // Both callbacks hold `run` by reference; it lives in Execute's frame until the request has
  // returned.
  req.on_response = [this, &run](const net::Response& r) {
    return Head(run, r.status_code, r.status, r.content_length, r.header.Get("Content-Range"));
  };
  req.on_body = [this, &run](std::string_view piece) { return Body(run, piece); };
  return req;
}

bool Worker::Head(Run& run, int code, const std::string& status_line, int64_t content_length,
                  const std::string& content_range) {
  run.head_seen = true;
  if (code == 200 || code == 206) {
    if (run.ranged) {
      // A 200 answer carrying the whole file is refused here unless the range covers just as many
      // bytes; otherwise foreign bytes would be written at the range's position.
      int64_t need = range_->Len();
      if (content_length != need) {
        run.Decide(StatusCode::kNetError,
                   Error::Other(fmt::format("Content-Length is unexpected: {}, need {}", content_length, need)));
        return false;
      }
      if (total_size_ >= 0) {
        int64_t total = ParseContentRange(content_range);
        // A total that differs means the answer describes a file of another size. A parsed total
        // of 0 or less is let through.
        if (total > 0 && total != total_size_) {
          run.Decide(StatusCode::kInternalError,
                     Error::Other(fmt::format("Content-Range total length is unexpected: {}, need {}", total, total_size_)));
          return false;
        }
      }
    }
    // Taken only once the answer is accepted, so a refused request uses no buffer. Body relies on
    // it being there.
    run.buffer.emplace(buffers_);
    return true;
  }
  switch (code) {
    case 403:
    case 404:
    case 416:
      run.Decide(StatusCode::kInternalError, Error::Other(status_line));
      break;
    case 406:
      run.Decide(StatusCode::kNetError, Error::Other(status_line));
      break;
    case 429:
    case 509:
      run.Decide(StatusCode::kTooManyConnections, Error::Other(status_line));
      break;
    default:
      run.Decide(StatusCode::kNetError, Error::Other(fmt::format("unexpected http status code, {}, {}", code, status_line)));
  }
  return false;
}

bool Worker::Body(Run& run, std::string_view piece) {
  while (!piece.empty()) {
    if (auto stopped = run.Stopped()) {
      run.Decide(*stopped);
      return false;
    }
    SetStatus(StatusCode::kDownloading);
    // A piece larger than the free space is taken in several rounds, with a Flush between them.
    size_t take = std::min(piece.size(), run.buffer->size() - run.filled);
    // Speed counts bytes as they arrive; the downloaded amount grows only in Flush, after the
    // write.
    download_status_->AddSpeedsDownloaded(static_cast<int64_t>(take));
    speeds_.Add(static_cast<int64_t>(take));
    std::memcpy(run.buffer->data() + run.filled, piece.data(), take);
    run.filled += take;
    piece.remove_prefix(take);
    // Also flushes a partly filled buffer once it holds the rest of the range: with 100 bytes left
    // and a buffer of 64, it writes 64 and then 36.
    bool full = run.filled == run.buffer->size() || (run.ranged && static_cast<int64_t>(run.filled) >= range_->Len());
    if (full && !Flush(run)) return false;
  }
  return true;
}

bool Worker::Flush(Run& run) {
  if (run.filled == 0) return true;
  int64_t n = static_cast<int64_t>(run.filled);
  run.filled = 0;
  std::optional<StatusCode> end_status;
  if (run.ranged) {
    int64_t remaining = range_->Len();
    if (remaining <= 0) {
      run.Decide(StatusCode::kCanceled, Error::Other("worker already complete"));
      return false;
    }
    if (n > remaining) {
      // A split moved the end below what was read: keep what is still ours.
      n = remaining;
      // With 80 bytes buffered and the end now only 50 ahead, 50 are written, 30 dropped, and the
      // run ends as canceled.
      end_status = StatusCode::kCanceled;
    } else if (n == remaining) {
      end_status = StatusCode::kSuccessed;
    }
  }
  // Without a writer the bytes are counted but not stored.
  if (writer_) {
    SetStatus(StatusCode::kWaitToWrite);
    std::expected<void, std::string> wrote;
    {
      std::lock_guard lock(write_mu_);
      wrote = writer_->WriteAt(run.buffer->data(), static_cast<size_t>(n), range_->LoadBegin());
    }
    if (!wrote) {
      // The local disk refused (full, over quota, file too large): another try cannot help.
      run.Decide(StatusCode::kInternalError, Error::Path(wrote.error()));
      return false;
    }
    SetStatus(StatusCode::kDownloading);
  }
  // Must follow the successful write: a restarted run asks from this position, so moving it
  // earlier would leave a gap after a failed write.
  range_->AddBegin(n);
  download_status_->AddDownloaded(n);
  if (!run.ranged) download_status_->AddTotalSize(n);
  if (end_status) {
    run.Decide(*end_status);
    return false;
  }
  return true;
}

void Worker::Conclude(Run& run, const std::expected<net::Response, net::HttpError>& res) {
  if (!run.decided && !run.head_seen && res) {
    // An answer without body bytes never reached the streaming callbacks.
    if (Head(run, res->status_code, res->status, res->content_length, res->header.Get("Content-Range")) &&
        run.ranged && range_->Len() > 0)
      run.Decide(StatusCode::kFailed, Error::Other("unexpected EOF"));
  }
  // A verdict from the callbacks stands, whatever `res` says.
  if (run.decided) return;
  if (!run.head_seen) {
    // A stopped request can also return without an answer, so the stop is checked before calling
    // it a network error.
    if (auto stopped = run.Stopped())
      run.Decide(*stopped);
    else
      run.Decide(StatusCode::kNetError, Error::Other(res ? std::string("no answer") : res.error().message));
    return;
  }
  // The body ended, completely or not; what arrived is written.
  if (!Flush(run)) return;
  // Checked after the Flush, so bytes already received are kept when a reset or cancel arrives.
  if (auto stopped = run.Stopped()) {
    run.Decide(*stopped);
  } else if (run.ranged) {
    // The range decides, not `res`: a connection error after the last needed byte is still a
    // success.
    if (range_->Len() <= 0)
      run.Decide(StatusCode::kSuccessed);
    else
      run.Decide(StatusCode::kFailed, Error::Other(res ? std::string("unexpected EOF") : res.error().message));
  } else if (res) {
    // No range length to compare with here, so a request that returned without error counts as
    // complete.
    run.Decide(StatusCode::kSuccessed);
  } else {
    run.Decide(StatusCode::kFailed, Error::Other(res.error().message));
  }
}

}  // namespace velmora::download
