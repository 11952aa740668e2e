/*
 * Checks verifyScriptSignature against a table of script, signature and key triples, signed and
 * keyed by throw-away TestSigningKey pairs, and expects one ScriptSignatureCheck per row. The rows
 * show that the signature covers the exact bytes of the script, so even one added space or newline
 * fails. Keys are accepted as raw base64 or PEM, and blanks around the configured values are
 * ignored. An empty signature, a blank key and a malformed key each give their own result instead
 * of badSignature.
 */
#include <gtest/gtest.h>

#include "test_signing.h"
#include "core/vex_mora/tool_config/script_signature.h"

namespace vexmora::tool_config {
namespace {

TEST(ScriptSignature, VerifiesTheExactTextOnly) {
  test::TestSigningKey key;
  test::TestSigningKey other;
  const std::string script = "#!/bin/bash\necho '{\"state\":\"managed\"}'\n";
  const std::string sig = key.sign(script);
  const std::string pub = key.publicKeyBase64();

  struct Case {
    const char* name;
    std::string script, signature, key;
    ScriptSignatureCheck expected;
  };
  const std::vector<Case> cases = {
      {"valid_raw_key", script, sig, pub, ScriptSignatureCheck::valid},
      {"valid_pem_key", script, sig, key.publicKeyPem(), ScriptSignatureCheck::valid},
      {"surrounding_blanks_in_settings", script, " " + sig + "\n", "\n" + pub + " ", ScriptSignatureCheck::valid},
      {"one_byte_changed", "#!/bin/bash\necho '{\"state\":\"managed\"}' \n", sig, pub,
       ScriptSignatureCheck::badSignature},
      {"trailing_newline_added", script + "\n", sig, pub, ScriptSignatureCheck::badSignature},
      {"other_key", script, sig, other.publicKeyBase64(), ScriptSignatureCheck::badSignature},
      {"truncated_signature", script, sig.substr(0, 40), pub, ScriptSignatureCheck::badSignature},
      {"not_base64", script, "%%%%", pub, ScriptSignatureCheck::badSignature},
      {"missing_signature", script, "", pub, ScriptSignatureCheck::missingSignature},
      {"missing_key", script, sig, "  ", ScriptSignatureCheck::missingKey},
      {"short_key", script, sig, "AAAA", ScriptSignatureCheck::badKey},
      {"pem_garbage", script, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       ScriptSignatureCheck::badKey},
  };
  // The case name is streamed into each failure message so a broken row is named.
  for (const auto& c : cases) EXPECT_EQ(verifyScriptSignature(c.script, c.signature, c.key), c.expected) << c.name;
}

}  // namespace
}  // namespace vexmora::tool_config
