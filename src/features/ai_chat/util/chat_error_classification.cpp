/*
 * Classifies failures from relay chat, image and video calls. Each public check rethrows the
 * exception_ptr once inside inspect, builds a Failure view, and runs a private predicate on it.
 * The view holds the what() text and, for a DioException, its HTTP status, decoded body and
 * underlying cause. Predicates look for the relay's error message in a fixed order: the response
 * body, then the stream hint, then the exception text. The results choose the text shown to the
 * user, the persisted error kind and the error turn's flags. They also decide whether a bug report
 * is sent and whether a deferred offer appears to replace a BYOK credential whose stored secret
 * could not be decrypted.
 */
#include "features/ai_chat/util/chat_error_classification.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <boost/json.hpp>

#include <array>

#include "core/analytics/report.h"
#include "core/analytics/sentry_filter.h"
#include "core/http_client/dio_exception.h"
#include "core/localization/translations.h"
#include "features/ai_chat/data/relay_bearer.h"
#include "features/ai_chat/util/chat_json_text.h"
#include "features/vex_mora/data/auth_session_manager.h"
#include "gen/translation_keys.h"

namespace vexmora::ai_chat {
namespace {

// What the classifiers read of one failure.
struct Failure {
  // Stays true only when inspect gets a null exception_ptr. Then text is empty, dio is null and
  // every predicate sees no detail.
  bool missing = true;
  // Points into the exception object held by inspect's catch block, so it is valid only during the
  // predicate call.
  const std::exception* exception = nullptr;
  const http::DioException* dio = nullptr;
  QString text;  // the text form
  // The DioException's underlying error. Only aborted() rethrows it.
  std::exception_ptr cause;

  std::optional<int> status() const {
    if (!dio || !dio->response()) return std::nullopt;
    return dio->response()->statusCode;
  }
  // The answer body: a JSON object as an object, anything else as text; none without a body.
  std::optional<boost::json::value> body() const {
    // A JSON object is kept as an object. Non-object JSON and invalid JSON are kept as the raw
    // text in a string value, so a body of "[1]" becomes the string "[1]".
    if (!dio || !dio->response() || dio->response()->data.isEmpty()) return std::nullopt;
    const QByteArray& data = dio->response()->data;
    if (auto decoded = parseJson(data); decoded && decoded->is_object()) return decoded;
    return boost::json::value(js(QString::fromUtf8(data)));
  }
};

// The predicate runs inside the catch block, because the pointers stored in Failure die when the
// handler exits. A non-std exception gets the text "unknown error" and no dio.
template <typename F>
auto inspect(const std::exception_ptr& failure, F&& f) {
  Failure info;
  if (!failure) return f(info);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    info.missing = false;
    info.exception = &e;
    info.dio = dynamic_cast<const http::DioException*>(&e);
    info.text = QString::fromUtf8(e.what());
    if (info.dio) info.cause = info.dio->error();
    return f(info);
  } catch (...) {
    info.missing = false;
    info.text = QStringLiteral("unknown error");
    return f(info);
  }
}

// Matching is case-sensitive, so callers lower-case the text first.
bool containsAny(const QString& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts)
    if (text.contains(QString::fromUtf8(part))) return true;
  return false;
}

QString nonEmptyTrimmed(const std::optional<QString>& text) { return text ? text->trimmed() : QString(); }

// error.message is preferred over the top-level message, and blank values are skipped. For
// example, {"error":{"message":" "},"message":"x"} gives "x".
std::optional<QString> messageOfObject(const boost::json::object& object) {
  if (const auto* error = objectAt(object, "error")) {
    const QString m = nonEmptyTrimmed(textAt(*error, "message"));
    if (!m.isEmpty()) return m;
  }
  const QString own = nonEmptyTrimmed(textAt(object, "message"));
  if (!own.isEmpty()) return own;
  return std::nullopt;
}

std::optional<QString> bodyMessage(const Failure& f) {
  if (!f.dio) return std::nullopt;
  const auto body = f.body();
  if (!body) return std::nullopt;
  return tryParseNewApiRelayErrorMessage(*body);
}

std::optional<QString> hintMessage(const RelayStreamHint& hint) {
  if (!hint) return std::nullopt;
  return tryParseNewApiRelayErrorMessage(*hint);
}

// The first relay message of the body, the hint and the failure's text.
std::optional<QString> firstRelayMessage(const Failure& f, const RelayStreamHint& hint) {
  // Empty messages are skipped, so a later source can still supply one.
  if (auto m = bodyMessage(f); m && !m->isEmpty()) return m;
  if (auto m = hintMessage(hint); m && !m->isEmpty()) return m;
  if (auto m = tryParseNewApiRelayErrorMessage(f.text); m && !m->isEmpty()) return m;
  return std::nullopt;
}

QString diagnosticText(const Failure& f, const RelayStreamHint& hint) {
  // With no relay message anywhere, this is the raw exception text.
  return firstRelayMessage(f, hint).value_or(f.text);
}

std::optional<QString> errorCodeOfBody(const Failure& f) {
  const auto body = f.body();
  if (!body || !body->is_object()) return std::nullopt;
  const auto* error = objectAt(body->get_object(), "error");
  if (!error) return std::nullopt;
  return textAt(*error, "code");
}

// The body's error.code is checked first. Otherwise the lower-cased diagnostic text must contain a
// listed phrase, or both "insufficient" and "quota" anywhere, as in "insufficient balance for
// quota tier". No hint is consulted.
bool quota(const Failure& f) {
  if (const auto code = errorCodeOfBody(f); code && code->toLower() == QLatin1String("insufficient_user_quota"))
    return true;
  const QString d = diagnosticText(f, std::nullopt).toLower();
  return containsAny(d, {"insufficient_user_quota", "用户额度不足", "剩余额度"}) ||
         (d.contains(QLatin1String("insufficient")) && d.contains(QLatin1String("quota")));
}

// The words of the user's own switches: the body's messages, else the failure's text.
QString switchText(const Failure& f) {
  std::optional<QString> t;
  if (f.dio) {
    if (const auto body = f.body()) {
      if (const auto* object = body->if_object()) {
        const auto own = textAt(*object, "message");
        std::optional<QString> inner;
        if (const auto* error = objectAt(*object, "error")) inner = textAt(*error, "message");
        // The top-level and inner messages are lower-cased and concatenated with no separator. A
        // body that is an object without either message, or no body at all, falls back to the
        // failure's lowered text.
        if (own || inner) t = own.value_or(QString()).toLower() + inner.value_or(QString()).toLower();
      } else {
        t = valueText(*body).toLower();
      }
    }
  }
  return t.value_or(f.text.toLower());
}

bool paused(const Failure& f) {
  // The exception's own text is checked before the body. The last rule needs HTTP 403 together
  // with the shorter "currently disabled" phrase.
  if (f.missing) return false;
  const QString text = f.text.toLower();
  if (text.contains(QLatin1String("model api invocation is currently disabled by administrator")) ||
      (text.contains(QLatin1String("permissiondeniedexception")) && text.contains(QLatin1String("http 403"))))
    return true;
  const QString t = switchText(f);
  if (t.contains(QLatin1String("model api invocation is currently disabled by administrator"))) return true;
  if (t.contains(QLatin1String("permissiondeniedexception")) &&
      t.contains(QLatin1String("model api invocation is currently disabled")))
    return true;
  return f.status() == 403 && t.contains(QLatin1String("model api invocation is currently disabled"));
}

bool cloudOff(const Failure& f) {
  // Needs a DioException, status 403 and the phrase, all three.
  return f.dio && f.status() == 403 && switchText(f).contains(QLatin1String("cloud forwarding is disabled by user"));
}

bool noChannel(const Failure& f) {
  const QString text = f.text.toLower();
  if (f.dio) {
    // Three routes lead to true: the body has code model_not_found with a listed message fragment;
    // the status is 503 and the exception text names model_not_found; or the text, with or without
    // dio, has both "model_not_found" and "no available channel".
    if (const auto body = f.body(); body && body->is_object()) {
      if (const auto* error = objectAt(body->get_object(), "error")) {
        const QString code = textAt(*error, "code").value_or(QString()).toLower();
        const QString message = textAt(*error, "message").value_or(QString()).toLower();
        if (code == QLatin1String("model_not_found") &&
            containsAny(message, {"no available channel", "under group default", "distributor"}))
          return true;
      }
    }
    if (f.status() == 503 && text.contains(QLatin1String("model_not_found"))) return true;
  }
  return text.contains(QLatin1String("model_not_found")) && text.contains(QLatin1String("no available channel"));
}

bool priceNotConfigured(const Failure& f, const RelayStreamHint& hint) {
  // This predicate reads the stream hint. quota and decryptFailed pass no hint.
  return containsAny(diagnosticText(f, hint).toLower(), {"model_price_error", "倍率或价格未配置", "ratio or price not set"});
}

bool decryptFailed(const Failure& f) {
  return containsAny(diagnosticText(f, std::nullopt).toLower(),
                     {"stored credential secret could not be decrypted", "could not be decrypted (credential id"});
}

bool terminal(const Failure& f, const RelayStreamHint& hint) {
  // A no-channel error is not part of this set, and neither is a decrypt failure.
  return priceNotConfigured(f, hint) || quota(f) || paused(f) || cloudOff(f);
}

bool aborted(const Failure& f) {
  if (!f.dio) return false;
  // A cancel always counts. Every other rule applies only to relay request paths.
  if (f.dio->type() == http::DioExceptionType::cancel) return true;
  const QString path = f.dio->requestOptions().uri.path();
  static const std::array<const char*, 7> kPaths{"/pg/chat/completions",   "/v1/chat/completions",
                                                 "/chat/completions",      "/pg/images/generations",
                                                 "/v1/images/generations", "/v1/video/generations",
                                                 "/v1/videos/"};
  bool relayPath = false;
  // Paths match by substring. For example, "/v1/videos/abc" matches "/v1/videos/", and
  // "/api/pg/chat/completions" matches "/pg/chat/completions".
  for (const char* p : kPaths) relayPath = relayPath || path.contains(QLatin1String(p));
  if (!relayPath) return false;
  QString causeText;
  if (f.cause) {
    try {
      std::rethrow_exception(f.cause);
    } catch (const http::NetworkError& e) {
      causeText = QString::fromUtf8(e.what());
      const QString message = QString::fromStdString(e.message()).toLower();
      // Qt reports a peer that closed or reset the connection by code, not by the words.
      if (e.cause() == http::NetworkCause::connectionClosed) return true;
      if (dynamic_cast<const http::HttpProtocolError*>(&e) &&
          message.contains(QLatin1String("connection closed before full header")))
        return true;
      if (dynamic_cast<const http::SocketError*>(&e) && containsAny(message, {"connection reset", "broken pipe"}))
        return true;
    } catch (const std::exception& e) {
      causeText = QString::fromUtf8(e.what());
    } catch (...) {
      causeText = QStringLiteral("unknown error");
    }
  }
  // When no network rule matched, the phrases are searched in the Dio message, the exception text
  // and the cause text together, lower-cased.
  QString all = QString::fromStdString(f.dio->message().value_or(std::string())) + QLatin1Char(' ') + f.text;
  if (f.cause) all += QLatin1Char(' ') + causeText;
  all = all.toLower();
  return all.contains(QLatin1String("connection closed before full header")) ||
         all.contains(QLatin1String("connection reset by peer"));
}

}  // namespace

std::optional<QString> tryParseNewApiRelayErrorMessage(const boost::json::value& value) {
  if (const auto* object = value.if_object()) return messageOfObject(*object);
  // A JSON string is parsed again as text, so a string holding an error object still yields its
  // message.
  if (const auto* s = value.if_string()) return tryParseNewApiRelayErrorMessage(qs(*s));
  return std::nullopt;
}

std::optional<QString> tryParseNewApiRelayErrorMessage(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  static const QRegularExpression kStatusPrefix(QStringLiteral("^HTTP\\s+\\d{3}\\s*:\\s*"),
                                                QRegularExpression::CaseInsensitiveOption);
  // Strips a status prefix such as "HTTP 502: " before looking at the rest.
  t = t.remove(kStatusPrefix).trimmed();
  if (t.isEmpty()) return std::nullopt;
  if (!t.startsWith(QLatin1Char('{')) && !t.startsWith(QLatin1Char('['))) {
    // Plain text is itself the message, cut to 1200 characters plus an ellipsis.
    if (t.size() > 1200) return t.left(1200) + QStringLiteral("…");
    return t;
  }
  const auto decoded = parseJson(t);
  // Text starting with '[', or invalid JSON, gives no message.
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return messageOfObject(decoded->get_object());
}

std::optional<QString> tryParseNewApiRelayErrorMessageFromBody(const QByteArray& body) {
  if (body.isEmpty()) return std::nullopt;
  // The bytes are tried as a JSON object first. Anything else goes through the text path,
  // including the prefix strip and the length cap.
  if (auto decoded = parseJson(body); decoded && decoded->is_object()) return messageOfObject(decoded->get_object());
  return tryParseNewApiRelayErrorMessage(QString::fromUtf8(body));
}

QString flattenAiChatErrorDiagnosticText(const std::exception_ptr& failure, const RelayStreamHint& hint) {
  // For a null failure the Failure text is empty, so the result is the hint's message or an empty
  // string.
  return inspect(failure, [&](const Failure& f) { return diagnosticText(f, hint); });
}

bool isInsufficientUserQuotaError(const std::exception_ptr& failure) { return inspect(failure, quota); }
bool isModelApiPausedByUserSetting(const std::exception_ptr& failure) { return inspect(failure, paused); }
bool isCloudForwardingDisabledByUserSetting(const std::exception_ptr& failure) { return inspect(failure, cloudOff); }
bool isNoAvailableChannelForModelError(const std::exception_ptr& failure) { return inspect(failure, noChannel); }
bool isByokStoredSecretDecryptFailedError(const std::exception_ptr& failure) {
  return inspect(failure, decryptFailed);
}
bool isPlaygroundChatRequestAbortedByClient(const std::exception_ptr& failure) { return inspect(failure, aborted); }

bool isModelPriceNotConfiguredError(const std::exception_ptr& failure, const RelayStreamHint& hint) {
  return inspect(failure, [&](const Failure& f) { return priceNotConfigured(f, hint); });
}

bool isRelayCompletionsTerminalClientError(const std::exception_ptr& failure, const RelayStreamHint& hint) {
  return inspect(failure, [&](const Failure& f) { return terminal(f, hint); });
}

// Returns false for a null failure and for anything the report filter refuses. Inside inspect, it
// also returns false for HTTP and network errors, a missing bearer, unauthorized errors, every
// classified case, any relay message in the text or hint, and a lower-cased diagnostic text
// matching "http 4xx" or "http 5xx".
bool CanReportAiChatBug(const std::exception_ptr& failure, const RelayStreamHint& hint) {
  if (!failure || !canSendEvent(failure)) return false;
  return inspect(failure, [&](const Failure& f) {
    // The crash filter does not know this client's error types: HTTP and network errors stay out.
    if (f.dio || dynamic_cast<const http::NetworkError*>(f.exception)) return false;
    if (dynamic_cast<const RelayBearerMissingException*>(f.exception)) return false;
    if (NewApiIsUnauthorizedError(failure)) return false;
    if (aborted(f) || terminal(f, hint) || noChannel(f) || decryptFailed(f)) return false;
    if (tryParseNewApiRelayErrorMessage(f.text)) return false;
    if (hint && tryParseNewApiRelayErrorMessage(*hint)) return false;
    static const QRegularExpression kHttpStatus(QStringLiteral("http\\s+[45]\\d{2}"));
    return !kHttpStatus.match(diagnosticText(f, hint).toLower()).hasMatch();
  });
}

void ReportAiChatBugUnawaited(const std::exception_ptr& failure, const std::string& context,
                              const RelayStreamHint& hint, std::optional<std::string> stackTrace) {
  if (!CanReportAiChatBug(failure, hint)) return;
  ReportVexMoraBugUnawaited(VexMoraSentryDomain::aiChat, failure, context, std::move(stackTrace));
}

// The order decides the text shown: no channel, then price (only when a relay message exists),
// then paused, then quota, then a send or receive timeout, then any relay message, then the HTTP
// status, and finally the raw text. For example, a 500 with body {"error":{"message":"boom"}}
// shows prefix + "boom".
QString formatAiChatError(const Translations& texts, const std::exception_ptr& failure, const RelayStreamHint& hint) {
  const QString prefix = texts.text(tr::pages::aiChat::errorPrefix);
  return inspect(failure, [&](const Failure& f) -> QString {
    if (noChannel(f)) return prefix + texts.text(tr::pages::aiChat::errorDetailNoChannelForModel);
    if (priceNotConfigured(f, hint)) {
      if (const auto message = firstRelayMessage(f, hint)) return prefix + *message;
    }
    if (paused(f)) return prefix + texts.text(tr::pages::aiChat::errorDetailModelApiPaused);
    if (quota(f)) return prefix + texts.text(tr::pages::aiChat::insufficientQuotaHintSubtitle);
    if (f.dio && (f.dio->type() == http::DioExceptionType::receiveTimeout ||
                  f.dio->type() == http::DioExceptionType::sendTimeout))
      return prefix + texts.text(tr::pages::aiChat::errorDetailReceiveTimeout);
    if (const auto message = firstRelayMessage(f, hint)) return prefix + *message;
    if (const auto status = f.status())
      return prefix + texts.format(tr::pages::aiChat::errorDetailHttp, {{QStringLiteral("code"), *status}});
    return prefix + f.text;
  });
}

// At most one kind is stored, with paused before cloud forwarding and cloud forwarding before
// quota. The strings match the ones chatTurnsFromAiChatMessages maps back to flags.
std::optional<QString> resolveAiChatPersistedErrorKind(const std::exception_ptr& failure) {
  return inspect(failure, [](const Failure& f) -> std::optional<QString> {
    if (paused(f)) return QStringLiteral("model_api_paused");
    if (cloudOff(f)) return QStringLiteral("cloud_forwarding_disabled");
    if (quota(f)) return QStringLiteral("insufficient_user_quota");
    return std::nullopt;
  });
}

// Unlike the persisted kind, several of these flags can be set at the same time.
ChatTurn buildAssistantErrorChatTurn(const std::exception_ptr& failure, const QString& text) {
  return inspect(failure, [&](const Failure& f) {
    return ChatTurn{.isUser = false,
                    .text = text,
                    .isError = true,
                    .isModelApiPausedError = paused(f),
                    .isCloudForwardingDisabledByUserError = cloudOff(f),
                    .isInsufficientQuotaError = quota(f)};
  });
}

// The preferred ids are tried in their listed order, skipping the failed id. Otherwise the first
// non-blank other id is used. Returns nothing when only the failed id or blank ids remain.
std::optional<QString> pickFallbackChatModel(const QStringList& modelIds, const QString& failedModelId) {
  if (modelIds.isEmpty()) return std::nullopt;
  for (const char* preferred : {"gpt-4o-mini", "gpt-4o", "gpt-3.5-turbo"}) {
    const QString id = QString::fromLatin1(preferred);
    if (id != failedModelId && modelIds.contains(id)) return id;
  }
  for (const QString& id : modelIds)
    if (!id.trimmed().isEmpty() && id != failedModelId) return id;
  return std::nullopt;
}

// For example, "... (credential id = 42)" in the diagnostic text gives 42. Digits that overflow
// qint64 make toLongLong fail, which gives nothing.
std::optional<qint64> tryParseCredentialIdFromDecryptFailure(const std::exception_ptr& failure) {
  static const QRegularExpression kCredentialId(QStringLiteral("credential id\\s*=\\s*(\\d+)"),
                                                QRegularExpression::CaseInsensitiveOption);
  const auto match = kCredentialId.match(flattenAiChatErrorDiagnosticText(failure));
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 id = match.captured(1).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return id;
}

void scheduleByokDecryptFailureRemediationIfNeeded(QObject* view, const std::exception_ptr& failure, bool allow,
                                                   std::function<void(qint64 credentialId)> offerReplace) {
  // All five conditions must hold, and a missing view or callback makes this a no-op.
  if (!allow || !view || !offerReplace || !isByokStoredSecretDecryptFailedError(failure)) return;
  const auto id = tryParseCredentialIdFromDecryptFailure(failure);
  // Only positive ids are offered, so "credential id = 0" schedules nothing.
  if (!id || *id <= 0) return;
  // Bound to the view: nothing runs when it is gone by then.
  QTimer::singleShot(0, view, [offerReplace = std::move(offerReplace), credentialId = *id] { offerReplace(credentialId); });
}

}  // namespace vexmora::ai_chat
