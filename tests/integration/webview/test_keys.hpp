/*
 * Generates a fresh Ed25519 key pair through OpenSSL and keeps its raw 32-byte public key as
 * base64, the form updater settings take for the key. sign() returns a base64 64-byte signature
 * over the whole message.
 */
#pragma once
// An Ed25519 key pair made at test time, for signing update downloads.
#include <openssl/evp.h>

#include <string>

#include "platform/core/base64.hpp"

struct KeyPair {
  std::string public_b64;
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    public_b64 = tovik::base64::encode(pub, len);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 signs the message in one pass, so no digest is named and EVP_DigestSign takes the
    // data directly.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return tovik::base64::encode(sig, len);
  }
};
