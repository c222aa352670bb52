/*
 * Covers reading cookies from plain text and choosing which ones a URL receives. The jar is filled
 * for one host and then asked about others, so the results show the effect of domain, port and
 * deletion. The steps of the jar test build on each other and must keep their order.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

TEST(ParseCookieStrTest, SplitsTrimsAndSkipsPiecesWithoutEquals) {
  // Only the first "=" splits a piece, so "abc=def" stays whole. "lonely" is dropped, but "=empty"
  // is kept with an empty name.
  auto cookies = ParseCookieStr("BDUSS=abc=def;  STOKEN  =  tok 1 ; lonely; =empty");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name, "BDUSS");
  EXPECT_EQ(cookies[0].value, "abc=def");
  EXPECT_EQ(cookies[1].name, "STOKEN");
  EXPECT_EQ(cookies[1].value, "tok 1");
  EXPECT_EQ(cookies[2].name, "");
  EXPECT_TRUE(ParseCookieStr("").empty());
}

TEST(CookieJarTest, ParentDomainCookiesGoToEveryHostUnderIt) {
  CookieJar jar;
  Cookie c;
  c.name = "BDUSS";
  c.value = "v1";
  c.domain = ".baidu.com";
  Cookie host_only;
  host_only.name = "PANWEB";
  host_only.value = "1";
  jar.SetCookies("http://pan.baidu.com", {c, host_only});
  Cookie foreign;
  foreign.name = "X";
  foreign.value = "y";
  foreign.domain = ".example.com";  // pan.baidu.com may not set it
  jar.SetCookies("http://pan.baidu.com", {foreign});

  auto pcs = jar.Cookies("https://pcs.baidu.com/rest/2.0/pcs/file");
  ASSERT_EQ(pcs.size(), 1u);
  EXPECT_EQ(pcs[0].name, "BDUSS");
  EXPECT_EQ(jar.Cookies("http://pan.baidu.com/api/list").size(), 2u);
  EXPECT_TRUE(jar.Cookies("http://baidu.example.com/").empty());

  // An IP host keeps host-only cookies, sent whatever the port.
  jar.SetCookies("http://127.0.0.1:1234", {host_only});
  EXPECT_EQ(jar.Cookies("http://127.0.0.1:999/x").size(), 1u);
  // Max-Age below zero deletes.
  auto del = ParseSetCookie("PANWEB=; Max-Age=0");
  ASSERT_TRUE(del);
  // The port differs from the one used for storing, yet the deletion still finds the cookie by
  // host and name.
  jar.SetCookies("http://127.0.0.1:1", {*del});
  EXPECT_TRUE(jar.Cookies("http://127.0.0.1/").empty());
}

}  // namespace
}  // namespace velmora::net
