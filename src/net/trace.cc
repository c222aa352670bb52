/*
 * Writes diagnostic lines to standard error when the environment asks for them. The two public
 * calls only choose the level; the switch, the time stamp and the output sit in Write.
 */
#include "net/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velmora::net {
namespace {

// China Standard Time, a fixed +8 hours whatever the host's zone.
std::string CstNow() {
  using namespace std::chrono;
  // The shift comes before the split into day and time, so the date rolls over too: 20:30 UTC
  // becomes 04:30 on the next day.
  auto now = system_clock::now() + hours(8);
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<milliseconds>(now - day)};
  return fmt::format("{}-{}-{} {:02d}:{:02d}:{:02d}.{:03d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

void Write(std::string_view module, std::string_view level, std::string_view message) {
  if (!TraceEnabled()) return;
  std::string line = fmt::format("[{}] DEBUG: {} {}: {}\n", CstNow(), module, level, message);
  // The finished line goes out in one fwrite, so lines from different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool TraceEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VELMORA_VERBOSE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void TraceInfo(std::string_view module, std::string_view message) { Write(module, "INFO", message); }
void TraceWarn(std::string_view module, std::string_view message) { Write(module, "WARN", message); }

}  // namespace velmora::net
