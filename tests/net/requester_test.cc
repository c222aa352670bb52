/*
 * Drives the HTTP client against a real loopback server and checks both sides: the result the
 * caller gets and the request as it arrived on the wire. The fixture records requests in arrival
 * order, and the list grows through a whole test, so indexes and counts depend on the order of the
 * calls above them. Tests that need a special reply register their own route before requesting it.
 * The last test builds its own server, clock and resolver instead of using the fixture, so that it
 * can count look-ups and move time forward without waiting.
 */
#include "net/requester.h"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "net/url.h"
#include "requester_fixture.h"
#include "testkit/serving.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

using testing::RequesterTest;

// Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61). A space becomes "+", "é"
// becomes its two UTF-8 bytes C3 A9, and "&" and "=" inside a value are escaped so that they can't
// split the pair.
TEST_F(RequesterTest, FormBodyHasAscendingKeysAndNoContentType) {
  HTTPClient client(requester_);
  auto res = client.Req("POST", server_.Url("/echo"),
                        Body::Form(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}, {"c", "&="}, {"B", "é"}}));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "B=%C3%A9&a=x+y&b=2&c=%26%3D");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A form body does not bring its own Content-Type; a caller who needs one passes it as a header,
  // as the last request of this test does.
  EXPECT_FALSE(seen[0].headers.contains("Content-Type"));
  // The encoded text is counted, not the raw values: 8 + 5 + 3 + 8 bytes for the four pairs plus 3
  // separators make 27.
  EXPECT_EQ(seen[0].headers.find("Content-Length")->second, "27");

  // Non-text keys are rendered first, then ordered as texts ("10" before "9").
  auto res2 = client.Req("POST", server_.Url("/echo"), Body::Form(std::map<int, double>{{9, 1.5}, {10, 2}}));
  ASSERT_TRUE(res2) << res2.error().message;
  EXPECT_EQ(res2->body, "10=2&9=1.5");

  // The name is given in lower case and found again as "Content-Type", because the server's header
  // map ignores case.
  HeaderMap header{{"content-type", "application/x-www-form-urlencoded"}};
  ASSERT_TRUE(client.Req("POST", server_.Url("/echo"), Body::Text("x=1"), &header));
  EXPECT_EQ(server_.seen().back().headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

// The four requests are checked by position: client default, header present but empty, header with
// a value, and client default set to empty. Both empty forms must leave the header out altogether,
// not send it with no value.
TEST_F(RequesterTest, UserAgentFromClientAndRemovedByEmptyHeader) {
  HTTPClient client(requester_);
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello")));
  // A present but empty value differs from an absent header: absent falls back to the client's
  // agent, as in the first request, while empty suppresses it for this request.
  HeaderMap empty_ua{{"User-Agent", ""}};
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello"), {}, &empty_ua));
  HeaderMap other{{"user-agent", "custom/1"}};
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello"), {}, &other));
  client.SetUserAgent("");
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello")));

  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, kDefaultUserAgent);
  EXPECT_FALSE(seen[1].headers.contains("User-Agent"));
  EXPECT_EQ(seen[2].headers.find("User-Agent")->second, "custom/1");
  EXPECT_FALSE(seen[3].headers.contains("User-Agent"));
  // curl's own defaults do not leak out.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.headers.contains("Accept"));
    EXPECT_FALSE(s.headers.contains("Expect"));
  }
}

// Setting the agent on the requester reaches clients constructed afterwards, while the requester's
// own default client keeps kDefaultUserAgent. The setter therefore has to run before the client is
// built here.
TEST_F(RequesterTest, NewClientsTakeTheCurrentProcessUserAgent) {
  requester_.SetUserAgent("later/2");
  HTTPClient client(requester_);
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello")));
  ASSERT_TRUE(requester_.DefaultClient().Req("GET", server_.Url("/hello")));
  auto seen = server_.seen();
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "later/2");
  EXPECT_EQ(seen[1].headers.find("User-Agent")->second, kDefaultUserAgent);
}

// The cookie from the /login reply must already be on the request that follows the redirect, and
// must stay with the client for later, separate calls.
TEST_F(RequesterTest, SetCookieRepliesAreSentBackAfterRedirects) {
  server_.server().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "SID=s1; Path=/");
    res.set_redirect("/hello");
  });
  server_.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo2", 302); });
  server_.server().Get("/echo2", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  HTTPClient client(requester_);
  auto res = client.Req("GET", server_.Url("/login"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "hello");
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(res->url, server_.Url("/hello"));
  HeaderMap header{{"Cookie", "ka=open"}};
  ASSERT_TRUE(client.Req("GET", server_.Url("/hello"), {}, &header));
  auto seen = server_.seen();
  // The login call accounts for two entries, /login and the followed /hello; the third is the call
  // with its own Cookie header. The snapshot is taken before the POST below, so that one is not
  // counted.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.find("Cookie")->second, "SID=s1");
  // The caller's cookies come first and the stored ones are joined on with "; ", so neither
  // replaces the other.
  EXPECT_EQ(seen[2].headers.find("Cookie")->second, "ka=open; SID=s1");

  // A 302 after a POST continues as a GET without the body.
  auto moved = client.Req("POST", server_.Url("/moved"), Body::Text("data"));
  ASSERT_TRUE(moved) << moved.error().message;
  // The /echo2 route answers method, colon, body, so nothing after the colon shows that "data" was
  // dropped along with the POST.
  EXPECT_EQ(moved->body, "GET:");
}

// The limit counts requests, including the first: the original plus nine followed redirects make
// ten, and the tenth redirect reply ends in an error instead of an eleventh request.
TEST_F(RequesterTest, RedirectLoopStopsAfterTenAndPolicyCanKeepTheReply) {
  server_.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  HTTPClient client(requester_);
  auto res = client.Req("GET", server_.Url("/loop"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::kRedirect);
  EXPECT_NE(res.error().message.find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server_.seen().size(), 10u);

  // With kUseLastResponse the redirect reply itself becomes a successful result, so the caller
  // sees status 302 and the Location value just as the server sent it, still relative.
  client.SetCheckRedirect([](const std::string&, int) { return RedirectDecision{RedirectDecision::kUseLastResponse, "", {}}; });
  auto kept = client.Req("GET", server_.Url("/loop"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status_code, 302);
  EXPECT_EQ(kept->header.Get("location"), "/loop");
}

// An answer read into memory stops at its cap, whether its length is announced or it comes in
// chunks; the request's own cap overrides the client's; a streamed body has none.
TEST_F(RequesterTest, AnAnswerOneByteOverItsCapFails) {
  server_.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    // Shared ownership is needed because the chunked provider runs after this handler has
    // returned; its copy of the pointer keeps the text alive.
    auto body = std::make_shared<std::string>(std::stoul(req.get_param_value("n")), 'a');
    if (req.get_param_value("chunked") == "1") {
      res.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
        // Pieces hold at most 100 bytes. For n=1001 the last call has offset 1000 and writes a
        // single byte; for n=1000 the call at offset 900 writes the last 100 and finishes. The
        // final byte over the cap thus arrives in a chunk of its own.
        if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(100, body->size() - offset));
        if (offset + 100 >= body->size()) sink.done();
        return true;
      });
    } else {
      res.set_content(*body, "text/plain");
    }
  });
  HTTPClient client(requester_);
  EXPECT_EQ(client.AnswerCap(), kDefaultAnswerCap);
  client.SetAnswerCap(1000);
  struct Case {
    int n;
    bool chunked;
    // When empty, the client's cap of 1000 applies.
    std::optional<int64_t> request_cap;
    bool fits;
  };
  // The cap is inclusive: 1000 bytes fit under 1000 and 1001 do not, sized or chunked. The
  // request's cap works in both directions: 1001 lets through what the client would refuse, and
  // 500 refuses 501 bytes that the client would accept.
  const Case cases[] = {
      {1000, false, {}, true},   {1001, false, {}, false},  {1000, true, {}, true},      {1001, true, {}, false},
      {1001, false, 1001, true}, {501, false, 500, false},  {501, true, 500, false},     {0, false, {}, true},
  };
  for (const auto& c : cases) {
    std::string url = server_.Url("/sized?n=" + std::to_string(c.n) + "&chunked=" + (c.chunked ? "1" : "0"));
    Request r;
    r.url = url;
    r.answer_cap = c.request_cap;
    auto res = client.Req(std::move(r));
    std::string what = url + " cap " + std::to_string(c.request_cap.value_or(1000));
    if (c.fits) {
      ASSERT_TRUE(res) << what << ": " << res.error().message;
      EXPECT_EQ(res->body.size(), static_cast<size_t>(c.n)) << what;
    } else {
      ASSERT_FALSE(res) << what;
      EXPECT_EQ(res.error().kind, HttpErrorKind::kTooLarge) << what;
      // The message names the cap that was in force, which tells the request's own cap from the
      // client's.
      EXPECT_EQ(res.error().message,
                "Get \"" + url + "\": answer larger than " + std::to_string(c.request_cap.value_or(1000)) + " bytes");
    }
  }
  // Streamed: the caller holds what it wants.
  size_t streamed = 0;
  // The client still has its cap of 1000, yet 5000 bytes pass, because on_body takes the pieces
  // and no answer is gathered in memory.
  Request r;
  r.url = server_.Url("/sized?n=5000&chunked=1");
  r.on_body = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  ASSERT_TRUE(client.Req(std::move(r)));
  EXPECT_EQ(streamed, 5000u);
}

// One Request object is reused for four runs, changing only the callbacks or the stop token. It is
// passed without a move so that its address and header survive, and the byte counter is reset
// before each run.
TEST_F(RequesterTest, StreamsBodyAndCancelsMidway) {
  const size_t kTotal = 8 << 20;
  std::atomic<bool> server_stopped_early{false};
  server_.server().Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Part", "1");
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&, range = req.has_header("Range")](size_t offset, size_t length, httplib::DataSink& sink) {
                               (void)range;
                               // The server library calls the provider again with a growing offset
                               // until the announced length is sent, so each call only has to
                               // supply up to 64 KiB.
                               std::string chunk(std::min<size_t>(length, 64 * 1024), 'z');
                               if (!sink.write(chunk.data(), chunk.size())) {
                                 server_stopped_early = offset < kTotal;
                                 return false;
                               }
                               return true;
                             });
  });
  HTTPClient client(requester_);

  // Whole body streamed.
  size_t got = 0;
  int status_seen = 0;
  Request r;
  r.url = server_.Url("/big");
  // An open range starting at 0 covers the whole body, so the length is still the full 8 MiB but
  // the status becomes 206, as checked below.
  r.header = {{"Range", "bytes=0-"}};
  r.on_response = [&](const Response& head) {
    status_seen = head.status_code;
    EXPECT_EQ(head.header.Get("x-part"), "1");
    EXPECT_EQ(head.content_length, int64_t(kTotal));
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  auto full = client.Req(r);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(got, kTotal);
  // Bytes handed to on_body are not kept in the response as well.
  EXPECT_TRUE(full->body.empty());
  EXPECT_EQ(status_seen, 206);

  // Cancelled after the first megabyte.
  got = 0;
  r.on_body = [&](std::string_view piece) {
    got += piece.size();
    // Returning false ends the transfer. The limit is 1,048,576 bytes, so the piece that reaches
    // or crosses it is still counted and is the last one wanted.
    return got < (1 << 20);
  };
  auto cut = client.Req(r);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpErrorKind::kCanceled);
  EXPECT_LT(got, kTotal);

  // A stop token works the same way.
  std::stop_source stop;
  got = 0;
  r.stop = stop.get_token();
  r.on_body = [&](std::string_view piece) {
    got += piece.size();
    // The callback goes on returning true, so the token alone has to end this run.
    if (got >= (1 << 20)) stop.request_stop();
    return true;
  };
  auto stopped = client.Req(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::kCanceled);

  // on_response can refuse before any body byte is delivered.
  got = 0;
  // A stop request can't be undone, so the old token must go; otherwise this run would be
  // cancelled by it and the refusal by on_response would not be tested. The counting on_body stays
  // in place, and its zero shows that it was never called.
  r.stop = {};
  r.on_response = [](const Response&) { return false; };
  auto refused = client.Req(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kCanceled);
  EXPECT_EQ(got, 0u);
}

// The server sends five bytes and then goes silent, so the head and the start of the body arrive
// and the wait falls in the middle of the body. Both time limits are far below the silence.
TEST_F(RequesterTest, ReadAndOverallTimeOuts) {
  std::atomic<bool> release{false};
  server_.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      // The wait is bounded at 300 steps of 10 ms, about 3 seconds, and ends sooner once release
      // is set.
      for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  HTTPClient client(requester_);
  Request r;
  r.url = server_.Url("/stall");
  r.read_timeout = 500ms;
  auto res = client.Req(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::kTimeout);
  // The text names the stage, which shows that the limit struck after the head had arrived.
  EXPECT_NE(res.error().message.find("timeout reading response body"), std::string::npos);

  // The read limit is cleared so that the overall limit of 300 ms is the one under test.
  r.read_timeout.reset();
  r.timeout = 300ms;
  auto overall = client.Req(r);
  ASSERT_FALSE(overall);
  EXPECT_EQ(overall.error().kind, HttpErrorKind::kTimeout);
  release = true;
}

// An unclosed IPv6 bracket and an unsupported scheme both count as a bad address, while a refused
// connection is a network error. Callers can tell them apart by kind.
TEST_F(RequesterTest, ErrorsForBadUrlsAndRefusedConnections) {
  HTTPClient client(requester_);
  auto bad = client.Req("GET", "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::kBadUrl);
  auto scheme = client.Req("GET", "ftp://127.0.0.1/");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, HttpErrorKind::kBadUrl);

  // A port nobody listens on.
  int port = 0;
  {
    // The server is created only to be given a port; leaving the block destroys it, so nothing is
    // listening there when the request is made.
    testkit::LoopbackServer closed;
    port = closed.port();
  }
  auto refused = client.Fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kNetwork);
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:")) << refused.error().message;
}

// Connections are counted by the client port the server sees: requests over one connection share
// it.
TEST_F(RequesterTest, ConnectionsArePooledAcrossThreads) {
  HTTPClient client(requester_);
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the failure count and the record below are read
    // only after all 60 requests are over.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          if (!client.Fetch("GET", server_.Url("/hello"))) ++failures;
      });
  }
  EXPECT_EQ(failures, 0);
  std::set<int> ports;
  for (const auto& s : server_.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(server_.seen().size(), size_t(kThreads * kEach));
  // Each thread keeps reusing a pooled connection instead of dialing per request.
  EXPECT_LE(ports.size(), size_t(2 * kThreads));

  // Without keep-alive each of the three calls must open a connection of its own, and the first
  // may not borrow an idle one from the pool. The ports are gathered afresh from the whole record,
  // so the earlier ones are included in the sum.
  client.SetKeepAlive(false);
  size_t before = ports.size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Fetch("GET", server_.Url("/hello")));
  ports.clear();
  for (const auto& s : server_.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), before + 3);
}

// Entries that are not addresses, blanks included, are dropped without an error, and the remaining
// one becomes the source address the server sees.
TEST_F(RequesterTest, LocalAddressListKeepsAddressesAndPicksTheSource) {
  requester_.SetLocalTCPAddrList({"127.0.0.2", "no-address", " "});
  EXPECT_EQ(requester_.LocalTCPAddrList(), std::vector<std::string>{"127.0.0.2"});
  HTTPClient client(requester_);
  ASSERT_TRUE(client.Fetch("GET", server_.Url("/hello")));
  EXPECT_EQ(server_.seen().back().remote_addr, "127.0.0.2");
  requester_.SetLocalTCPAddrList({});
}

// The host-name cache: one resolution for racing first connections, a new one after expiry.
TEST(HostCacheTest, ResolvesOncePerExpiryPeriod) {
  testkit::ClearProxyEnvironment();
  testkit::LoopbackServer server;
  server.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  // Minutes added to a fixed start time; the cache reads its clock through this, so expiry is
  // reached by storing a number.
  std::atomic<int64_t> now_offset_min{0};
  const auto base = std::chrono::system_clock::now();
  CacheOpMap caches([&] { return base + std::chrono::minutes(now_offset_min.load()); });
  std::atomic<int> resolutions{0};
  Requester requester(caches, [&](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
    ++resolutions;
    std::this_thread::sleep_for(100ms);  // keeps the race open
    if (host != "files.velmora.test") return std::unexpected("lookup " + host + ": no such host");
    return std::vector<std::string>{"127.0.0.1", "127.0.0.9"};
  });
  HTTPClient client(requester);
  // The handler answers with the Host header, so the body shows that the name from the address is
  // sent, not the address it resolved to.
  const std::string url = "http://files.velmora.test:" + std::to_string(server.port()) + "/hello";
  {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        auto res = client.Req("GET", url);
        if (res && res->body == "files.velmora.test:" + std::to_string(server.port())) ++ok;
      });
    // Clearing joins the threads. It must come before the count is read, and before the block ends
    // too, because the counter is declared after the vector and would be destroyed while threads
    // could still use it.
    threads.clear();
    EXPECT_EQ(ok, 4);
  }
  EXPECT_EQ(resolutions, 1);
  // The name was resolved at minute 0. At minute 9 the entry still serves and at minute 11 it does
  // not, which brackets the lifetime without fixing it exactly.
  now_offset_min = 9;
  ASSERT_TRUE(client.Req("GET", url));
  EXPECT_EQ(resolutions, 1);
  now_offset_min = 11;
  ASSERT_TRUE(client.Req("GET", url));
  EXPECT_EQ(resolutions, 2);

  // Failures are returned and not cached.
  auto bad = client.Req("GET", "http://nowhere.velmora.test/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("lookup nowhere.velmora.test"), std::string::npos);
  ASSERT_FALSE(client.Req("GET", "http://nowhere.velmora.test/"));
  // Two look-ups so far plus one for each failed call.
  EXPECT_EQ(resolutions, 4);
}

}  // namespace
}  // namespace velmora::net
