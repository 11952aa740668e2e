#pragma once
// The one rule every crash event passes: network, TLS and expected failures are dropped.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {

struct SentryEvent;
struct SentryHint;

// True when the error may be reported; no error at all may be reported.
bool canSendEvent(const std::exception_ptr& error);
// The same rule on an error's text, as log records carry it.
bool canSendEventText(const std::optional<std::string>& errorText);

// The before-send callback: drops filtered events and blanks the user of the others.
std::optional<SentryEvent> sentryBeforeSend(SentryEvent event, const SentryHint& hint);

}  // namespace vexmora
