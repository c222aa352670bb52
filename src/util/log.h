// The console log: one line per message with time, level and caller position on standard output,
// written asynchronously. Thread-safe. Until InitConsoleLog runs, messages at warning and above are
// written synchronously, so nothing said early is lost.
// Never pass tokens, passwords or cookies to it.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora {

enum class LogLevel { kDebug = 7, kInfo = 6, kWarning = 4, kError = 3 };

// Level debug when `debug` is set, warning otherwise; asynchronous with a 1000-message buffer.
void InitConsoleLog(bool debug);
// Writes out everything queued and joins the writer thread; later messages are written
// synchronously again. Call before ending the process without unwinding.
void ShutdownConsoleLog();

bool ConsoleLogEnabled(LogLevel level);

namespace log_detail {
void Emit(LogLevel level, const char* file, int line, const std::string& message);

template <typename... Args>
void Write(LogLevel level, const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
  if (!ConsoleLogEnabled(level)) return;
  Emit(level, file, line, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace log_detail

}  // namespace velmora

#define VLOG_DEBUG(...) ::velmora::log_detail::Write(::velmora::LogLevel::kDebug, __FILE__, __LINE__, __VA_ARGS__)
#define VLOG_INFO(...) ::velmora::log_detail::Write(::velmora::LogLevel::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define VLOG_WARN(...) ::velmora::log_detail::Write(::velmora::LogLevel::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define VLOG_ERROR(...) ::velmora::log_detail::Write(::velmora::LogLevel::kError, __FILE__, __LINE__, __VA_ARGS__)
