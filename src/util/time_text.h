// Instants and their text forms: RFC 3339 for the page and logs, the database's stored form,
// and Go-style duration texts ("1m2.5s") for status lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// An instant with the UTC offset it is shown in. Covers year 1 (the zero time) onwards,
// which std::chrono::system_clock with nanoseconds cannot.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // seconds east of UTC used when formatting

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The same instant at another offset.
  Time In(int32_t new_offset) const { return Time{seconds, nanos, new_offset}; }
  Time Utc() const { return In(0); }

  static Time Now();  // at the local offset
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;

  // Instants compare regardless of the offset they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.seconds == b.seconds && a.nanos == b.nanos; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// The local offset from UTC at that instant (seconds east), from the system's time zone.
int32_t LocalOffsetAt(int64_t unix_seconds);

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" at offset zero.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(const Time& t);
// The database form "2023-10-11 11:35:57.0421+08:00"; the zero time is "0001-01-01 00:00:00+00:00".
std::string FormatDbTime(const Time& t);
// "20231011113557": the 14 digits of the file log's name.
std::string FormatCompact(const Time& t);

// Reads the database and RFC 3339 forms: date, then a space or "T", the time of day, an optional
// fraction of up to nine digits, an optional "Z" or +hh:mm / -hh:mm (none means UTC).
std::optional<Time> ParseTime(std::string_view text);

// Go's duration text: "0s", "1.5ms", "2µs", "1m2.5s", "1h0m0s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace velmora
