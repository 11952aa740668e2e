#pragma once
// Component diagnostics: console-only lines with a bracketed tag ("[LocalProxyServer] ...").
// They bypass the logging facility on purpose, so they never reach app.log. Every component
// prints through diag(); tests capture the lines with setDiagnosticsSink().
#include <functional>
#include <string>
#include <string_view>

namespace vexmora {

void diag(std::string_view tag, std::string_view message);

// "****" and the last `tail` characters of a secret; "****" alone when the secret is not
// longer than `minLength`. Components pass their own thresholds.
std::string maskSecret(std::string_view secret, size_t minLength = 8, size_t tail = 4);

using DiagnosticsSink = std::function<void(const std::string& line)>;
// Replaces the console as the target (nullptr restores it). Returns the previous sink.
DiagnosticsSink setDiagnosticsSink(DiagnosticsSink sink);

}  // namespace vexmora
