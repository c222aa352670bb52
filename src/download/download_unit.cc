#include "download/download_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "baidu/listing.h"
#include "baidu/locate_download.h"
#include "baidu/pcs.h"
#include "download/file_check.h"
#include "download/incremental_hasher.h"
#include "download/pcs_url_check.h"
#include "download/unit_support.h"
#include "net/requester.h"
#include "net/trace.h"

namespace velmora::download {

namespace {

constexpr const char* kInitError = "初始化下载发生错误";

Error FromBaidu(const baidu::ErrorPtr& err) { return Error::Baidu(err->Error(), err->GetRemoteErrCode()); }

void DebugTrace(const std::string& line) {
  if (!net::TraceEnabled()) return;
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  net::TraceInfo("BDCOMMAND", text);
}

// A link's query carries the service's signature; the trace keeps scheme, host and path only.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

constexpr const char* kErrUnsafePath = "文件路径无效";

constexpr const char* kErrSizeCheck = "检测文件大小一致性失败";

// The size check's verdict: tried again with the next link.
void SizeCheckFailed(TaskUnitRunResult& result) {
  result.ResultMessage = kErrSizeCheck;
  result.NeedRetry = true;
  result.NeedNextdindex = true;
}

// The link's server announced another size than the listing: DownloadLink's error for it.
bool IsSizeCheckError(const Error& e) { return e.kind == Error::Kind::kOther && e.text == kErrSizeCheck; }

// Absolute, and no element (split at "/" or "\\") empty, "." or "..".
bool IsPlainPath(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/')) return false;
  for (size_t pos = 1;;) {
    size_t end = path.find_first_of("/\\", pos);
    std::string_view part = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

}  // namespace

std::string DownloadTaskUnit::Id() const { return task_info_ ? task_info_->Id() : std::string(); }

void DownloadTaskUnit::Out(std::string_view text) {
  if (Print) return Print(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::chrono::nanoseconds DownloadTaskUnit::RetryWait() { return UnitRetryWait(task_info_ ? task_info_->Retry() : 0); }

void DownloadTaskUnit::Cancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  if (running_) running_->Cancel();
}

void DownloadTaskUnit::HandleError(TaskUnitRunResult& result, std::string message, Error err) {
  result.ResultMessage = std::move(message);
  result.NeedRetry = NeedRetryFor(err);
  result.Err = std::move(err);
}

std::optional<TaskUnitRunResult> DownloadTaskUnit::Run() {
  TaskUnitRunResult result;
  const std::string id = Id();
  if (!FileInfo || (task_info_ && task_info_->Retry() > 0)) {
    auto meta = baidu::FilesDirectoriesMeta(*PCS, PcsPath);
    if (!meta) {
      HandleError(result, "获取下载路径信息错误", FromBaidu(meta.error()));
      return result;
    }
    FileInfo = std::move(*meta);
  }
  Out(fmt::format("\n[{}] ----\n{}\n", id, FileInfo->String()));
  // A "." or ".." element from the service would put the local copy on a folder of the save tree
  // or on another file's place once the path is cleaned: such an entry cannot be saved faithfully.
  if (!IsPlainPath(FileInfo->Path.empty() ? PcsPath : FileInfo->Path)) {
    HandleError(result, kErrUnsafePath, Error::Other(kErrUnsafePath));
    result.NeedRetry = false;
    return result;
  }

  if (FileInfo->Isdir) {
    if (!Cfg.IsTest) {
      std::error_code ec;
      std::filesystem::create_directories(SavePath, ec);
    }
    result.Succeed = true;
    return result;
  }
  if (FileInfo->Size == 0) {
    if (!Cfg.IsTest) {
      // Files run smallest first, so an empty file usually comes before anything made its folder.
      std::error_code ec;
      if (auto dir = std::filesystem::path(SavePath).parent_path(); !dir.empty())
        std::filesystem::create_directories(dir, ec);
      // An empty file needs no download; a failure to create it is not worth a retry.
      int fd = ::open(SavePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
    }
    result.Succeed = true;
    return result;
  }

  Out(fmt::format("[{}] 准备下载: {}\n", id, PcsPath));
  bool skip = !Cfg.IsTest && !IsOverwrite && FileExist(SavePath);
  if (skip && !HasListedSize()) {
    // A finished-looking copy of another size (cut short, or an older version of the file) would
    // be skipped for ever; it is downloaded again from its first byte.
    Out(fmt::format("[{}] 文件大小与网盘记录不一致, 重新下载: {}\n", id, SavePath));
    if (::truncate(SavePath.c_str(), 0) != 0) {
      HandleError(result, "重新下载", Error::Path(fmt::format("truncate {}: {}", SavePath, std::strerror(errno))));
      return result;
    }
    skip = false;
  }
  hashes_.reset();
  if (skip) {
    Out(fmt::format("[{}] 文件已经存在: {}, 跳过...\n", id, SavePath));
    // A copy an earlier run left complete is read once here, so that a migration checks it too.
    if (AlwaysCheck && !CheckFile(result)) return result;
  } else {
    if (!Cfg.IsTest) Out(fmt::format("[{}] 将会下载到路径: {}\n\n", id, SavePath));
    bool ok = false;
    switch (Mode) {
      case DownloadMode::kLocate:
        ok = LocateAndDownload(result);
        break;
      case DownloadMode::kPCSFile:
      case DownloadMode::kPCSStream:
        ok = PCSDownload(result);
        break;
      default:
        return result;
    }
    if (!ok) {
      if (result.NeedNextdindex) ++DlinkPrefer;
      return result;
    }
    if (!CheckFile(result)) {
      if (result.NeedNextdindex) ++DlinkPrefer;
      return result;
    }
    if (ModifyMTime) {
      struct timeval times[2] = {{FileInfo->Mtime, 0}, {FileInfo->Mtime, 0}};
      ::utimes(SavePath.c_str(), times);
    }
    if (Statistic) Statistic->AddTotalSize(FileInfo->Size);
  }
  if (Statistic) Statistic->AddSuccessCount(1);
  if (hashes_) {
    // After the last change to the file (its times): the ledger knows it by its change time.
    if (Ledger) Ledger->Put(SavePath, *hashes_);
    result.Hashes = hashes_;
  }
  result.Succeed = true;
  return result;
}

bool DownloadTaskUnit::LocateAndDownload(TaskUnitRunResult& result) {
  const bool https = !Cfg.TryHTTP;
  auto info = baidu::LocateDownload(*PCS, PcsPath);
  if (!info) {
    HandleError(result, "获取下载链接失败", FromBaidu(info.error()));
    return false;
  }
  auto urls = info->URLStrings(https);
  if (urls.empty()) {
    HandleError(result, "获取下载链接失败", Error::Other(kErrDlinkNotFound));
    return false;
  }
  std::string link = ChooseDownloadLink(urls, DlinkPrefer, PCS->settings().baidu_cache_node_prefix, https);
  DebugTrace(fmt::format("[{}] 获取到下载链接: {}\n", Id(), WithoutQuery(link)));
  net::HTTPClient& client = Netdisk->Get(NetdiskUserAgent.empty() ? std::string(baidu::kDefaultPanUA) : NetdiskUserAgent, https);
  if (auto done = DownloadLink(link, client); !done) {
    if (IsSizeCheckError(done.error()))
      SizeCheckFailed(result);
    else
      HandleError(result, "下载文件失败", done.error());
    return false;
  }
  return true;
}

bool DownloadTaskUnit::PCSDownload(TaskUnitRunResult& result) {
  std::optional<Error> failure;
  auto download = [&](const std::string& url, std::shared_ptr<net::CookieJar> jar) -> baidu::ErrorPtr {
    net::HTTPClient client(PCS->requester());
    client.SetUserAgent(PCSUserAgent);
    client.SetCookiejar(std::move(jar));
    client.SetKeepAlive(true);
    client.SetTimeout(std::chrono::seconds(600));
    if (auto done = DownloadLink(url, client); !done) failure = done.error();
    return nullptr;
  };
  baidu::ErrorPtr err = Mode == DownloadMode::kPCSFile ? baidu::DownloadFile(*PCS, PcsPath, download)
                                                        : baidu::DownloadStreamFile(*PCS, PcsPath, download);
  if (err) failure = FromBaidu(err);
  if (failure) {
    if (IsSizeCheckError(*failure))
      SizeCheckFailed(result);
    else
      HandleError(result, "下载文件失败", *failure);
    return false;
  }
  return true;
}

std::expected<void, Error> DownloadTaskUnit::DownloadLink(const std::string& link, net::HTTPClient& client) {
  const std::string id = Id();
  int fd = -1;
  if (!Cfg.IsTest) {
    Cfg.InstanceStatePath = InstanceStatePathOf(SavePath);
    auto dir = std::filesystem::path(SavePath).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::Path(fmt::format("{}, mkdir {}: {}", kInitError, dir.string(), ec.message())));
      } else if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(Error::Path(fmt::format("{}, path {}: not a directory", kInitError, dir.string())));
      }
    }
    fd = ::open(SavePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Wrapped in the start-up text, the retry decision sees an ordinary error and tries again.
    if (fd < 0)
      return std::unexpected(Error::Other(fmt::format("{}, open {}: {}", kInitError, SavePath, std::strerror(errno))));
  }
  FdWriterAt writer(fd);
  Downloader d(link, Cfg.IsTest ? nullptr : &writer, *Buffers, Cfg);
  d.SetClient(&client);
  d.SetHashing(!Cfg.IsTest);
  // The size the link's server announces is compared with the listing's before the downloader
  // allocates or writes anything for it.
  const int64_t listed = FileInfo ? FileInfo->Size : -1;
  d.SetDURLCheckFunc([listed](net::HTTPClient& c, const std::string& url) {
    auto probed = BaiduPCSURLCheckFunc(c, url);
    if (probed && probed->second.status_code / 100 == 2 && probed->first > 0 && listed >= 0 && probed->first != listed)
      return decltype(probed)(std::unexpected(Error::Other(kErrSizeCheck)));
    return probed;
  });
  d.SetStatusCodeBodyCheckFunc(BaiduBodyCheck);
  std::atomic<bool> ended{false};
  const std::string format = PrintFormat.empty() ? std::string(kDefaultDownloadPrintFormat) : PrintFormat;
  d.OnDownloadStatusEvent([&](const DownloadStatuser& status, const WorkerVisitor& visitor) {
    std::string text;
    if (IsPrintStatus) text += WorkerTable(visitor);
    text += FormatDownloadStatus(format, id, status);
    if (HandleDownloadStatus) HandleDownloadStatus(status);
    if (!ended.load()) Out(text);
  });
  d.OnExecute([&] {
    if (Cfg.IsTest) Out(fmt::format("[{}] 测试下载开始\n\n", id));
  });
  {
    std::lock_guard lock(mu_);
    if (canceled_) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(Error::Other("download canceled"));
    }
    running_ = &d;
  }
  auto done = d.Execute();
  {
    std::lock_guard lock(mu_);
    running_ = nullptr;
  }
  ended.store(true);
  Out("\n");
  if (!done) {
    if (!Cfg.IsTest) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        DebugTrace(fmt::format("[{}] remove empty file: {}\n", id, SavePath));
        if (::unlink(SavePath.c_str()) != 0)
          DebugTrace(fmt::format("[{}] remove file error: {}\n", id, std::strerror(errno)));
      }
    }
    if (fd >= 0) ::close(fd);
    return std::unexpected(done.error());
  }
  if (Cfg.IsTest) {
    Out(fmt::format("[{}] 测试下载结束\n", id));
  } else {
    if (IsExecutedPermission && ::fchmod(fd, 0766) != 0)
      Out(fmt::format("[{}] 警告, 加执行权限错误: {}\n", id, std::strerror(errno)));
    Out(fmt::format("[{}] 下载完成, 保存位置: {}\n", id, SavePath));
    hashes_ = d.Hashes();
  }
  if (fd >= 0) ::close(fd);
  return {};
}

bool DownloadTaskUnit::HasListedSize() const {
  struct stat st {};
  return ::stat(SavePath.c_str(), &st) == 0 && st.st_size == FileInfo->Size;
}

bool DownloadTaskUnit::CheckFile(TaskUnitRunResult& result) {
  const std::string id = Id();
  struct stat st {};
  if (::stat(SavePath.c_str(), &st) == 0 && st.st_size != FileInfo->Size) {
    SizeCheckFailed(result);
    // The target now looks complete (no state file); without this the retry would skip it as done.
    IsOverwrite = true;
    return false;
  }
  if (Cfg.IsTest || (NoCheck && !AlwaysCheck)) {
    Out(fmt::format("[{}] 跳过文件有效性检验\n", id));
    return true;
  }
  if (!hashes_) {
    // Not hashed while downloading (skipped as complete, or the target could not be read back).
    if (FileInfo->Size > 134217727) Out(fmt::format("[{}] 开始检验文件有效性, 请稍候...\n", id));
    auto hashed = HashFile(SavePath);
    if (!hashed) {
      result.ResultMessage = "检测文件有效性失败";
      result.Err = Error::Path(hashed.error());
      result.NeedRetry = false;
      return false;
    }
    hashes_ = std::move(*hashed);
  }
  switch (JudgeMd5(hashes_->md5, hashes_->size, FileInfo->MD5, FileInfo->BlockList.size())) {
    case FileCheck::kPass:
      hashes_->check = Md5Check::kMatched;
      Out(fmt::format("[{}] 检验文件有效性成功: {}\n", id, SavePath));
      return true;
    case FileCheck::kNotSupported:
      hashes_->check = Md5Check::kUncheckable;
      result.ResultMessage = "检验文件有效性";
      result.Err = Error::Other(kErrDownloadNotSupportChecksum);
      Out(fmt::format("[{}] 检验文件有效性: {}\n", id, kErrDownloadNotSupportChecksum));
      return true;
    case FileCheck::kChecksumFailed:
      // A migration takes two downloads with the same bytes as proof that the service's MD5 is
      // the wrong one (old uploads carry such).
      if (AlwaysCheck && hashes_->md5 == mismatched_md5_) {
        hashes_->check = Md5Check::kBaiduWrong;
        Out(fmt::format("[{}] 两次下载的内容相同, 网盘记录的md5有误: {}\n", id, SavePath));
        return true;
      }
      mismatched_md5_ = hashes_->md5;
      result.ResultMessage = "检测文件有效性失败";
      result.Err = Error::Other(kErrDownloadChecksumFailed);
      result.NeedRetry = true;
      IsOverwrite = true;  // the retry downloads everything again
      return false;
    case FileCheck::kBanned:
      result.ResultMessage = "检测文件有效性失败";
      result.Err = Error::Other(kErrDownloadFileBanned);
      result.NeedRetry = false;
      return false;
  }
  return true;
}

void DownloadTaskUnit::OnRetry(const TaskUnitRunResult* last) {
  if (!last) return;
  int retry = task_info_ ? task_info_->Retry() : 0, max = task_info_ ? task_info_->MaxRetry() : 0;
  if (last->Err)
    Out(fmt::format("[{}] {}, {}, 重试 {}/{}\n", Id(), last->ResultMessage, last->Err->text, retry, max));
  else
    Out(fmt::format("[{}] {}, 重试 {}/{}\n", Id(), last->ResultMessage, retry, max));
}

void DownloadTaskUnit::OnSuccess(const TaskUnitRunResult* last) {
  if (HandleSuccess && FileInfo) HandleSuccess(*FileInfo, last);
}

void DownloadTaskUnit::OnFailed(const TaskUnitRunResult* last) {
  if (HandleFailed) HandleFailed(FileInfo.value_or(baidu::FileDirectory{}), last);
  if (!last) return;
  if (last->Err)
    Out(fmt::format("[{}] {}, {}\n", Id(), last->ResultMessage, last->Err->text));
  else
    Out(fmt::format("[{}] {}\n", Id(), last->ResultMessage));
}

}  // namespace velmora::download
