#include "download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "baidu/requester.h"
#include "baidu/trace.h"
#include "download/buffer_pool.h"
#include "platform/prealloc.h"

namespace velmora::download {

namespace {

constexpr size_t kProbeBodyLimit = 65536;

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (!baidu::TraceEnabled()) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  baidu::TraceInfo("DOWNLOADER", line);
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ProbeAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : header)
    if (IEquals(k, name)) return v;
  return "";
}

std::expected<ProbeAnswer, Error> ProbeGet(baidu::HTTPClient& client, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  ProbeAnswer answer;
  bool seen = false;
  baidu::Request req;
  req.url = url;
  for (const auto& [k, v] : headers) req.header[k] = v;
  req.on_response = [&](const baidu::Response& head) {
    seen = true;
    answer.status_code = head.status_code;
    answer.status = head.status;
    answer.header = head.header.Items();
    // A successful answer's body is the downloader's business, not the probe's: stop here.
    return head.status_code >= 400;
  };
  req.on_body = [&](std::string_view piece) {
    size_t room = kProbeBodyLimit - std::min(kProbeBodyLimit, answer.body.size());
    answer.body.append(piece.substr(0, room));
    return answer.body.size() < kProbeBodyLimit;
  };
  auto res = client.Req(std::move(req));
  if (seen) return answer;
  if (!res) return std::unexpected(Error::Other(res.error().message));
  answer.status_code = res->status_code;
  answer.status = res->status;
  answer.header = res->header.Items();
  answer.body = res->body.substr(0, kProbeBodyLimit);
  return answer;
}

std::expected<std::pair<int64_t, ProbeAnswer>, Error> DefaultDURLCheck(baidu::HTTPClient& client,
                                                                       const std::string& url) {
  auto answer = ProbeGet(client, url, {});
  if (!answer) return std::unexpected(answer.error());
  int64_t length = -1;
  std::string cl = answer->Header("Content-Length");
  if (!cl.empty() && AllDigits(cl)) std::from_chars(cl.data(), cl.data() + cl.size(), length);
  return std::pair{length, std::move(*answer)};
}

int64_t ParseContentRange(std::string_view header) {
  // "<unit> <first>-<last>/<total>", digits possibly empty; the total is what matters.
  auto space = header.rfind(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view rest = header.substr(space + 1);
  auto dash = rest.find('-');
  auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return -1;
  std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1, slash - dash - 1),
                   total = rest.substr(slash + 1);
  if (!AllDigits(first) || !AllDigits(last) || !AllDigits(total) || total.empty()) return -1;
  int64_t v = -1;
  auto [p, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
  if (ec != std::errc() || p != total.data() + total.size()) return -1;
  return v;
}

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

// ---- Worker ----

struct Worker::RunSignals {
  std::stop_source stop;  // ends the current request
  std::atomic<bool> reset{false};
  std::atomic<bool> cancel{false};
};

Worker::Worker(int id, std::string url, std::string referer, std::string accept_ranges, baidu::HTTPClient& client,
               WriterAt* writer, std::mutex& write_mu, int64_t total_size, std::shared_ptr<Range> range,
               std::chrono::milliseconds read_timeout)
    : id_(id),
      url_(std::move(url)),
      referer_(std::move(referer)),
      accept_ranges_(std::move(accept_ranges)),
      client_(client),
      writer_(writer),
      write_mu_(write_mu),
      total_size_(total_size),
      range_(std::move(range)),
      read_timeout_(read_timeout) {}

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
  return s >= 5 && s <= 8;
}

std::optional<Error> Worker::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Worker::Start() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < threads_.size();) {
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
    current_->reset.store(true);
    current_->stop.request_stop();
  }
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
    threads = std::move(threads_);
    threads_.clear();
    thread_done_.clear();
  }
  threads.clear();  // joins
}

void Worker::Finish(StatusCode status, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  SetStatus(status);
}

void Worker::Execute(std::shared_ptr<RunSignals> signals) {
  // A restarted run waits here until the previous one has left.
  std::lock_guard exec(exec_mu_);
  {
    std::lock_guard lock(mu_);
    err_.reset();
  }
  SetStatus(StatusCode::kPending);
  if (signals->cancel.load()) return Finish(StatusCode::kCanceled, std::nullopt);
  const bool ranged = !accept_ranges_.empty();
  if (ranged) {
    int64_t len = range_->Len();
    if (len <= 0) {
      if (len < 0) Trace("DEBUG: RangeLen is negative at begin: {}, {}\n", range_->ShowDetails(), len);
      return Finish(StatusCode::kSuccessed, std::nullopt);
    }
  } else if (int64_t written = range_->LoadBegin(); written > 0) {
    // Without ranges a new request starts from the first byte again; forget what was counted.
    download_status_->AddDownloaded(-written);
    download_status_->AddTotalSize(-written);
    range_->StoreBegin(0);
  }

  baidu::Request req;
  req.url = url_;
  if (!referer_.empty()) req.header["Referer"] = referer_;
  if (ranged) req.header["Range"] = fmt::format("{}={}-{}", accept_ranges_, range_->LoadBegin(), range_->LoadEnd() - 1);
  req.stop = signals->stop.get_token();
  if (read_timeout_.count() > 0) req.read_timeout = read_timeout_;

  std::optional<StatusCode> decided;
  std::optional<Error> decided_err;
  auto decide = [&](StatusCode s, std::optional<Error> e = std::nullopt) {
    decided = s;
    decided_err = std::move(e);
  };
  std::optional<ScopedBuffer> buffer;
  size_t filled = 0;
  bool head_seen = false;

  // Writes the buffered bytes at the range's begin. False: the run ends (status decided).
  auto flush = [&]() -> bool {
    if (filled == 0) return true;
    int64_t n = static_cast<int64_t>(filled);
    filled = 0;
    std::optional<StatusCode> end_status;
    if (ranged) {
      int64_t remaining = range_->Len();
      if (remaining <= 0) {
        decide(StatusCode::kCanceled, Error::Other("worker already complete"));
        return false;
      }
      if (n > remaining) {
        // A split moved the end below what was read: keep what is still ours.
        n = remaining;
        end_status = StatusCode::kCanceled;
      } else if (n == remaining) {
        end_status = StatusCode::kSuccessed;
      }
    }
    if (writer_) {
      SetStatus(StatusCode::kWaitToWrite);
      std::expected<void, std::string> wrote;
      {
        std::lock_guard lock(write_mu_);
        wrote = writer_->WriteAt(buffer->data(), static_cast<size_t>(n), range_->LoadBegin());
      }
      if (!wrote) {
        decide(StatusCode::kInternalError, Error::Other(wrote.error()));
        return false;
      }
      SetStatus(StatusCode::kDownloading);
    }
    range_->AddBegin(n);
    download_status_->AddDownloaded(n);
    if (!ranged) download_status_->AddTotalSize(n);
    if (end_status) {
      decide(*end_status);
      return false;
    }
    return true;
  };

  // Judges the answer's status line and headers. False: the run ends (status decided).
  auto head = [&](int code, const std::string& status_line, int64_t content_length, const std::string& content_range) {
    head_seen = true;
    if (code == 200 || code == 206) {
      if (ranged) {
        int64_t need = range_->Len();
        if (content_length != need) {
          decide(StatusCode::kNetError, Error::Other(fmt::format("Content-Length is unexpected: {}, need {}", content_length, need)));
          return false;
        }
        if (total_size_ >= 0) {
          int64_t total = ParseContentRange(content_range);
          if (total > 0 && total != total_size_) {
            decide(StatusCode::kInternalError,
                   Error::Other(fmt::format("Content-Range total length is unexpected: {}, need {}", total, total_size_)));
            return false;
          }
        }
      }
      buffer.emplace(GlobalBufferPool());
      return true;
    }
    switch (code) {
      case 403:
      case 404:
      case 416:
        decide(StatusCode::kInternalError, Error::Other(status_line));
        break;
      case 406:
        decide(StatusCode::kNetError, Error::Other(status_line));
        break;
      case 429:
      case 509:
        decide(StatusCode::kTooManyConnections, Error::Other(status_line));
        break;
      default:
        decide(StatusCode::kNetError, Error::Other(fmt::format("unexpected http status code, {}, {}", code, status_line)));
    }
    return false;
  };

  req.on_response = [&](const baidu::Response& r) {
    return head(r.status_code, r.status, r.content_length, r.header.Get("Content-Range"));
  };
  req.on_body = [&](std::string_view piece) {
    while (!piece.empty()) {
      if (signals->reset.load()) {
        decide(StatusCode::kReseted);
        return false;
      }
      if (signals->cancel.load()) {
        decide(StatusCode::kCanceled);
        return false;
      }
      SetStatus(StatusCode::kDownloading);
      size_t take = std::min(piece.size(), buffer->size() - filled);
      download_status_->AddSpeedsDownloaded(static_cast<int64_t>(take));
      speeds_.Add(static_cast<int64_t>(take));
      std::memcpy(buffer->data() + filled, piece.data(), take);
      filled += take;
      piece.remove_prefix(take);
      bool full = filled == buffer->size() || (ranged && static_cast<int64_t>(filled) >= range_->Len());
      if (full && !flush()) return false;
    }
    return true;
  };

  SetStatus(StatusCode::kWaitToWrite_Response);
  auto res = client_.Req(std::move(req));

  if (!decided && !head_seen && res) {
    // An answer without body bytes never reached the streaming callbacks.
    if (head(res->status_code, res->status, res->content_length, res->header.Get("Content-Range")) && ranged &&
        range_->Len() > 0)
      decide(StatusCode::kFailed, Error::Other("unexpected EOF"));
  }
  if (!decided) {
    if (!head_seen) {
      if (signals->reset.load())
        decide(StatusCode::kReseted);
      else if (signals->cancel.load())
        decide(StatusCode::kCanceled);
      else
        decide(StatusCode::kNetError, Error::Other(res ? std::string("no answer") : res.error().message));
    } else if (flush()) {
      // The body ended, completely or not; what arrived is written.
      if (signals->reset.load()) {
        decide(StatusCode::kReseted);
      } else if (signals->cancel.load()) {
        decide(StatusCode::kCanceled);
      } else if (ranged) {
        if (range_->Len() <= 0)
          decide(StatusCode::kSuccessed);
        else
          decide(StatusCode::kFailed, Error::Other(res ? std::string("unexpected EOF") : res.error().message));
      } else if (res) {
        decide(StatusCode::kSuccessed);
      } else {
        decide(StatusCode::kFailed, Error::Other(res.error().message));
      }
    }
  }
  buffer.reset();  // back to the pool before others see the final status
  Finish(*decided, std::move(decided_err));
}

// ---- ResetController ----

void ResetController::ExpireLocked() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](auto t) { return now - t >= window_; });
}

void ResetController::AddResetNum() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  entries_.push_back(std::chrono::steady_clock::now());
}

bool ResetController::CanReset() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  return static_cast<int>(entries_.size()) < max_;
}

// ---- Instance state ----

// The instance-state file. Saving writes a temporary file beside it and renames it over, so a
// crash leaves the previous or the new state, never a mix. Not thread-safe; the monitor thread
// alone saves.
class Downloader::InstanceState {
 public:
  InstanceState(std::string path, InstanceStateStorageFormat format) : path_(std::move(path)), format_(format) {}

  std::expected<void, Error> Open() {
    if (opened_) return std::unexpected(Error::Other("already initInstanceState"));
    // Its presence marks the target unfinished, from before the first byte is written.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::Path(fmt::format("open {}: {}", path_, std::strerror(errno))));
    ::close(fd);
    opened_ = true;
    return {};
  }

  // The saved state, none for an empty or undecodable file; error for an unreadable one.
  std::expected<std::optional<DownloadInstanceInfoExport>, Error> Load() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return std::unexpected(Error::Path(fmt::format("stat {}: {}", path_, std::strerror(errno))));
    if (st.st_size > 4294967295LL) return std::unexpected(Error::Other("savePath too large"));
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::Path(fmt::format("open {}: {}", path_, std::strerror(errno))));
    std::string data;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (data.empty()) return std::optional<DownloadInstanceInfoExport>{};
    auto decoded = DecodeInstanceInfo(data, format_);
    if (!decoded) {
      Trace("DEBUG: InstanceInfo unmarshal error: {}\n", decoded.error());
      return std::optional<DownloadInstanceInfoExport>{};
    }
    last_ = data;
    return std::optional<DownloadInstanceInfoExport>{std::move(*decoded)};
  }

  void Save(const DownloadInstanceInfo& info) {
    DownloadInstanceInfoExport ex;
    ex.SetInstanceInfo(info);
    std::string data = EncodeInstanceInfo(ex, format_);
    if (last_ && *last_ == data) return;
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
      return;
    }
    FdWriterAt w(fd);
    auto wrote = w.WriteAt(data.data(), data.size(), 0);
    ::close(fd);
    if (!wrote) {
      Trace("DEBUG: write instance state error: {}\n", wrote.error());
      ::unlink(tmp.c_str());
      return;
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      Trace("DEBUG: write instance state error: {}\n", std::strerror(errno));
      ::unlink(tmp.c_str());
      return;
    }
    last_ = std::move(data);
  }

  void Remove() {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".tmp").c_str());
  }

 private:
  const std::string path_;
  const InstanceStateStorageFormat format_;
  bool opened_ = false;
  std::optional<std::string> last_;  // what the file holds now
};

// ---- Monitor ----

// Runs on the caller of Downloader::Execute; End may be called from any thread. Block hand-outs,
// splits and resets happen on the monitor thread only, under actions_mu_ so the completion
// checker never counts in the middle of one.
class Downloader::Monitor {
 public:
  Monitor(std::vector<std::unique_ptr<Worker>>& workers, std::shared_ptr<DownloadStatus> status,
          InstanceState* state, bool reload)
      : workers_(workers), status_(std::move(status)), state_(state), is_reload_worker_(reload) {}

  std::optional<Error> Execute() {
    if (workers_.empty()) return Error::Other("no workers");
    for (auto& w : workers_) {
      w->SetDownloadStatus(status_);
      w->Start();
    }
    std::jthread checker([this](std::stop_token st) { CompletionChecker(st); });
    using Clock = std::chrono::steady_clock;
    auto next_block = Clock::now() + std::chrono::milliseconds(99);
    auto next_round = Clock::now() + std::chrono::milliseconds(990);
    std::unique_lock lock(mu_);
    while (!ended_) {
      cv_.wait_until(lock, std::min(next_block, next_round), [&] { return ended_; });
      if (ended_) break;
      lock.unlock();
      auto now = Clock::now();
      if (now >= next_block) {
        AddNewRange();
        next_block += std::chrono::milliseconds(99);
      }
      if (now >= next_round) {
        ResetFailedAndNetErrorWorkers();
        status_->UpdateSpeeds();
        Save();
        if (is_reload_worker_) SpeedRule();
        next_round += std::chrono::milliseconds(990);
      }
      lock.lock();
    }
    lock.unlock();
    checker.request_stop();
    checker.join();
    std::lock_guard l(mu_);
    return err_;
  }

  void End(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  void Save() {
    if (!state_) return;
    RangeList ranges;
    for (auto& w : workers_) ranges.push_back(w->GetRange());
    state_->Save({status_, ranges});
  }

 private:
  void CompletionChecker(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (true) {
      {
        std::unique_lock l(m);
        if (cv.wait_for(l, st, std::chrono::seconds(1), [] { return false; })) return;
        if (st.stop_requested()) return;
      }
      // Counting under the actions lock: a block hand-out or split cannot slip between two reads.
      std::lock_guard actions(actions_mu_);
      size_t completed = 0;
      int64_t remaining = 0;
      for (auto& w : workers_) {
        if (w->GetStatus() == StatusCode::kInternalError) {
          End(w->Err().value_or(Error::Other(StatusText(StatusCode::kInternalError))));
          return;
        }
        if (w->Completed()) ++completed;
        remaining += std::max<int64_t>(w->GetRange()->Len(), 0);
      }
      auto gen = status_->GetRangeListGen();
      // The ranges are the truth: success only when nothing is left to fetch.
      if (completed == workers_.size() && (!gen || gen->IsDone()) && remaining == 0) {
        End(std::nullopt);
        return;
      }
    }
  }

  // The next idle worker (status 1 or 11) from lastAvaliableIndex on, or -1.
  int IdleWorker() {
    size_t n = workers_.size();
    for (size_t i = 0; i < n; ++i) {
      size_t idx = (last_available_index_ + i) % n;
      if (workers_[idx]->Completed()) {
        last_available_index_ = idx;
        return static_cast<int>(idx);
      }
    }
    return -1;
  }

  void AddNewRange() {
    auto gen = status_->GetRangeListGen();
    if (!gen || gen->IsDone() || !reset_controller_.CanReset()) return;
    std::lock_guard actions(actions_mu_);
    int idx = IdleWorker();
    if (idx < 0) return;
    auto next = gen->GenRange();
    if (!next.range) return;
    Worker& w = *workers_[idx];
    w.GetRange()->StoreBegin(next.range->LoadBegin());
    w.GetRange()->StoreEnd(next.range->LoadEnd());
    w.SetStatus(StatusCode::kPending);
    reset_controller_.AddResetNum();
    Trace("MONITOR: worker[{}] add new range: {}\n", w.ID(), w.GetRange()->ShowDetails());
    w.Start();
  }

  void ResetFailedAndNetErrorWorkers() {
    std::lock_guard actions(actions_mu_);
    // A server that refused for load is asked again every third round. Waiting for the speed rule
    // alone would stall for good a download whose every connection was refused from the start
    // (its speed and maximum both stay 0) or that runs on one connection (no speed rule).
    const bool retry_refused = ++rounds_ % 3 == 0;
    for (auto& w : workers_) {
      if (!reset_controller_.CanReset()) return;
      auto s = w->GetStatus();
      if (s == StatusCode::kTooManyConnections && retry_refused) {
        Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeTooManyConnections worker, id: {}\n", w->ID());
      } else if (s == StatusCode::kNetError) {
        Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeNetError worker, id: {}\n", w->ID());
      } else if (s == StatusCode::kFailed) {
        Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeFailed worker, id: {}\n", w->ID());
      } else {
        continue;
      }
      w->Reset();
      reset_controller_.AddResetNum();
    }
  }

  void SpeedRule() {
    int64_t speed = status_->SpeedsPerSecond();
    status_->SetMaxSpeeds(speed);
    if (speed >= status_->MaxSpeeds() / 6) return;
    status_->ClearMaxSpeeds();
    std::vector<Worker*> sorted;
    for (auto& w : workers_) sorted.push_back(w.get());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](Worker* a, Worker* b) { return a->GetRange()->Len() > b->GetRange()->Len(); });
    std::lock_guard actions(actions_mu_);
    for (Worker* w : sorted) DynamicSplitWorker(*w);
    for (Worker* w : sorted) ResetWorker(*w);
  }

  void DynamicSplitWorker(Worker& busy) {
    if (!reset_controller_.CanReset()) return;
    auto s = busy.GetStatus();
    if (s != StatusCode::kDownloading && s != StatusCode::kNetError && s != StatusCode::kFailed) return;
    int idx = IdleWorker();
    if (idx < 0 || workers_[idx].get() == &busy) return;
    auto& r = *busy.GetRange();
    int64_t begin = r.LoadBegin(), end = r.LoadEnd();
    int64_t middle = (begin + end) / 2;
    if (end - middle < kMinParallelSize / 5) return;
    Worker& idle = *workers_[idx];
    idle.GetRange()->StoreBegin(middle);
    idle.GetRange()->StoreEnd(end);
    r.StoreEnd(middle);
    idle.SetStatus(StatusCode::kPending);
    reset_controller_.AddResetNum();
    Trace("MONITOR: worker duplicated: {} <- {}\n", idle.ID(), busy.ID());
    idle.Start();
  }

  void ResetWorker(Worker& w) {
    if (!reset_controller_.CanReset() || w.Completed()) return;
    if (w.GetSpeeds() != 0) return;
    auto s = w.GetStatus();
    if (s == StatusCode::kWaitToWrite_Response || s == StatusCode::kWaitToWrite || s == StatusCode::kPaused ||
        s == StatusCode::kReseted)
      return;
    reset_controller_.AddResetNum();
    Trace("MONITOR: worker[{}] reload\n", w.ID());
    w.Reset();
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  std::shared_ptr<DownloadStatus> status_;
  InstanceState* state_;
  const bool is_reload_worker_;
  ResetController reset_controller_;
  size_t last_available_index_ = 0;  // monitor thread only
  uint64_t rounds_ = 0;              // monitor thread only
  std::mutex actions_mu_;            // block hand-outs, splits and resets against completion counts
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;       // guarded by mu_
  std::optional<Error> err_;  // guarded by mu_
};

// ---- Downloader ----

Downloader::Downloader(std::string durl, WriterAt* writer, std::optional<Config> config)
    : durl_(std::move(durl)), writer_(writer), config_(config.value_or(Config{})) {}

Downloader::~Downloader() = default;

void Downloader::Cancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  if (running_monitor_) running_monitor_->End(Error::Other("download canceled"));
}

namespace {

int64_t BlockSizeFor(int64_t total) {
  if (total < 2097152) return kBlockSizeList[1];
  if (total < 10485760) return kBlockSizeList[2];
  if (total < 83886080) return kBlockSizeList[3];
  return kBlockSizeList[4];
}

// A saved state belongs to this file only when it fits its length; anything else starts afresh.
bool StateFits(const DownloadInstanceInfoExport& ex, int64_t length) {
  if (ex.total_size != length || ex.ranges.empty()) return false;
  if (ex.range_gen_mode != RangeGenMode::kBlockSize && ex.range_gen_mode != RangeGenMode::kDefault) return false;
  if (ex.gen_begin < 0 || ex.gen_begin > length) return false;
  if (ex.range_gen_mode == RangeGenMode::kBlockSize && ex.block_size <= 0) return false;
  for (const auto& r : ex.ranges)
    if (r.begin < 0 || r.end < 0 || r.end > length) return false;
  return true;
}

}  // namespace

std::expected<void, Error> Downloader::Execute() {
  if (!client_) return std::unexpected(Error::Other("downloader: no HTTP client"));
  if (!durl_check_) durl_check_ = DefaultDURLCheck;

  // Probe.
  DownloadFirstInfo first;
  if (first_info_) {
    first = *first_info_;
    if (first.AcceptRanges.empty()) first.AcceptRanges = "bytes";
  } else {
    auto probed = durl_check_(*client_, durl_);
    if (!probed) return std::unexpected(probed.error());
    auto& [length, answer] = *probed;
    int cls = answer.status_code / 100;
    if (cls == 4 || cls == 5) {
      if (body_check_)
        if (auto e = body_check_(answer.body)) return std::unexpected(*e);
      return std::unexpected(Error::Other(answer.status));
    }
    first.ContentLength = length;
    first.ContentMD5 = answer.Header("Content-MD5");
    first.ContentCRC32 = answer.Header("x-bs-meta-crc32");
    first.AcceptRanges = length >= 0 ? "bytes" : "";
    first.Referer = answer.Header("Referer");
  }
  const std::vector<std::string> sources{durl_};
  const bool single = first.AcceptRanges.empty();

  // Saved state.
  std::unique_ptr<InstanceState> state;
  std::optional<DownloadInstanceInfo> loaded;
  if (!single && !config_.InstanceStatePath.empty() && !config_.IsTest) {
    state = std::make_unique<InstanceState>(config_.InstanceStatePath, config_.InstanceStateStorageFormat);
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
      int64_t by_size = total / kMinParallelSize + 1;
      if (by_size < parallel) parallel = static_cast<int>(by_size);
    }
  }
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
  if (block_size > 0 && block_size < buffer_size) buffer_size = block_size;
  GlobalBufferPool().SetSyncPoolSize(static_cast<size_t>(buffer_size));

  WriterAt* writer = config_.IsTest ? nullptr : writer_;
  if (writer && writer->Fd() >= 0 && total >= 0)
    if (auto pre = platform::PreAlloc(writer->Fd(), total); !pre)
      Trace("DEBUG: truncate file error: {}\n", pre.error().Text());

  RangeList ranges;
  if (loaded) {
    ranges = loaded->ranges;
  } else if (single) {
    ranges.push_back(std::make_shared<Range>(0, 0));
  } else {
    auto gen = status->GetRangeListGen();
    for (int i = 0; i < parallel; ++i) {
      auto next = gen->GenRange();
      if (!next.range) break;
      ranges.push_back(next.range);
    }
  }

  std::mutex write_mu;
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string& url = sources[i % sources.size()];
    workers.push_back(std::make_unique<Worker>(static_cast<int>(i), url, first.Referer, first.AcceptRanges, *client_,
                                               writer, write_mu, total, ranges[i], read_timeout_));
  }

  Monitor monitor(workers, status, state.get(), parallel > 1);
  {
    std::lock_guard lock(mu_);
    if (canceled_) return std::unexpected(Error::Other("download canceled"));
    running_monitor_ = &monitor;
  }
  status->SetStartTime(DownloadStatus::Clock::now());
  if (on_execute_) on_execute_();

  std::jthread reporter;
  if (on_status_) {
    reporter = std::jthread([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      WorkerVisitor visitor = [&](const RangeWorkerFunc& f) {
        for (size_t i = 0; i < workers.size(); ++i)
          if (!f(static_cast<int>(i), *workers[i])) return;
      };
      while (true) {
        std::unique_lock l(m);
        cv.wait_for(l, st, std::chrono::seconds(1), [] { return false; });
        if (st.stop_requested()) return;
        on_status_(*status, visitor);
      }
    });
  }

  std::optional<Error> err = monitor.Execute();
  {
    std::lock_guard lock(mu_);
    running_monitor_ = nullptr;
  }
  for (auto& w : workers) w->Cancel();
  for (auto& w : workers) w->Join();
  if (reporter.joinable()) {
    reporter.request_stop();
    reporter.join();
  }
  bool canceled;
  {
    std::lock_guard lock(mu_);
    canceled = canceled_;
  }
  if (!err) {
    if (on_success_) on_success_();
    if (state) state->Remove();
  } else {
    // Keep the progress the workers made since the monitor's last save.
    monitor.Save();
    if (canceled && on_cancel_) on_cancel_();
  }
  if (on_finish_) on_finish_();
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace velmora::download
