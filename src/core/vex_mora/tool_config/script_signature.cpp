/*
 * Verifies an Ed25519 signature over a script with OpenSSL and maps each outcome to an enum value
 * and a fixed text. verifyScriptSignature trims the key and the signature, rejects empty ones, and
 * loads the key from PEM or raw base64. It then decodes the 64-byte signature and runs a one-shot
 * EVP_DigestVerify over the untrimmed script bytes. The unique_ptr deleters free each OpenSSL
 * object on every return path.
 */
#include "core/vex_mora/tool_config/script_signature.h"

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace vexmora::tool_config {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string_view trimmed(std::string_view text) {
  const char* ws = " \t\r\n";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

// AbortOnBase64DecodingErrors makes any character outside the base64 alphabet fail the decode
// instead of being skipped, so stray text cannot pass as a shorter value.
std::optional<QByteArray> strictBase64(std::string_view text) {
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

Pkey loadKey(std::string_view keyText) {
  // Text with a PEM header is parsed as a PUBLIC KEY block and kept only if its type is Ed25519.
  // Anything else is taken as base64 of the raw key, which must decode to exactly 32 bytes.
  if (keyText.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
  }
  auto raw = strictBase64(keyText);
  if (!raw || raw->size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->constData()), 32));
}

}  // namespace

ScriptSignatureCheck verifyScriptSignature(std::string_view script, std::string_view signatureBase64,
                                           std::string_view publicKey) {
  const auto keyText = trimmed(publicKey);
  const auto sigText = trimmed(signatureBase64);
  // The order of checks sets the reported reason: an empty key wins over an empty signature, and a
  // bad key is reported before the signature is decoded.
  if (keyText.empty()) return ScriptSignatureCheck::missingKey;
  if (sigText.empty()) return ScriptSignatureCheck::missingSignature;
  Pkey key = loadKey(keyText);
  if (!key) return ScriptSignatureCheck::badKey;
  auto signature = strictBase64(sigText);
  if (!signature || signature->size() != 64) return ScriptSignatureCheck::badSignature;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest type is null and the check runs as a single
  // EVP_DigestVerify call, not update and final.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return ScriptSignatureCheck::badKey;
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->constData()),
                                  static_cast<size_t>(signature->size()),
                                  reinterpret_cast<const unsigned char*>(script.data()), script.size());
  return ok == 1 ? ScriptSignatureCheck::valid : ScriptSignatureCheck::badSignature;
}

std::string_view scriptSignatureCheckText(ScriptSignatureCheck check) {
  switch (check) {
    case ScriptSignatureCheck::valid: return "valid";
    case ScriptSignatureCheck::missingSignature: return "script has no signature";
    case ScriptSignatureCheck::missingKey: return "no script verification key is configured";
    case ScriptSignatureCheck::badKey: return "script verification key is not a valid Ed25519 public key";
    case ScriptSignatureCheck::badSignature: return "script signature does not verify";
  }
  return "script signature does not verify";
}

}  // namespace vexmora::tool_config
