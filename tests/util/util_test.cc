/*
 * Runs the small utilities through their main promises: a bounded channel and a limited group
 * under real threads, then the exact texts produced for JSON, sizes, times, digests and page
 * scripts. Each test builds its own objects, so none relies on another having run first. The
 * threaded tests park a thread in a blocking call, sleep briefly, release it and join it before
 * reading the final result. The text tests compare complete strings for the most part, so a change
 * of a single byte shows up.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/channel.h"
#include "util/group.h"
#include "util/json_text.h"
#include "util/md5.h"
#include "util/page_api.h"
#include "util/size_text.h"
#include "util/time_text.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  // The capacity is far below the 8000 values sent, so the queue can fill and make producers wait.
  Channel<int> ch(5);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<long long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      // Recv gives nullopt only when the channel is closed and empty, so the loop needs no count
      // of what is still to come.
      while (auto v = ch.Recv()) {
        sum += *v;
        ++received;
      }
    });
  {
    std::vector<std::jthread> producers;
    // p is captured by value because the loop goes on changing it while the threads run. Producer
    // p sends p * 2000 + 1 to p * 2000 + 2000, so no two producers send the same number.
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
      });
  }
  // Must follow the join of the producers: a Send after the close returns false and would fail the
  // assertion in their loop.
  ch.Close();
  // Joins the consumers; without it the totals could be read while values are still being taken
  // out.
  consumers.clear();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), n);
  // With n = 8000 the sum is 32004000. It is kept in a long long atomic because the consumers add
  // to it concurrently.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelTest, SendBlocksWhileFullAndCloseReleasesEveryone) {
  Channel<int> ch(1);
  // Fills the single slot, so the next TrySend fails at once and the Send in the thread has to
  // wait.
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  // Starts true, so the false expected below shows that Send returned and refused the value.
  std::atomic<bool> sent_result{true};
  std::jthread blocked([&] { sent_result = ch.Send(3); });
  // Gives the thread time to block inside Send. Whether it is waiting or only arrives after the
  // close, Send must return false.
  std::this_thread::sleep_for(50ms);
  ch.Close();
  blocked.join();
  EXPECT_FALSE(sent_result.load());
  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  // Value 3 was refused and must not turn up here; after the queued 1 the channel reports its end.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, ReceiveWithTimeoutAndStop) {
  Channel<int> ch(2);
  // Taken before the call from a clock that never goes back, so the measured time covers the whole
  // wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::optional<int> got = 42;
  // jthread passes its own stop token to a callable that accepts one, so request_stop below
  // reaches the waiting Recv. The channel stays open, which leaves the stop as the only thing that
  // can end the wait.
  std::jthread waiter([&](std::stop_token st) { got = ch.Recv(st); });
  std::this_thread::sleep_for(20ms);
  waiter.request_stop();
  waiter.join();
  // The initial 42 must have been overwritten by the empty result.
  EXPECT_EQ(got, std::nullopt);
}

TEST(GroupTest, NeverMoreHoldersThanTheLimit) {
  // Limit 1 makes the group act as a mutex; 5 lets several of the 12 threads in together.
  for (int limit : {1, 5}) {
    Group g(limit);
    std::atomic<int> inside{0}, peak{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          g.Add();
          int now = ++inside;
          int p = peak.load();
          // Keeps the highest count seen. If another thread changes peak first, the exchange fails
          // and loads the new value into p, and the loop stops once p is at least now.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Gives up the processor while holding a slot, so that other threads get a chance to
          // overlap.
          std::this_thread::yield();
          // Has to come before Done: once the slot is free another thread may enter, and a late
          // decrement would count one holder too many.
          --inside;
          g.Done();
        }
      });
    // Joins the threads, so peak no longer changes.
    threads.clear();
    EXPECT_LE(peak.load(), limit) << "limit " << limit;
    // Guards against an empty pass in which no thread got in.
    EXPECT_GE(peak.load(), 1);
  }
}

TEST(GroupTest, SecondAddWaitsForDone) {
  Group g(1);
  ASSERT_TRUE(g.Add());
  // TryAdd reports a full group at once instead of waiting.
  EXPECT_FALSE(g.TryAdd());
  std::atomic<bool> second{false};
  std::jthread t([&] {
    g.Add();
    second = true;
    g.Done();
  });
  std::this_thread::sleep_for(30ms);
  // The slot is still held here, so the second Add cannot have returned.
  EXPECT_FALSE(second.load());
  // Frees the slot the thread waits for; it must come before the join, or the join would never
  // return.
  g.Done();
  t.join();
  EXPECT_TRUE(second.load());
}

TEST(GroupTest, AddGivesUpOnStop) {
  Group g(1);
  ASSERT_TRUE(g.Add());
  std::atomic<int> result{-1};
  // The only slot is never released while the thread runs, so Add can end only through the stop
  // request, and then reports false.
  std::jthread t([&](std::stop_token st) { result = g.Add(st) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  t.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // Returns the slot taken by the first Add; the stopped Add took none and needs no Done.
  g.Done();
}

TEST(SizeTextTest, Table) {
  struct Case {
    int64_t size;
    int precision;
    const char* want;
  } cases[] = {
      {-5, 2, "0B"},
      {0, 2, "0B"},
      {1023, 2, "1023B"},
      {1024, 2, "1.00KB"},
      {1536, 2, "1.50KB"},
      {1048575, 2, "1024.00KB"},
      {1048576, 2, "1.00MB"},
      {int64_t{1} << 30, 2, "1.00GB"},
      {int64_t{3} << 40, 2, "3.00TB"},
      {int64_t{1} << 50, 2, "1.00PB"},
      {int64_t{5} << 60, 2, "5120.00PB"},
      {1572864, 0, "2MB"},
      {1536, 3, "1.500KB"},
  };
  // Steps are 1024, so 1536 is 1.50KB. With precision 0 the value is rounded, not cut: 1572864
  // bytes are 1.5 MB and print as 2MB.
  for (const auto& c : cases) EXPECT_EQ(ConvertFileSize(c.size, c.precision), c.want) << c.size;
}

TEST(TimeTextTest, FormatsAtOffsets) {
  // 2023-10-11 03:35:57.0421 UTC
  Time t{1696995357, 42'100'000, 8 * 3600};
  EXPECT_EQ(FormatDbTime(t), "2023-10-11 11:35:57.0421+08:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-10-11T11:35:57.0421+08:00");
  EXPECT_EQ(FormatRFC3339(t), "2023-10-11T11:35:57+08:00");
  EXPECT_EQ(FormatCompact(t), "20231011113557");
  EXPECT_EQ(FormatRFC3339Nano(t.Utc()), "2023-10-11T03:35:57.0421Z");
  EXPECT_EQ(FormatDbTime(t.Utc()), "2023-10-11 03:35:57.0421+00:00");
  EXPECT_EQ(FormatDbTime(Time{1696995357, 0, -5 * 3600 - 30 * 60}), "2023-10-10 22:05:57-05:30");
  // A single nanosecond needs all nine digits; its leading zeros must not be lost.
  EXPECT_EQ(FormatDbTime(Time{1696995357, 1, 0}), "2023-10-11 03:35:57.000000001+00:00");
  Time zero;
  // The zero time is tested by its year 1 instant, so the Unix epoch would not count as zero.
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
  // Several rows spell the same instant, 1696995357, and differ only in separator, offset and
  // fraction, so the seconds must agree after the offset is taken off.
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
  // Each text breaks one rule, such as month 13, hour 24, a dot without digits or a tenth fraction
  // digit; the parser must reject it rather than adjust it.
  for (const char* bad : {"", "2023-10-11", "2023-13-11 00:00:00", "2023-10-11 24:00:00", "2023-10-11 03:35:57.",
                          "2023-10-11 03:35:57.1234567890", "2023-10-11 03:35:57+0800", "2023-10-11 03:35:57 junk",
                          "2023-02-30 00:00:00"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(TimeTextTest, RoundTripKeepsInstantAndOffset) {
  // Covers a positive and a negative offset, an instant before 1970, the epoch and the default
  // year 1 value.
  for (Time t : {Time{1696995357, 42'100'000, 28800}, Time{-1, 999'999'999, -3600}, Time{0, 0, 0}, Time{}}) {
    auto back = ParseTime(FormatDbTime(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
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
  // The sign goes in front of the whole text, and trailing zeros of the fraction are dropped:
  // 62.34 s becomes 1m2.34s.
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(JsonTextTest, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"line\nbreak\ttab\r\"q\"\\", R"("line\nbreak\ttab\r\"q\"\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJsonString(c.in), c.want) << c.in;
}

TEST(JsonTextTest, MapsSortedStructsInOrderIndentLikeMarshalIndent) {
  // The keys go in as b, a, c and must come out sorted; a null member is written, not left out.
  nlohmann::json m = {{"b", 1}, {"a", nlohmann::json::array({"/x", "<y>"})}, {"c", nullptr}};
  EXPECT_EQ(GoJson(m), R"({"a":["/x","\u003cy\u003e"],"b":1,"c":null})");
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["z"] = true;
  s["a"] = nlohmann::ordered_json::array();
  s["m"] = nlohmann::ordered_json::object();
  EXPECT_EQ(GoJson(s), R"({"z":true,"a":[],"m":{}})");
  nlohmann::ordered_json nested = nlohmann::ordered_json::object();
  nested["list"] = {1, 2};
  nested["name"] = "n";
  // The indent string is repeated once per nesting level, so the list items get two spaces and the
  // members one.
  EXPECT_EQ(GoJsonIndent(nested, " "), "{\n \"list\": [\n  1,\n  2\n ],\n \"name\": \"n\"\n}");
}

TEST(Md5Test, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  Md5 m;
  m.Update("The quick brown fox ");
  m.Update("jumps over the lazy dog");
  // The split falls inside the text, so the state kept between Update calls has to carry the first
  // part over.
  EXPECT_EQ(m.HexDigest(), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(PageApiTest, EnvelopeAndEventTexts) {
  EXPECT_EQ(ApiResp{}.ToJsonText(), R"({"message":"","data":null})");
  EXPECT_EQ(ApiResp::Fail("没有登录用户").ToJsonText(), R"({"message":"没有登录用户","data":null})");
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["list"] = nlohmann::ordered_json::array();
  data["more"] = false;
  // The members of data keep the order in which they were added.
  EXPECT_EQ(ApiResp::Ok(data).ToJsonText(), R"({"message":"","data":{"list":[],"more":false}})");
  EXPECT_EQ(SpeedEventScript("0B", "1.50MB"),
            "window.dispatchEvent(new CustomEvent(\"speed\",{\n\t\t\"detail\":{\"upload\": \"0B/s\",\"download\": "
            "\"1.50MB/s\" },\n\t\t\"bubbles\":false\n\t}));");
  EXPECT_EQ(kRefreshTaskScript,
            "\n\t\twindow.dispatchEvent(new CustomEvent(\"refresh\",{\n\t\t\t\"detail\":{\"biz\":\"login\","
            "\"client\":\"hv\"},\n\t\t\t\"bubbles\":false\n\t\t}));\n\t");
  // The two login scripts must name different clients, which is how the page can tell them apart.
  EXPECT_NE(kRefreshBdLoginScript.find("\"client\":\"bd\""), std::string_view::npos);
  EXPECT_NE(kRefreshHvLoginScript.find("\"client\":\"hv\""), std::string_view::npos);
}

}  // namespace
}  // namespace velmora
