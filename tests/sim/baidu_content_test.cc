// The simulator's content service: exact Range answers, the file-size header, throttle and faults.
#include <chrono>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/baidu_content.h"
#include "testkit/testkit.h"

namespace velmora::sim {
namespace {

using namespace std::chrono_literals;

// Rebuilds the bytes a reply must hold with FillContent, from the file's key and the half-open
// span [begin, end): Expected(7, 10, 20) is ten bytes starting at offset 10. The end must not lie
// before the begin, since the difference is cast to size_t.
std::string Expected(uint64_t key, int64_t begin, int64_t end) {
  std::string s(static_cast<size_t>(end - begin), '\0');
  FillContent(key, begin, s.data(), s.size());
  return s;
}

class SimContentTest : public ::testing::Test {
 protected:
  // The content service's address is only known once the simulator runs, so it is read from the
  // control service's state. If that request gets no reply, the fatal assertion ends SetUp and
  // gtest does not run the test body, which would otherwise use a null client_.
  void SetUp() override {
    httplib::Client control(sim_.control_url());
    auto state = control.Get("/__sim/state");
    ASSERT_TRUE(state);
    url_ = nlohmann::json::parse(state->body)["services"]["baidu_content"];
    client_ = std::make_unique<httplib::Client>(url_);
    client_->set_read_timeout(20, 0);
  }
  // Without a reply this records a failure and returns a null JSON value. A status other than 200
  // is recorded too, but the body is still parsed, and parse throws if it is not JSON.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body);
  }
  nlohmann::json Stats() { return nlohmann::json::parse(client_->Get("/__sim/content/stats")->body); }

  // Declared before client_, so on destruction the client goes first and the simulator process
  // object last.
  testkit::SimProcess sim_;
  std::string url_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SimContentTest, RangeAnswersAreExact) {
  auto made = Post("/__sim/content/files", {{"name", "a.bin"}, {"size", 1000}, {"key", 7}});
  EXPECT_EQ(made["url"], url_ + "/file/a.bin");
  EXPECT_EQ(made["md5"], GeneratedContentMd5(7, 1000));
  // The span is half-open while HTTP ranges include their last byte, so "bytes=10-19" pairs with
  // begin 10 and end 20, and the expected length is end - begin = 10.
  struct Case {
    std::string range;  // empty: no Range header
    int status;
    int64_t begin, end;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, 0, 1000, ""},
      {"bytes=0-32767", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=10-19", 206, 10, 20, "bytes 10-19/1000"},
      {"bytes=999-", 206, 999, 1000, "bytes 999-999/1000"},
      {"bytes=-5", 206, 995, 1000, "bytes 995-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto r = client_->Get("/file/a.bin", h);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->get_header_value("x-bs-file-size"), "1000") << c.range;
      EXPECT_EQ(r->body, Expected(7, c.begin, c.end)) << c.range;
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.end - c.begin)) << c.range;
    }
  }
  auto missing = client_->Get("/file/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Sums the body bytes sent: three whole files (no Range, 0-32767 clipped to the end, and the
  // double range), then 10, 1 and 5 bytes for the partial answers, 3016 in all. The 416 answer
  // adds nothing.
  EXPECT_EQ(Stats()["served"]["a.bin"], 1000 * 3 + 10 + 1 + 5);
}

TEST_F(SimContentTest, FaultsApplyToTheirCountThenStop) {
  Post("/__sim/content/files", {{"name", "f"}, {"size", 100000}, {"key", 9}});
  // Asks for 60000 bytes, both ends included, so the table's results are told apart by size:
  // wrong_length gives 59999, one byte short, and ignore_range gives the whole 100000.
  httplib::Headers range{{"Range", "bytes=100-60099"}};
  struct Case {
    nlohmann::json fault;
    int status;          // -1: the transfer breaks
    size_t body_length;  // when it does not break
  };
  const Case cases[] = {
      {{{"kind", "status"}, {"status", 429}}, 429, 0},
      {{{"kind", "status"}, {"status", 500}}, 500, 0},
      {{{"kind", "status"}, {"status", 403}}, 403, 0},
      {{{"kind", "wrong_length"}}, 206, 59999},
      {{{"kind", "ignore_range"}}, 200, 100000},
      {{{"kind", "drop_after"}, {"bytes", 1000}}, -1, 0},
      {{{"kind", "short_body"}}, -1, 0},
      {{{"kind", "stall"}, {"stall_ms", 300}}, -1, 0},
  };
  for (const auto& c : cases) {
    // A fault posted without a count hits a single request. The clean 206 at the end of each round
    // proves it is used up, so it cannot leak into the next row.
    Post("/__sim/content/faults", {{"faults", {c.fault}}});
    auto r = client_->Get("/file/f", range);
    if (c.status < 0) {
      EXPECT_FALSE(r) << c.fault.dump();
    } else {
      ASSERT_TRUE(r) << c.fault.dump();
      EXPECT_EQ(r->status, c.status) << c.fault.dump();
      // For error statuses the table's body_length is not compared; the body only has to mention
      // error_code.
      if (c.status >= 400) {
        EXPECT_NE(r->body.find("error_code"), std::string::npos);
      } else {
        EXPECT_EQ(r->body.size(), c.body_length) << c.fault.dump();
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.body_length));
      }
    }
    auto next = client_->Get("/file/f", range);  // the fault was spent
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 206);
    EXPECT_EQ(next->body, Expected(9, 100, 60100));
  }
  // skip and file filter: the second request of file "f" fails, other files never do.
  Post("/__sim/content/files", {{"name", "g"}, {"size", 10}});
  // With skip 1 the first request for "f" passes, and with count -1 the fault does not wear off:
  // the three requests answer 200, 500, 500. "g" still answers 200 afterwards because of the file
  // filter.
  Post("/__sim/content/faults",
       {{"faults", {{{"kind", "status"}, {"status", 500}, {"skip", 1}, {"count", -1}, {"file", "f"}}}}});
  EXPECT_EQ(client_->Get("/file/f")->status, 200);
  EXPECT_EQ(client_->Get("/file/f")->status, 500);
  EXPECT_EQ(client_->Get("/file/f")->status, 500);
  EXPECT_EQ(client_->Get("/file/g")->status, 200);
  // Sent through client_ directly, because the Post helper would record the expected 400 as a
  // failure.
  auto bad = client_->Post("/__sim/content/faults", R"({"faults":[{"kind":"nope"}]})", "application/json");
  EXPECT_EQ(bad->status, 400);
}

TEST_F(SimContentTest, ThrottlePacesEachConnection) {
  Post("/__sim/content/files", {{"name", "t"}, {"size", 300000}});
  Post("/__sim/content/throttle", {{"bytes_per_second", 200000}});
  // The clock starts before the request, so connection time can only lengthen the measured span.
  // The 1400 ms bound leaves 100 ms, or 20000 bytes at this rate, for the head start.
  auto start = std::chrono::steady_clock::now();
  auto r = client_->Get("/file/t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 300000u);
  // 300000 bytes at 200000 B/s cannot arrive in less than 1.5 s minus the first chunk's head start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  // A reset must bring the throttle back to 0 and empty the request record. The second Stats call
  // follows the first, so it also shows that reading the statistics is not itself recorded.
  client_->Post("/__sim/content/reset", "", "application/json");
  EXPECT_EQ(Stats()["throttle"], 0);
  EXPECT_TRUE(Stats()["requests"].empty());
}

}  // namespace
}  // namespace velmora::sim
