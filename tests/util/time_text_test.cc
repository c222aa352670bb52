/*
 * Checks the conversion between Time and its texts in both directions, and Go-style duration
 * texts. A Time holds Unix seconds, nanoseconds and an offset in seconds east of UTC; the offset
 * moves the printed clock and not the instant. A default Time is the start of year 1, not the Unix
 * epoch.
 */
#include "util/time_text.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TimeTextTest, FormatsAtOffsets) {
  // 2023-10-11 03:35:57.0421 UTC
  Time t{1696995357, 42'100'000, 8 * 3600};
  // Trailing zeros of the fraction are dropped: 42100000 ns print as .0421, and a zero fraction
  // loses its dot as well.
  EXPECT_EQ(FormatDbTime(t), "2023-10-11 11:35:57.0421+08:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-10-11T11:35:57.0421+08:00");
  EXPECT_EQ(FormatRFC3339(t), "2023-10-11T11:35:57+08:00");
  EXPECT_EQ(FormatCompact(t), "20231011113557");
  EXPECT_EQ(FormatRFC3339Nano(t.Utc()), "2023-10-11T03:35:57.0421Z");
  // UTC is written as +00:00 in the database form but as Z in the RFC 3339 form.
  EXPECT_EQ(FormatDbTime(t.Utc()), "2023-10-11 03:35:57.0421+00:00");
  // 03:35:57 less 5 h 30 min falls on the previous day, so the date has to move with the clock.
  EXPECT_EQ(FormatDbTime(Time{1696995357, 0, -5 * 3600 - 30 * 60}), "2023-10-10 22:05:57-05:30");
  EXPECT_EQ(FormatDbTime(Time{1696995357, 1, 0}), "2023-10-11 03:35:57.000000001+00:00");
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatDbTime(zero), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
}

TEST(TimeTextTest, ParsesEveryStoredForm) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2023-10-11 11:35:57.0421+08:00", 1696995357, 42'100'000, 28800},
      {"2023-10-11T11:35:57.0421+08:00", 1696995357, 42'100'000, 28800},
      {"2023-10-11 03:35:57", 1696995357, 0, 0},
      {"2023-10-11T03:35:57Z", 1696995357, 0, 0},
      {"2023-10-11 03:35:57.123456789Z", 1696995357, 123456789, 0},
      {"2023-10-10 22:05:57-05:30", 1696995357, 0, -19800},
      {"0001-01-01 00:00:00+00:00", Time::kZeroSeconds, 0, 0},
  };
  // A space or a T may separate date and time, and a text without an offset is read as UTC.
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
  // Ranges are checked against the calendar, so 30 February fails. A dot needs one to nine digits,
  // an offset needs its colon, and nothing may follow.
  for (const char* bad : {"", "2023-10-11", "2023-13-11 00:00:00", "2023-10-11 24:00:00", "2023-10-11 03:35:57.",
                          "2023-10-11 03:35:57.1234567890", "2023-10-11 03:35:57+0800", "2023-10-11 03:35:57 junk",
                          "2023-02-30 00:00:00"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(TimeTextTest, RoundTripKeepsInstantAndOffset) {
  // The second value is one nanosecond before the epoch: the seconds round down to -1 and the
  // nanoseconds stay positive.
  for (Time t : {Time{1696995357, 42'100'000, 28800}, Time{-1, 999'999'999, -3600}, Time{0, 0, 0}, Time{}}) {
    auto back = ParseTime(FormatDbTime(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
    // Checked on its own, so the test does not depend on whether == compares offsets.
    EXPECT_EQ(back->offset, t.offset);
  }
}

TEST(TimeTextTest, GoDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'100, "1.1µs"},
      {2'200'000, "2.2ms"},
      {1'500'000'000, "1.5s"},
      {62'500'000'000, "1m2.5s"},
      {62'340'000'000, "1m2.34s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {(3600LL * 49 + 61) * 1'000'000'000, "49h1m1s"},
  };
  // Below a second one unit is used, with a fraction if needed. From a minute up the smaller units
  // are kept even at zero, as in 1h0m0s, and hours do not roll over into days: 49h1m1s.
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace velmora
