/*
 * Checks the JSON form of a credential, the errors for text that cannot be read, the expiry rule
 * and the two spellings of a key. A filled record is written with String and read back with
 * ParseCredentials, so writer and reader are tested against each other as well as against fixed
 * text.
 */
#include "store/credentials.h"

#include <gtest/gtest.h>

#include "store/credential_cache.h"
#include "store_fixture.h"

namespace velmora::testing {
namespace {

TEST(CredentialsTest, JsonLeavesOutEmptyMembers) {
  EXPECT_EQ(Credentials{}.String(), "{}");
  Credentials c = Cred("a<b", "u1", true);
  EXPECT_EQ(c.String(),
            R"({"access_token":"a\u003cb","token_type":"Bearer","refresh_token":"r-a\u003cb","expires_in":7200,)"
            R"("sub":"u1","expires_at":1700000000,"device_id":"dev","actived":true,"client_id":"c","project_id":"p"})");
  auto back = ParseCredentials(c.String());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Positions count from 1: the first text has 33 bytes, so running out of input is reported at
  // byte 34.
  const Bad bad[] = {
      {R"({"access_token": "secret-token", )", "invalid JSON at byte 34"},
      {R"({"expires_at": "soon"})", "expires_at: not an integer"},
      {R"({"actived": 1})", "actived: not a boolean"},
      {R"(["x"])", "credentials: not a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = ParseCredentials(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

TEST(CredentialsTest, ExpiryAndKeys) {
  Credentials c = Cred("t", "u", false);
  EXPECT_FALSE(c.HasExpired(1700000000));  // equal is not expired
  EXPECT_TRUE(c.HasExpired(1700000001));
  c.access_token.clear();
  // The empty token decides here; by time alone, 0 is far from expired.
  EXPECT_TRUE(c.HasExpired(0));
  EXPECT_TRUE(HasExpired(nullptr));

  Credentials copy;
  copy.DeepCopy(nullptr);
  EXPECT_EQ(copy, Credentials{});
  // Overwrites all that the comparison looks at, the empty token included.
  copy.DeepCopy(&c);
  EXPECT_EQ(copy, c);

  CredentialKey key{"p", "c", "u"};
  EXPECT_EQ(key.String(), "p:c:u");
  EXPECT_EQ(CredentialCache::Key(key), "cred:c:p:u");
}

}  // namespace
}  // namespace velmora::testing
