#pragma once
// Plural choice of the text tables. The rules are the app's own (they differ from CLDR: the
// zero form wins for 0 in every language, and only en, es, fr and ru have rules; every other
// language announces the missing rule on standard output and uses the default one).
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "core/localization/text_table.h"

namespace vexmora {

// The form for `n` among those present; none means "show the number itself".
std::optional<PluralForm> selectPluralForm(const QString& language, double n, const std::array<bool, 6>& present);

// Where the missing-rule notice goes (standard output by default). Returns the previous sink.
using PluralNoticeSink = std::function<void(const std::string& line)>;
PluralNoticeSink setPluralNoticeSink(PluralNoticeSink sink);

}  // namespace vexmora
