/*
 * Maps domains to tag labels and implements the bug and network-failure captures. Each capture
 * takes the process hub, tags a fresh scope and hands the error to the hub. Each one returns
 * without reporting unless crash reporting has started and a hub exists, and the bug path also
 * asks the send filter. The coroutine and unawaited forms all end in the same synchronous capture
 * helpers.
 */
#include "core/analytics/report.h"

#include <QString>

#include "core/analytics/error_kinds.h"
#include "core/analytics/sentry_app_options.h"
#include "core/analytics/sentry_filter.h"

namespace vexmora {

std::string sentryDomainKey(VexMoraSentryDomain domain) {
  switch (domain) {
    case VexMoraSentryDomain::aiChat: return "ai_chat";
    case VexMoraSentryDomain::byok: return "byok";
    case VexMoraSentryDomain::console: return "console";
    case VexMoraSentryDomain::localProxy: return "local_proxy";
    case VexMoraSentryDomain::toolDetect: return "tool_detect";
  }
  // Reached only for a value outside the enum, and it yields an empty tag value.
  return "";
}

std::string sentryDomainToString(VexMoraSentryDomain domain) {
  switch (domain) {
    case VexMoraSentryDomain::aiChat: return "VexMoraSentryDomain.aiChat";
    case VexMoraSentryDomain::byok: return "VexMoraSentryDomain.byok";
    case VexMoraSentryDomain::console: return "VexMoraSentryDomain.console";
    case VexMoraSentryDomain::localProxy: return "VexMoraSentryDomain.localProxy";
    case VexMoraSentryDomain::toolDetect: return "VexMoraSentryDomain.toolDetect";
  }
  return "";
}

namespace {

// The captures are synchronous (sending goes on in the background); the coroutines below only
// wrap them, and keep the event-building temporaries out of coroutine frames.
void reportBugNow(VexMoraSentryDomain domain, std::exception_ptr error, const std::string& context,
                  std::optional<std::string> stackTrace) {
  SentryHub* hub = SentryAppOptions::hub();
  // canSendEvent is the send filter's verdict on the error; a refused error builds no event at
  // all.
  if (!SentryAppOptions::started() || !hub || !canSendEvent(error)) return;
  const std::string key = sentryDomainKey(domain);
  // The lambda captures locals by reference, which holds because captureEvent runs it before
  // returning.
  hub->captureException(SentryThrowable{error, std::nullopt, std::move(stackTrace)},
                                 [&key, &context](SentryScope& scope) {
                                   scope.setTag("vex_mora.domain", key);
                                   if (!context.empty())
                                     scope.contexts["vex_mora"] = boost::json::object{{"context", context}};
                                 });
}

// This path does not consult canSendEvent itself, but its event still passes the hub's before-send
// callback. A null error still yields an event, only without a detail field.
void reportNetworkFailureNow(const std::string& kind, std::exception_ptr error, const std::optional<std::string>& host,
                             const std::string& method, const std::string& path,
                             std::optional<std::string> stackTrace) {
  SentryHub* hub = SentryAppOptions::hub();
  if (!SentryAppOptions::started() || !hub) return;
  const std::string hostTag = host && !host->empty() ? *host : "unknown";
  QString detail = error ? QString::fromStdString(errorText(error)) : QString();  // no error, no detail
  // Detail is cut to 500 UTF-16 units plus an ellipsis, so a 620-unit text becomes 501 units.
  if (detail.size() > 500) detail = detail.left(500) + QStringLiteral("\u2026");
  hub->captureException(
      SentryThrowable{error, std::nullopt, std::move(stackTrace)}, [&](SentryScope& scope) {
        // The scope level overrides the error level that captureException sets, so these events
        // arrive as warnings.
        scope.level = SentryLevel::warning;
        scope.setTag("vex_mora.network", kind);
        scope.setTag("http.host", hostTag);
        if (!method.empty()) scope.setTag("http.method", method);
        boost::json::object network;
        if (!path.empty()) network["path"] = path;
        if (!detail.isEmpty()) network["detail"] = detail.toStdString();
        // The context is attached only when path or detail gave it a field.
        if (!network.empty()) scope.contexts["vex_mora_network"] = network;
        // Grouping ignores path and detail, so every failure of one kind on one host, "unknown"
        // included, falls into one issue.
        scope.fingerprint = {"vex-mora-network", kind, hostTag};
      });
}

}  // namespace

QCoro::Task<void> ReportVexMoraBug(VexMoraSentryDomain domain, std::exception_ptr error, std::string context,
                                   std::optional<std::string> stackTrace) {
  reportBugNow(domain, std::move(error), context, std::move(stackTrace));
  co_return;
}

QCoro::Task<void> ReportVexMoraNetworkFailure(std::string kind, std::exception_ptr error,
                                              std::optional<std::string> host, std::string method, std::string path,
                                              std::optional<std::string> stackTrace) {
  reportNetworkFailureNow(kind, std::move(error), host, method, path, std::move(stackTrace));
  co_return;
}

void ReportVexMoraBugUnawaited(VexMoraSentryDomain domain, std::exception_ptr error, std::string context,
                               std::optional<std::string> stackTrace) {
  // QCoro tasks start eagerly and this body never suspends, so the capture has finished before the
  // discarded task is dropped.
  ReportVexMoraBug(domain, std::move(error), std::move(context), std::move(stackTrace));
}

void ReportVexMoraNetworkFailureUnawaited(std::string kind, std::exception_ptr error, std::optional<std::string> host,
                                          std::string method, std::string path,
                                          std::optional<std::string> stackTrace) {
  ReportVexMoraNetworkFailure(std::move(kind), std::move(error), std::move(host), std::move(method), std::move(path),
                              std::move(stackTrace));
}

}  // namespace vexmora
