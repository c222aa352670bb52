/*
 * Converts instants to text and back. Formatting adds the offset to the UTC seconds and splits the
 * sum into calendar fields with ToCivil; ParseTime goes the other way, checking a fixed layout and
 * subtracting the offset it read. Nanoseconds count forward from the whole second, before 1970
 * too, so negative counts are divided rounding down. FormatGoDuration is separate and works on a
 * plain nanosecond count.
 */
#include "util/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace velmora {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// C++ division rounds towards zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 86400 is 0, but FloorDiv gives -1, the day before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Civil ToCivil(int64_t local_seconds) {
  int64_t day_count = FloorDiv(local_seconds, 86400);
  // Since the day was rounded down, the rest lies in 0..86399. For -1 the day is -1 and the rest
  // 86399, which reads 1969-12-31 23:59:59.
  int64_t rest = local_seconds - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rest / 3600),
               unsigned(rest / 60 % 60), unsigned(rest % 60)};
}

std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits before trimming keeps the leading zeros: 42100000 becomes "042100000"
  // and then ".0421".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Offset(int32_t offset, bool z_for_utc) {
  if (offset == 0 && z_for_utc) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes come from a positive number: -19800
  // gives "-05:30".
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

std::string Format(const Time& t, char sep, bool fraction, bool z_for_utc) {
  Civil c = ToCivil(t.seconds + t.offset);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, sep, c.hour, c.minute,
                     c.second, fraction ? Fraction(t.nanos) : "", Offset(t.offset, z_for_utc));
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Text that is too short fails here, before any character is read. After a false result `out`
  // holds nothing usable.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // When the system cannot convert the instant, it is treated as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Half a second before 1970 is -500000000 ns, which becomes second -1 with 500000000 ns, keeping
  // nanos within its range.
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  Time t{secs, static_cast<int32_t>(ns - secs * 1'000'000'000), 0};
  t.offset = LocalOffsetAt(secs);
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  // The sum is formed in nanoseconds, so the instant must lie within about 1677 to 2262; the zero
  // time does not. The offset is dropped.
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds{seconds} +
                                                                       std::chrono::nanoseconds{nanos})};
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, 'T', true, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, 'T', false, true); }

std::string FormatDbTime(const Time& t) {
  // Written as a fixed text whatever the offset; at +08:00 the general form would give "0001-01-01
  // 08:00:00+08:00".
  if (t.IsZero()) return "0001-01-01 00:00:00+00:00";
  return Format(t, ' ', true, false);
}

std::string FormatCompact(const Time& t) {
  Civil c = ToCivil(t.seconds + t.offset);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<Time> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so positions up to 18 exist for the
  // checks that follow.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
  // ok() refuses dates that are not in the calendar, such as 30 February. A leap second written as
  // 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The worth in nanoseconds of the first fraction digit, a tenth of it for each further one:
    // ".0421" adds 0, 40000000, 2000000 and 100000.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit makes the whole text invalid; it is not cut off.
      if (pos - start >= 9) return std::nullopt;
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size()) {
    // The zone must end the text, so anything after "Z" or after the offset's minutes is refused.
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
      int oh, om;
      if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  int64_t local = day_count * 86400 + h * 3600 + mi * 60 + se;
  // 11:35:57 at +08:00 is stored as 03:35:57 UTC, and the offset is kept so that formatting shows
  // the original clock time again.
  return Time{local - offset, nanos, offset};
}

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so that the most negative value does not overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int prec) {  // v / 10^prec with trailing zeros dropped
    std::string digits;
    bool printed = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      // Digits come from the right, and zeros are skipped until the first other digit: 1500000
      // with six places gives 1 and ".5".
      printed = printed || digit != 0;
      if (printed) digits.insert(digits.begin(), char('0' + digit));
      v /= 10;
    }
    if (!digits.empty()) digits.insert(digits.begin(), '.');
    return std::pair{v, digits};
  };
  if (u < 1'000'000'000) {
    const char* unit;
    int prec;
    if (u < 1000) {
      return fmt::format("{}{}ns", neg ? "-" : "", u);
    } else if (u < 1'000'000) {
      unit = "µs";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    auto [whole, digits] = frac(u, prec);
    out = fmt::format("{}{}{}", whole, digits, unit);
  } else {
    // For 62.5 seconds this gives 62 and ".5", then "2.5s", and the one whole minute makes it
    // "1m2.5s". Exactly one hour has 60 minutes, so its zero parts are written too: "1h0m0s".
    auto [secs, digits] = frac(u, 9);
    out = fmt::format("{}{}s", secs % 60, digits);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace velmora
