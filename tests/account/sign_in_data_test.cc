// The sign-in windows' readings: the cookie list, the web site's storage, the device text and the
// test of usable credentials.
#include "account/sign_in_data.h"

#include <ctime>

#include <gtest/gtest.h>

namespace velmora::account {
namespace {

TEST(CookiesTest, DecodesTheBrowsersCookieList) {
  // The unknown partitionKey is skipped, and the second cookie has just a name and a value, so the
  // other fields may be missing.
  auto c = ParseCookies(R"({"cookies":[
      {"name":"BDUSS","value":"b1","domain":"127.0.0.1","path":"/","expires":1.7e9,"size":7,"httpOnly":true,
       "secure":false,"session":false,"priority":"Medium","sameParty":false,"sourceScheme":"NonSecure",
       "sourcePort":8080,"partitionKey":"ignored"},
      {"name":"STOKEN","value":"s1"}]})");
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->List.size(), 2u);
  const Cookie& b = c->List[0];
  EXPECT_EQ(b.Name, "BDUSS");
  EXPECT_EQ(b.Domain, "127.0.0.1");
  // Exact comparison works because 1.7e9 is a whole number a double holds without rounding.
  EXPECT_EQ(b.Expires, 1.7e9);
  EXPECT_EQ(b.Size, 7);
  EXPECT_TRUE(b.HTTPOnly);
  EXPECT_EQ(b.Priority, "Medium");
  EXPECT_EQ(b.SourceScheme, "NonSecure");
  EXPECT_EQ(b.SourcePort, 8080);
  EXPECT_TRUE(b.IsBDUSS());
  EXPECT_TRUE(c->List[1].IsSTOKEN());
  EXPECT_FALSE(c->List[1].IsPTOKEN());
}

TEST(CookiesTest, TextsThatDoNotDecodeAreErrorsWithoutTheirContent) {
  // Each text fails at a different level: no JSON, a wrong top-level type, a list that is not an
  // array, a field of the wrong type, a fractional size, and an element that is not an object.
  const char* bad[] = {
      "",                                     // the window has gone
      "not json",
      "[]",
      R"({"cookies":{}})",
      R"({"cookies":[{"name":"BDUSS","value":42}]})",
      R"({"cookies":[{"name":"BDUSS","size":1.5}]})",
      R"({"cookies":["BDUSS=secretvalue"]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto c = ParseCookies(text);
    ASSERT_FALSE(c);
    // A parser's message may quote its input, and cookie values are credentials, so the error must
    // not repeat them. The last text is the one that carries the marker.
    EXPECT_EQ(c.error().find("secretvalue"), std::string::npos);
  }
  // No list at all is an empty list, as a browser without cookies answers.
  auto empty = ParseCookies(R"({"cookies":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->List.empty());
  // A missing list counts as empty, while a list of the wrong type, as in the texts above, is an
  // error.
  EXPECT_TRUE(ParseCookies("{}"));
}

TEST(CookiesTest, QueriesOverTheList) {
  auto cookie = [](std::string name, std::string value) {
    Cookie c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Cookie> list;
    bool check;
    // Expected answers of the value queries and of ToCookie; a name that is not in the list gives
    // an empty string.
    std::string bduss, ptoken, stoken, header;
  };
  const Case cases[] = {
      {"empty list", {}, false, "", "", "", ""},
      {"signed in", {cookie("BAIDUID", "x"), cookie("BDUSS", "b"), cookie("PTOKEN", "p"), cookie("STOKEN", "s")},
       true, "b", "p", "s", "BAIDUID=x;BDUSS=b;PTOKEN=p;STOKEN=s;"},
      // An empty BDUSS keeps the window polling.
      {"empty BDUSS", {cookie("BDUSS", ""), cookie("BAIDUID", "x")}, false, "", "", "", "BDUSS=;BAIDUID=x;"},
      // The check looks at every BDUSS; the value query takes the first whatever it holds.
      {"empty then set", {cookie("BDUSS", ""), cookie("BDUSS", "late")}, true, "", "", "", "BDUSS=;BDUSS=late;"},
      {"names are exact", {cookie("bduss", "b"), cookie("BDUSS_BFESS", "c"), cookie("STOKEN2", "s")}, false, "", "",
       "", "bduss=b;BDUSS_BFESS=c;STOKEN2=s;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cookies cookies{c.list};
    EXPECT_EQ(cookies.CheckBDUSS(), c.check);
    EXPECT_EQ(cookies.BDUSS(), c.bduss);
    EXPECT_EQ(cookies.PTOKEN(), c.ptoken);
    EXPECT_EQ(cookies.STOKEN(), c.stoken);
    // The header keeps list order and includes unrelated and empty cookies, each closed by ";"
    // with no space, so a lone a=1 becomes "a=1;".
    EXPECT_EQ(cookies.ToCookie(), c.header);
  }
}

TEST(LocalStorageTest, DecodesTheSitesStorageByClientId) {
  // The client id completes two of the keys: with "cid", captcha_cid is read and captcha_other is
  // not. The values are JSON text inside JSON strings, so this parse removes one layer of escaping
  // and ParseCaptcha decodes the next.
  auto s = ParseLocalStorage(
      R"({"captcha_cid":"{\"token\":\"ck\",\"expires_at\":\"x\"}","credentials_cid":"{}","deviceid":"wdi10.abc",
          "hvUploadUnfinished":"[]","hv_fp_rt":"r","captcha_other":"ignored","unrelated":"1"})",
      "cid");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Captcha, R"({"token":"ck","expires_at":"x"})");
  EXPECT_EQ(s->Credentials, "{}");
  EXPECT_EQ(s->Deviceid, "wdi10.abc");
  EXPECT_EQ(s->HvUploadUnfinished, "[]");
  EXPECT_EQ(s->HvFpRt, "r");
  auto captcha = ParseCaptcha(s->Captcha);
  ASSERT_TRUE(captcha);
  EXPECT_EQ(captcha->Token, "ck");
  EXPECT_EQ(captcha->ExpiresAt, "x");

  auto cred = ParseWebCredentials(R"({"token_type":"Bearer","access_token":"a","refresh_token":"r","expires_in":7200,
      "sub":"u","user_id":"u2","expires_at":"2024-01-31T08:00:00Z"})");
  ASSERT_TRUE(cred) << cred.error();
  EXPECT_EQ(cred->TokenType, "Bearer");
  EXPECT_EQ(cred->AccessToken, "a");
  EXPECT_EQ(cred->RefreshToken, "r");
  EXPECT_EQ(cred->ExpiresIn, 7200);
  EXPECT_EQ(cred->Sub, "u");
  EXPECT_EQ(cred->UserID, "u2");
  // The time stays as text here; ParseExpiresAt is what interprets it.
  EXPECT_EQ(cred->ExpiresAt, "2024-01-31T08:00:00Z");

  for (const char* bad : {"", "{", R"({"deviceid":5})", R"(["a"])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLocalStorage(bad, "cid"));
  }
  // expires_in must be a JSON integer: a quoted number is not converted and a fraction is not cut
  // off.
  EXPECT_FALSE(ParseWebCredentials(R"({"expires_in":"7200"})"));
  EXPECT_FALSE(ParseWebCredentials(R"({"expires_in":72.5})"));
  EXPECT_FALSE(ParseCaptcha(R"({"token":1})"));
}

TEST(LocalStorageTest, DeviceIdFromTheSitesDeviceText) {
  // 35 characters, three more than an id, so the cut to 32 is visible.
  const std::string k35 = "0123456789abcdef0123456789abcdefXYZ";
  struct Case {
    std::string deviceid, want;
  };
  // If the part between the first and second dot has at least 32 characters, its first 32 are the
  // id; otherwise the text comes back unchanged. With 31 characters after "wdi10." the prefix
  // therefore stays, and in "a.short." the five letters of "short" decide, not the long tail.
  const Case cases[] = {
      {"", ""},
      {"wdi10." + k35, k35.substr(0, 32)},
      {"wdi10." + k35 + ".tail", k35.substr(0, 32)},
      {"wdi10." + k35.substr(0, 32), k35.substr(0, 32)},
      {"wdi10." + k35.substr(0, 31), "wdi10." + k35.substr(0, 31)},
      {"nodot" + k35, "nodot" + k35},
      // Only the part after the first dot counts, and it ends at the second.
      {"a.short." + k35, "a.short." + k35},
  };
  for (const auto& c : cases) {
    LocalStorage s;
    s.Deviceid = c.deviceid;
    EXPECT_EQ(PaserDeviceID(s), c.want) << c.deviceid;
  }
}

TEST(LocalStorageTest, ExpiresAtLayoutIsLocalWallClock) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 8;
  // -1 lets mktime work out whether daylight saving applies, as the expected value must be right
  // in any time zone.
  tm.tm_isdst = -1;
  const double local = double(std::mktime(&tm));
  // The trailing Z is required but does not mean UTC: on a machine at UTC+8 this text stands for
  // midnight UTC.
  EXPECT_EQ(ParseExpiresAt("2024-01-31T08:00:00Z"), local);
  // A quarter is exact in binary, so the sum can be compared with ==.
  EXPECT_EQ(ParseExpiresAt("2024-01-31T08:00:00.250Z"), local + 0.25);
  EXPECT_EQ(ParseExpiresAt("2024-02-29T00:00:00Z").has_value(), true);
  // The layout is strict: "T" between date and time, two-digit fields, a closing Z with nothing
  // after it, and digits after a decimal point. Dates must exist as well, so February 29 passes
  // for 2024 above and fails for 2023.
  for (const char* bad : {"", "2024-01-31 08:00:00", "2024-01-31T08:00:00", "2024-01-31T08:00:00+08:00",
                          "2024-01-31T08:00:00ZZ", "2024-1-31T08:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-01-31T24:00:00Z", "2024-01-31T08:00:00.Z", "garbage"}) {
    EXPECT_FALSE(ParseExpiresAt(bad)) << bad;
  }
}

TEST(LocalStorageTest, UsableCredentials) {
  const double now = 1'700'000'000;
  // Writes local time with a literal Z, the form ParseExpiresAt reads back to the same second.
  auto at = [](double unix_seconds) {
    std::time_t t = std::time_t(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  auto cred = [](std::string token, int64_t expires_in, std::string expires_at) {
    WebCredentials c;
    c.AccessToken = std::move(token);
    c.ExpiresIn = expires_in;
    c.ExpiresAt = std::move(expires_at);
    return c;
  };
  struct Case {
    const char* name;
    WebCredentials cred;
    std::string captcha;
    bool normal, debug;
  };
  // Without debug, expires_at plus expires_in must lie after now: now - 7200 + 7200 equals now and
  // fails, while now - 7199 leaves one second and passes. Debug skips the time test, yet an empty
  // captcha or access token is refused in both modes.
  const Case cases[] = {
      {"fresh", cred("t", 7200, at(now + 7200)), "c", true, true},
      {"issued an hour ago", cred("t", 7200, at(now - 3600)), "c", true, true},
      {"lifetime used up", cred("t", 7200, at(now - 7200)), "c", false, true},
      {"just inside", cred("t", 7200, at(now - 7199)), "c", true, true},
      {"no captcha", cred("t", 7200, at(now)), "", false, false},
      {"no access token", cred("", 7200, at(now)), "c", false, false},
      {"expires_at out of layout", cred("t", 7200, "2024-01-31 08:00:00"), "c", false, true},
      {"RFC 3339 with offset", cred("t", 7200, "2024-01-31T08:00:00+08:00"), "c", false, true},
      // Out of layout reads as the year 1; a huge lifetime must not outlast that.
      {"garbage with huge lifetime", cred("t", int64_t(1) << 62, "garbage"), "c", false, true},
      {"empty expires_at", cred("t", 7200, ""), "c", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed now is passed in, so the one-second boundary rows do not depend on when the test
    // runs.
    EXPECT_EQ(CredentialsUsable(c.cred, c.captcha, false, now), c.normal);
    EXPECT_EQ(CredentialsUsable(c.cred, c.captcha, true, now), c.debug);
  }
}

}  // namespace
}  // namespace velmora::account
