/*
 * Compares the text to be signed, the resulting signatures and the date format with fixed known
 * values, so any change in layout, order or trimming shows as a mismatch.
 */
#include "oss/signer.h"

#include <gtest/gtest.h>

namespace velmora::oss {
namespace {

TEST(Signer, KnownSignatures) {
  // Worked out with: printf '<string to sign>' | openssl dgst -sha1 -hmac secret-xyz -binary | base64
  SignInput part{.method = "PUT",
                 .date = "Wed, 16 Dec 2026 13:00:00 GMT",
                 .oss_headers = {{"X-Oss-Security-Token", " tok-123 "}, {"Authorization", "ignored"}},
                 .bucket = "hovana-sim",
                 .key = "u/1/f x",
                 .sub_resources = {{"uploadId", "ABC"}, {"partNumber", "2"}}};
  // Header names are lowered and values trimmed, and Authorization is left out because it lacks
  // the x-oss- prefix. Empty fields keep their line breaks, the key stays unescaped, and
  // partNumber is sorted before uploadId.
  EXPECT_EQ(StringToSign(part),
            "PUT\n\n\nWed, 16 Dec 2026 13:00:00 GMT\nx-oss-security-token:tok-123\n/hovana-sim/u/1/f x?partNumber=2&uploadId=ABC");
  EXPECT_EQ(AuthorizationHeader("STS.id", "secret-xyz", part), "OSS STS.id:T0vR2nRHm6uHsQ/EGHd0XalaupI=");

  // Adds a content type and a second x-oss header, given out of alphabetical order.
  SignInput complete{.method = "POST",
                     .content_type = "application/xml",
                     .date = "Wed, 16 Dec 2026 13:00:00 GMT",
                     .oss_headers = {{"x-oss-security-token", "tok-123"}, {"X-Oss-Object-Acl", "private"}},
                     .bucket = "hovana-sim",
                     .key = "k",
                     .sub_resources = {{"uploadId", "ABC"}}};
  EXPECT_EQ(Sign("secret-xyz", StringToSign(complete)), "jYsnA+W0dYhNjjIovJMt93H1PvK=");
  EXPECT_EQ(HttpDate(1797426000), "Wed, 16 Dec 2026 13:00:00 GMT");
}

}  // namespace
}  // namespace velmora::oss
