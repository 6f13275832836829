// A fresh Ed25519 key pair for signing release feeds in tests (OpenSSL).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/base64.h"

namespace quibex::testing {

class FeedSigner {
 public:
  FeedSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~FeedSigner() { EVP_PKEY_free(key_); }
  FeedSigner(const FeedSigner&) = delete;
  FeedSigner& operator=(const FeedSigner&) = delete;

  /// The raw 32-byte public key.
  std::string publicKey() const {
    std::string out(32, '\0');
    size_t length = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &length);
    return out;
  }
  std::string publicKeyBase64() const { return base64Encode(publicKey()); }
  /// The raw 64-byte signature of `message`.
  std::string sign(const std::string& message) const {
    std::string out(64, '\0');
    size_t length = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }
  std::string signatureFile(const std::string& message) const {
    return base64Encode(sign(message)) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace quibex::testing
