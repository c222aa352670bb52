/*
 * Sends messages to standard output through one shared spdlog logger. Emit gets it from Current,
 * which makes a synchronous one on first use; InitConsoleLog puts an asynchronous one in its place
 * and ShutdownConsoleLog a synchronous one again. The level check reads an atomic without locking,
 * while the logger pointer is guarded by g_mu.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velmora {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%e [%L] [%s:%#] %v";

std::atomic<int> g_level{static_cast<int>(LogLevel::kWarning)};
std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_mu

spdlog::level::level_enum ToSpd(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarning: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> SyncLogger() {
  auto logger = std::make_shared<spdlog::logger>("velmora-sync", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_pattern(kPattern);
  // Lets everything through, because the level was already checked against g_level before Emit.
  logger->set_level(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> Current() {
  std::lock_guard lock(g_mu);
  if (!g_logger) g_logger = SyncLogger();
  // The caller gets its own reference, so a logger swapped out meanwhile lives until its message
  // is handed over.
  return g_logger;
}

}  // namespace

void InitConsoleLog(bool debug) {
  g_level = static_cast<int>(debug ? LogLevel::kDebug : LogLevel::kWarning);
  std::lock_guard lock(g_mu);
  spdlog::init_thread_pool(1000, 1);
  // With the block policy a full queue makes the caller wait instead of losing a message.
  auto logger = std::make_shared<spdlog::async_logger>(
      "velmora", std::make_shared<spdlog::sinks::stdout_sink_mt>(), spdlog::thread_pool(),
      spdlog::async_overflow_policy::block);
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  g_logger = logger;
}

void ShutdownConsoleLog() {
  std::shared_ptr<spdlog::logger> old;
  {
    // The lock covers only the swap, so other threads can log through the new logger while the old
    // one is flushed.
    std::lock_guard lock(g_mu);
    old = std::exchange(g_logger, SyncLogger());
  }
  if (old) old->flush();
  old.reset();
  // Destroying the pool writes out every queued message and joins its thread.
  spdlog::shutdown();
  std::fflush(stdout);
}

// Smaller numbers are more severe: at kWarning (4), kError (3) passes and kInfo (6) does not.
bool ConsoleLogEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

namespace log_detail {
void Emit(LogLevel level, const char* file, int line, const std::string& message) {
  Current()->log(spdlog::source_loc{file, line, ""}, ToSpd(level), message);
}
}  // namespace log_detail

}  // namespace velmora
