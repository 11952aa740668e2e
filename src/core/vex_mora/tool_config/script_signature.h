#pragma once
// Ed25519 check of a service script: the signature (base64) must verify over the exact
// script bytes with the configured public key.
#include <string>
#include <string_view>

namespace vexmora::tool_config {

enum class ScriptSignatureCheck { valid, missingSignature, missingKey, badKey, badSignature };

// publicKey: base64 of the raw 32-byte key, or a PEM "PUBLIC KEY" block.
ScriptSignatureCheck verifyScriptSignature(std::string_view script, std::string_view signatureBase64,
                                           std::string_view publicKey);

std::string_view scriptSignatureCheckText(ScriptSignatureCheck check);

}  // namespace vexmora::tool_config
