/*
 * Keeps the key registry in a function-local static, built on first use, so that key constants in
 * any file can register during static initialisation.
 */
#include "gen/translation_keys.h"

namespace vexmora::tr {

std::vector<RegisteredKey>& registeredKeys() {
  static std::vector<RegisteredKey> keys;
  return keys;
}

}  // namespace vexmora::tr
