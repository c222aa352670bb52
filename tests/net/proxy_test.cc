/*
 * Tests how a proxy address is interpreted and whether requests really follow it. The first test
 * calls ProxyFor directly with address forms and environment variables. The second runs a local
 * server behind a counting proxy and reads the counters after each fetch. Both clear the proxy
 * variables first, since the environment is used when no address applies.
 */
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "net/requester.h"
#include "sim/baidu_proxy.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"

namespace velmora::net {
namespace {

using testkit::ClearProxyEnvironment;

TEST(ProxyRuleTest, AddressForms) {
  ClearProxyEnvironment();
  const std::string target = "http://pan.example.test/api/list";
  // A usable address needs a host and a port, so "::1" gives nothing. "socks5" becomes "socks5h",
  // which in curl's notation leaves name lookup to the proxy.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"http://proxy.example.test:3128", "http://proxy.example.test:3128"},
      {"garbage", ""},
      {"::1", ""},
      {"ftp://proxy.example.test:21", ""},
      {"", ""},
  };
  for (const auto& [addr, want] : table) EXPECT_EQ(ProxyFor(addr, target), want) << addr;

  // Without a usable address the environment decides, never for loopback targets.
  setenv("http_proxy", "127.0.0.1:9", 1);
  EXPECT_EQ(ProxyFor("", target), "http://127.0.0.1:9");
  EXPECT_EQ(ProxyFor("garbage", target), "http://127.0.0.1:9");
  EXPECT_EQ(ProxyFor("", "http://127.0.0.1:5000/"), "");
  // Only http_proxy is set, so an https target gets no proxy.
  EXPECT_EQ(ProxyFor("", "https://pan.example.test/"), "");
  setenv("no_proxy", ".example.test", 1);
  EXPECT_EQ(ProxyFor("", target), "");
  // The variables belong to the whole process and would otherwise reach later tests.
  ClearProxyEnvironment();
}

TEST(ProxyNetworkTest, RequestsGoThroughTheConfiguredProxy) {
  ClearProxyEnvironment();
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  testkit::Serving serving(server);
  const int port = serving.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";

  sim::CountingProxy proxy;
  const std::string proxy_port = std::to_string(proxy.port());
  CacheOpMap caches;
  Requester requester(caches);
  HTTPClient client(requester);

  struct Case {
    std::string addr;
    int http, socks;
  };
  // The counts are running totals, so the order of the rows matters. The socks5 row raises only
  // the second number, while "garbage" and "" leave both unchanged because those requests go
  // direct.
  std::vector<Case> cases = {
      {"127.0.0.1:" + proxy_port, 1, 0},
      {"socks5://127.0.0.1:" + proxy_port, 1, 1},
      {"garbage", 1, 1},
      {"", 1, 1},
      {"http://127.0.0.1:" + proxy_port, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    requester.SetProxyAddr(c.addr);
    auto body = client.Fetch("GET", url);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "hello");
    EXPECT_EQ(proxy.http_requests(), c.http);
    EXPECT_EQ(proxy.socks_connects(), c.socks);
  }
  // A client's own proxy replaces the process-wide one.
  requester.SetProxyAddr("");
  client.SetProxy("127.0.0.1:" + proxy_port);
  ASSERT_TRUE(client.Fetch("GET", url));
  EXPECT_EQ(proxy.http_requests(), 3);
  client.SetProxy("not a proxy");
  ASSERT_TRUE(client.Fetch("GET", url));
  // The total stays at 4, three HTTP requests and one SOCKS connection, so the unusable address
  // led to a direct request.
  EXPECT_EQ(proxy.total(), 4);
  for (const auto& target : proxy.targets()) EXPECT_EQ(target, "127.0.0.1:" + std::to_string(port));
  proxy.Stop();
  serving.Stop();
}

}  // namespace
}  // namespace velmora::net
