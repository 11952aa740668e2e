/*
 * Each key constant below is built through key<>(), which records the constant's path and expected
 * leaf kind in the shared registry and then returns the typed key. Every constant is an inline
 * variable, so it is initialised once in the program. After static initialisation, the registry
 * therefore lists each key declared here exactly once.
 */
#pragma once
// Typed keys of the texts that C++ code reads. Add a key here when code starts to use it; the
// tests check that each one exists in the English table with the kind its type says.
//
//   t->text(tr::common::ok);   t->format(tr::pages::aiChat::errorDetailHttp, {{"code", 429}});
#include <string_view>
#include <vector>

#include "core/localization/text_table.h"
#include "core/localization/translations.h"

namespace vexmora::tr {

// One registry entry holds the dotted path as written and the leaf kind that the key's type
// requires.
struct RegisteredKey {
  std::string_view path;
  LeafKind kind;  // plain stands for plain or linked
};
std::vector<RegisteredKey>& registeredKeys();

// Maps the key type to a leaf kind with compile-time checks: FormatKey gives parameterised,
// PluralKey gives plural and RichKey gives rich. Any other type, such as TextKey, stays plain.
template <typename Key>
Key key(std::string_view path) {
  LeafKind kind = LeafKind::plain;
  if constexpr (std::is_same_v<Key, FormatKey>) kind = LeafKind::parameterised;
  if constexpr (std::is_same_v<Key, PluralKey>) kind = LeafKind::plural;
  if constexpr (std::is_same_v<Key, RichKey>) kind = LeafKind::rich;
  // The stored string_view points at the caller's text. Each call in this file passes a string
  // literal, which lasts for the whole program.
  registeredKeys().push_back({path, kind});
  return Key{path};
}

namespace common {
inline const TextKey appTitle = key<TextKey>("common.appTitle");
inline const TextKey ok = key<TextKey>("common.ok");
inline const TextKey cancel = key<TextKey>("common.cancel");
inline const TextKey reset = key<TextKey>("common.reset");
// The path keeps the k prefix of the C++ name, because continue is a reserved word. The English
// table's entry must be named kContinue as well.
inline const TextKey kContinue = key<TextKey>("common.kContinue");
namespace interval {
// These keys register with the plural kind, so the English table must hold a plural leaf at these
// paths.
inline const PluralKey day = key<PluralKey>("common.interval.day");
inline const PluralKey hour = key<PluralKey>("common.interval.hour");
}  // namespace interval
}  // namespace common

namespace intro {
inline const RichKey termsAndPolicyCaution = key<RichKey>("intro.termsAndPolicyCaution");
}

namespace errors {
inline const TextKey unexpected = key<TextKey>("errors.unexpected");
}

namespace dialogs::newVersion {
inline const TextKey msg = key<TextKey>("dialogs.newVersion.msg");
}

namespace pages::settings::general {
inline const TextKey locale = key<TextKey>("pages.settings.general.locale");
}

namespace pages::aiChat {
inline const TextKey title = key<TextKey>("pages.aiChat.title");
inline const TextKey errorPrefix = key<TextKey>("pages.aiChat.errorPrefix");
// This is the only format key here. The example at the top of the file passes it a "code"
// parameter.
inline const FormatKey errorDetailHttp = key<FormatKey>("pages.aiChat.errorDetailHttp");
inline const TextKey errorDetailModelApiPaused = key<TextKey>("pages.aiChat.errorDetailModelApiPaused");
inline const TextKey errorDetailNoChannelForModel = key<TextKey>("pages.aiChat.errorDetailNoChannelForModel");
inline const TextKey errorDetailReceiveTimeout = key<TextKey>("pages.aiChat.errorDetailReceiveTimeout");
inline const TextKey insufficientQuotaHintSubtitle = key<TextKey>("pages.aiChat.insufficientQuotaHintSubtitle");
}  // namespace pages::aiChat

namespace pages::vexMoraConsole {
inline const TextKey apiRequestFailed = key<TextKey>("pages.vexMoraConsole.apiRequestFailed");
inline const TextKey apiInvalidData = key<TextKey>("pages.vexMoraConsole.apiInvalidData");
}  // namespace pages::vexMoraConsole

namespace pages::vexMoraAccount::byok::toolConfigCard {
inline const TextKey statusManaged = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusManaged");
inline const TextKey statusConfigured = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusConfigured");
inline const TextKey statusThirdParty = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusThirdParty");
inline const TextKey statusNotConfigured = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusNotConfigured");
inline const TextKey statusNotInstalled = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusNotInstalled");
inline const TextKey statusAccessDenied = key<TextKey>("pages.vexMoraAccount.byok.toolConfigCard.statusAccessDenied");
}  // namespace pages::vexMoraAccount::byok::toolConfigCard

namespace pages::vexMoraAccount::dashboard {
inline const TextKey subscriptionDaysLeft = key<TextKey>("pages.vexMoraAccount.dashboard.subscriptionDaysLeft");
}

}  // namespace vexmora::tr
