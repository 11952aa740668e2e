#pragma once
// The seam between error presentation and the text tables: a lookup of a dotted key
// ("errors.connection.timeout") in the current table. The localization core hands one out;
// an empty lookup, or one that has no (or an empty) text for a key, yields the English text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {

using TextLookup = std::function<std::optional<std::string>(std::string_view dottedKey)>;

inline std::string lookupText(const TextLookup& lookup, std::string_view key, std::string_view english) {
  if (lookup) {
    if (auto text = lookup(key); text && !text->empty()) return *text;
  }
  return std::string(english);
}

}  // namespace vexmora
