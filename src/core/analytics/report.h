#pragma once
// The two report functions the other subsystems call for unexpected and network failures.
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>

namespace vexmora {

enum class VexMoraSentryDomain { aiChat, byok, console, localProxy, toolDetect };

std::string sentryDomainKey(VexMoraSentryDomain domain);       // "ai_chat", "local_proxy", ...
std::string sentryDomainToString(VexMoraSentryDomain domain);  // "VexMoraSentryDomain.aiChat"

// Reports an unexpected error under its domain; `context` is a short operation label.
QCoro::Task<void> ReportVexMoraBug(VexMoraSentryDomain domain, std::exception_ptr error, std::string context,
                                   std::optional<std::string> stackTrace = std::nullopt);
void ReportVexMoraBugUnawaited(VexMoraSentryDomain domain, std::exception_ptr error, std::string context,
                               std::optional<std::string> stackTrace = std::nullopt);

// Reports a network failure at level warning, grouped by kind and host.
QCoro::Task<void> ReportVexMoraNetworkFailure(std::string kind, std::exception_ptr error,
                                              std::optional<std::string> host, std::string method, std::string path,
                                              std::optional<std::string> stackTrace = std::nullopt);
void ReportVexMoraNetworkFailureUnawaited(std::string kind, std::exception_ptr error, std::optional<std::string> host,
                                          std::string method, std::string path,
                                          std::optional<std::string> stackTrace = std::nullopt);

}  // namespace vexmora
