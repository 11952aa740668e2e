/*
 * Decides whether a crash event may be sent by classifying the error behind it, given either as a
 * live exception or as text taken from a log record. canSendEvent rethrows the exception to match
 * its type, and canSendEventText matches the start of the text. Both peel unexpected-failure
 * wrappers recursively, so the inner error decides. sentryBeforeSend picks one of the two checks,
 * depending on whether an exception is held, and blanks the user of every event it keeps.
 */
#include "core/analytics/sentry_filter.h"

#include "core/analytics/error_kinds.h"
#include "core/analytics/sentry_event.h"

namespace vexmora {
namespace {

// substr clamps its count, so a text shorter than the prefix compares unequal instead of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Text forms of the dropped kinds, as their what() begins.
bool isDroppedKindText(std::string_view text) {
  for (std::string_view prefix : {"HttpClientException:", "SocketException:", "HttpException:", "HandshakeException:"})
    if (startsWith(text, prefix)) return true;
  return false;
}

// "<Union>.unexpected(error: <inner>, stackTrace: <trace>)": the text form of an unexpected
// failure-union case. Returns the inner error's text.
std::optional<std::string> unwrapUnexpectedText(std::string_view text) {
  static constexpr std::string_view marker = ".unexpected(error: ";
  const auto at = text.find(marker);
  // at == 0 rejects a text that has no union name before the marker.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // The union name must be only letters, digits or underscores. The unsigned char cast keeps
  // negative chars out of isalnum. For example, "Fail.unexpected(error: X, stackTrace: Y)" yields
  // "X".
  for (char c : text.substr(0, at))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  std::string_view inner = text.substr(at + marker.size());
  // rfind takes the last ", stackTrace: ", so an inner text that contains the phrase keeps it;
  // without a trace, everything after the marker is kept.
  const auto end = inner.rfind(", stackTrace: ");
  if (end != std::string_view::npos) inner = inner.substr(0, end);
  return std::string(inner);
}

}  // namespace

bool canSendEvent(const std::exception_ptr& error) {
  if (!error) return true;
  try {
    // Rethrowing is how the dynamic type of an exception_ptr is tested; the first matching catch
    // clause decides.
    std::rethrow_exception(error);
  } catch (const UnexpectedFailure& wrapper) {
    // The wrapped exception object is preferred; its text is judged only when no object is held.
    if (auto inner = wrapper.wrappedError()) return canSendEvent(inner);
    return canSendEventText(wrapper.wrappedErrorText());
  } catch (const HttpClientException&) {
    return false;
  } catch (const SocketException&) {
    return false;
  } catch (const HttpException&) {
    return false;
  } catch (const TlsHandshakeException&) {
    return false;
  } catch (const ExpectedFailure&) {
    return false;
  } catch (...) {
    // Any other type, including exceptions not derived from std::exception, may be sent.
    return true;
  }
}

bool canSendEventText(const std::optional<std::string>& errorText) {
  if (!errorText) return true;
  // Recursion peels nested wrappers until text without the marker remains, which is then checked
  // against the dropped prefixes.
  if (auto inner = unwrapUnexpectedText(*errorText)) return canSendEventText(inner);
  return !isDroppedKindText(*errorText);
}

std::optional<SentryEvent> sentryBeforeSend(SentryEvent event, const SentryHint&) {
  const bool allowed =
      event.throwable.exception ? canSendEvent(event.throwable.exception) : canSendEventText(event.throwable.text);
  if (!allowed) return std::nullopt;
  event.user = SentryUser{std::nullopt, std::string(), std::string(), std::string("0.0.0.0")};
  return event;
}

}  // namespace vexmora
