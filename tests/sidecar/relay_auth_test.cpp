#include "sidecar/relay_auth.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

// Expected digests were computed outside this code with
//   printf '%s' "$userId:$email" | openssl dgst -sha256 -hmac "$secret" | cut -c1-32
// and checked against Python's hmac module.
TEST(RelayAuthTest, TokensMatchIndependentlyComputedHmacs) {
  struct Row {
    const char* secret;
    const char* userId;
    const char* email;
    const char* token;
  };
  const Row rows[] = {
      {"s3cr3t", "native-shell", "", "relayv2_bmF0aXZlLXNoZWxs:_d340a94b227a45641ba7b7c188da01d3"},
      {"s3cr3t", "user-42", "a@b.co",
       "relayv2_dXNlci00Mg==:YUBiLmNv_54684f225b77eb2211093099fd52b38a"},
      // an empty secret is an empty HMAC key, not a failure
      {"", "native-shell", "", "relayv2_bmF0aXZlLXNoZWxs:_e8b0c6fb0b177392d1de0dede7eecc73"},
      // UTF-8 in every part
      {"cl\xC3\xA9-\xF0\x9F\x94\x91", "\xC3\xBC", "x@y",
       "relayv2_w7w=:eEB5_f42cf879c6e69f34b31dc450090810b7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.userId);
    std::string token = "unset";
    token = RelayAuth::token(row.secret, row.userId, row.email);
    EXPECT_EQ(token, row.token);
  }
}

TEST(RelayAuthTest, OneByteOfTheSecretChangesOnlyTheDigest) {
  std::string a = RelayAuth::token("s3cr3t", RelayAuth::shellUserId, "");
  std::string b = RelayAuth::token("s3cr3u", RelayAuth::shellUserId, "");
  EXPECT_EQ(b, "relayv2_bmF0aXZlLXNoZWxs:_02b90ce1a5044a0820c61fa0027785da");
  ASSERT_EQ(a.size(), b.size());
  size_t digestStart = a.size() - 32;
  EXPECT_EQ(a.substr(0, digestStart), b.substr(0, digestStart));
  EXPECT_NE(a.substr(digestStart), b.substr(digestStart));
  EXPECT_EQ(RelayAuth::token("s3cr3t", RelayAuth::shellUserId, ""), a);
  EXPECT_EQ(RelayAuth::shellUserId, "native-shell");
}

}  // namespace
}  // namespace quibex
