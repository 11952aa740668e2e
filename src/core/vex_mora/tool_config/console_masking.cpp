/*
 * Scans the text once, copying each character through and replacing each "sk-" key with maskSecret
 * applied to it with the arguments 8 and 4.
 */
#include "core/vex_mora/tool_config/console_masking.h"

#include <cctype>

#include "core/diagnostics/diagnostics.h"

namespace vexmora::tool_config {
namespace {
bool isKeyChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }
}  // namespace

std::string maskServiceKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A key starts at "sk-" that is not preceded by a letter or digit and is followed by at least
    // one key character. So "ask-x" and a bare trailing "sk-" are copied unchanged.
    const bool startsKey = text.compare(i, 3, "sk-") == 0 &&
                           (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                           i + 3 < text.size() && isKeyChar(static_cast<unsigned char>(text[i + 3]));
    if (!startsKey) {
      out += text[i++];
      continue;
    }
    size_t end = i + 3;
    while (end < text.size() && isKeyChar(static_cast<unsigned char>(text[end]))) ++end;
    out += maskSecret(text.substr(i, end - i), 8, 4);
    i = end;
  }
  return out;
}

}  // namespace vexmora::tool_config
