#pragma once
// What a failed chat request means for the chat page and the message list: the hint card to show,
// whether a non-streamed retry or another model is worth it, whether the user aborted, whether it
// may go to crash reporting, the text the user reads and the error kind stored with the message.
// A failure is any raised value; http::DioException is looked into (kind, request path, status,
// body, cause), any other exception only by its text. `relayStreamHint` is the stream's error
// message when the streamed completion failed. Nothing here throws.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <boost/json/fwd.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "features/ai_chat/model/chat_turn.h"

namespace vexmora {
class Translations;
}

namespace vexmora::ai_chat {

using RelayStreamHint = std::optional<QString>;

// The relay's own message in an error answer: an object's "error"."message" or "message"; a text
// without its "HTTP nnn:" prefix (plain text cut to 1200 characters and "…", JSON decoded and read
// as an object). Null values mean nothing.
std::optional<QString> tryParseNewApiRelayErrorMessage(const boost::json::value& value);
std::optional<QString> tryParseNewApiRelayErrorMessage(const QString& text);
// For an answer body as received: a JSON object is read as an object, anything else as text.
std::optional<QString> tryParseNewApiRelayErrorMessageFromBody(const QByteArray& body);

QString flattenAiChatErrorDiagnosticText(const std::exception_ptr& failure, const RelayStreamHint& hint = {});
bool isInsufficientUserQuotaError(const std::exception_ptr& failure);
bool isModelApiPausedByUserSetting(const std::exception_ptr& failure);
bool isCloudForwardingDisabledByUserSetting(const std::exception_ptr& failure);
bool isNoAvailableChannelForModelError(const std::exception_ptr& failure);
bool isModelPriceNotConfiguredError(const std::exception_ptr& failure, const RelayStreamHint& hint = {});
bool isByokStoredSecretDecryptFailedError(const std::exception_ptr& failure);
// After such an error the chat makes no non-streamed retry.
bool isRelayCompletionsTerminalClientError(const std::exception_ptr& failure, const RelayStreamHint& hint = {});
bool isPlaygroundChatRequestAbortedByClient(const std::exception_ptr& failure);

bool CanReportAiChatBug(const std::exception_ptr& failure, const RelayStreamHint& hint = {});
// Reports under the aiChat domain when CanReportAiChatBug allows it; returns at once.
void ReportAiChatBugUnawaited(const std::exception_ptr& failure, const std::string& context,
                              const RelayStreamHint& hint = {}, std::optional<std::string> stackTrace = std::nullopt);

// "Request failed: " and the most specific detail.
QString formatAiChatError(const Translations& texts, const std::exception_ptr& failure,
                          const RelayStreamHint& hint = {});
// "model_api_paused", "cloud_forwarding_disabled", "insufficient_user_quota" or none.
std::optional<QString> resolveAiChatPersistedErrorKind(const std::exception_ptr& failure);
ChatTurn buildAssistantErrorChatTurn(const std::exception_ptr& failure, const QString& text);
std::optional<QString> pickFallbackChatModel(const QStringList& modelIds, const QString& failedModelId);

std::optional<qint64> tryParseCredentialIdFromDecryptFailure(const std::exception_ptr& failure);
// When allowed and the failure names a credential (id above 0) whose stored secret cannot be
// decrypted: after the current event-loop turn, if `view` still exists, calls `offerReplace`
// with the id (the screen shows the replace dialog there).
void scheduleByokDecryptFailureRemediationIfNeeded(QObject* view, const std::exception_ptr& failure, bool allow,
                                                   std::function<void(qint64 credentialId)> offerReplace);

}  // namespace vexmora::ai_chat
