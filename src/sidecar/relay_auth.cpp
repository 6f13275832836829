#include "sidecar/relay_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"

namespace quibex::RelayAuth {

std::string token(std::string_view secret, std::string_view userId, std::string_view email) {
  std::string message;
  message.reserve(userId.size() + 1 + email.size());
  message.append(userId).append(":").append(email);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kNoKey = 0;  // OpenSSL wants a pointer even for an empty key
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : secret.data();
  if (!HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
            &length) ||
      length < 16) {
    // Only an allocation failure inside OpenSSL gets here; a wrong token is worse than
    // stopping.
    std::fputs("RelayAuth: HMAC-SHA-256 failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (unsigned int i = 0; i < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return "relayv2_" + base64Encode(userId) + ":" + base64Encode(email) + "_" + hex;
}

}  // namespace quibex::RelayAuth
