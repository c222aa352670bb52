// The program's structured file log: JSON lines under "logs/" in the working directory, one file
// per run named after its start time ("20231011113557_app.log"), rolled over at 10 MB, at most 50
// old files kept, none older than 30 days. Thread-safe.
//
// Writers attach scalar fields only (texts, numbers, flags): there is deliberately no way to hand it
// a whole record, so a credential cannot end up in the log by accident. Never pass secrets as fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/time_text.h"

namespace velmora {

struct LogField {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogField(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) value = static_cast<int64_t>(v);
    else value = static_cast<uint64_t>(v);
  }

  std::string_view key;
  Value value;
};

using LogFields = std::initializer_list<LogField>;

class FileLog {
 public:
  struct Options {
    std::filesystem::path dir = "logs";
    int64_t max_bytes = 10 * 1024 * 1024;
    int max_backups = 50;
    std::chrono::hours max_age = std::chrono::hours(24 * 30);
  };

  // Creates the folder and the file and writes the first entry. When the file cannot be opened the
  // log says so once on standard error and drops its entries; the program goes on without it.
  explicit FileLog(Options options, Time start = Time::Now());
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void Debug(std::string_view msg, LogFields fields = {}) { Write("debug", msg, fields); }
  void Info(std::string_view msg, LogFields fields = {}) { Write("info", msg, fields); }
  void Warn(std::string_view msg, LogFields fields = {}) { Write("warning", msg, fields); }
  void Error(std::string_view msg, LogFields fields = {}) { Write("error", msg, fields); }
  // For writers that assemble their fields at run time (shared fields plus the entry's own).
  // `level` is "debug", "info", "warning" or "error".
  void Entry(std::string_view level, std::string_view msg, std::span<const LogField> fields);

  const std::filesystem::path& Path() const { return path_; }
  bool IsOpen() const;

 private:
  void Write(std::string_view level, std::string_view msg, LogFields fields) {
    Entry(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
  }
  void RotateLocked();
  void PruneLocked();

  const Options options_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  int64_t size_ = 0;           // guarded by mu_
};

}  // namespace velmora
