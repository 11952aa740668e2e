/*
 * Generates a fresh key at construction and frees it in the destructor. Copying is deleted so the
 * EVP_PKEY is freed exactly once.
 */
#pragma once
// A throw-away Ed25519 key pair for signing test scripts the way the service does.
#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

namespace vexmora::tool_config::test {

class TestSigningKey {
 public:
  TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("keygen failed");
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // base64 of the raw 32-byte public key, the form of the configured setting
  std::string publicKeyBase64() const {
    // An Ed25519 public key is 32 bytes, and len is updated to the count actually written.
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(len)).toBase64().toStdString();
  }

  // PEM text of the same public key, read out of an in-memory BIO that is freed before returning.
  std::string publicKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }

  // Ed25519 signs the whole text in one EVP_DigestSign call with no separate digest, so init is
  // given no digest type. The 64-byte signature is returned as base64.
  std::string sign(const std::string& text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(sig), static_cast<qsizetype>(len)).toBase64().toStdString();
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace vexmora::tool_config::test
