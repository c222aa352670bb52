/*
 * Turns each entry into one line of JSON and appends it to a file named after the start time. The
 * text is built before the mutex is taken; under it the entry may first roll the file over, then
 * is written, flushed and added to the running size that decides the next roll-over. A null file
 * handle means entries are dropped.
 */
#include "store/file_log.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

// Backup names sort by time: "<stem>-2023-10-11T11-35-57.042.log".
std::string BackupName(const fs::path& path, const Time& t) {
  std::string stamp = FormatRFC3339Nano(Time{t.seconds, t.nanos / 1'000'000 * 1'000'000, t.offset});
  // The first 19 characters end at the seconds, as in "2023-10-11T11:35:57"; the milliseconds are
  // added below, so 42,900,000 ns gives ".042".
  std::string day_time = stamp.substr(0, 19);
  std::replace(day_time.begin(), day_time.end(), ':', '-');
  return fmt::format("{}-{}.{:03d}{}", path.stem().string(), day_time, t.nanos / 1'000'000,
                     path.extension().string());
}

}  // namespace

FileLog::FileLog(Options options, Time start) : options_(std::move(options)) {
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  path_ = options_.dir / (FormatCompact(start) + "_app.log");
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) {
    std::fprintf(stderr, "file log %s cannot be opened: %s\n", path_.c_str(), std::strerror(errno));
    return;
  }
  // Append mode keeps what a file of this name already holds, so the count starts at its present
  // length.
  size_ = static_cast<int64_t>(fs::file_size(path_, ec));
  Info("文件日志初始化完成");
}

FileLog::~FileLog() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
}

bool FileLog::IsOpen() const {
  std::lock_guard lock(mu_);
  return file_ != nullptr;
}

void FileLog::Entry(std::string_view level, std::string_view msg, std::span<const LogField> fields) {
  nlohmann::json entry = nlohmann::json::object();
  for (const auto& f : fields) {
    std::string key(f.key);
    // Fixed members win; a writer's field of the same name keeps its value under "fields.".
    if (key == "level" || key == "msg" || key == "time") key = "fields." + key;
    std::visit([&](const auto& v) { entry[key] = v; }, f.value);
  }
  entry["level"] = level;
  entry["msg"] = msg;
  entry["time"] = FormatRFC3339(Time::Now());
  std::string line = GoJson(entry);
  line.push_back('\n');

  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  // An entry larger than the limit still goes into an empty file. With the default limit of
  // 10,485,760 bytes, a size of 10,485,700 plus a line of 100 rolls over first.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > options_.max_bytes) RotateLocked();
  // Rolling over can fail to reopen the file.
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += static_cast<int64_t>(line.size());
}

void FileLog::RotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  fs::rename(path_, options_.dir / BackupName(path_, Time::Now()), ec);
  // After a failed rename the old content is still at this path, so it is appended to, not
  // truncated.
  file_ = std::fopen(path_.c_str(), ec ? "ab" : "wb");
  size_ = 0;
  if (ec && file_) size_ = static_cast<int64_t>(fs::file_size(path_, ec));
  PruneLocked();
}

void FileLog::PruneLocked() {
  // The dash keeps the live file, which has the bare stem, out of the matches.
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options_.dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(ext)) backups.push_back(entry.path());
  }
  // Names carry the roll-over time, so the newest sort last.
  std::sort(backups.begin(), backups.end());
  const auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < backups.size(); ++i) {
    // With 52 backups and a limit of 50, indexes 0 and 1 give 52 and 51, so the oldest two go;
    // index 2 gives 50 and stays unless too old.
    bool too_many = backups.size() - i > static_cast<size_t>(options_.max_backups);
    auto written = fs::last_write_time(backups[i], ec);
    bool too_old = !ec && now - written > options_.max_age;
    if (too_many || too_old) fs::remove(backups[i], ec);
  }
}

}  // namespace velmora
