#pragma once
// Chat state shared by the chat page, the conversation list and the session controller; in
// memory only, for the life of the process.
#include <QString>

#include <optional>
#include <set>

#include "core/state/state_container.h"

namespace vexmora::ai_chat {

using OptionalConversationId = std::optional<QString>;
using ConversationIdSet = std::set<QString>;

// The stored conversation the chat page shows; replace it with container.set(...).
extern const ProviderKey<OptionalConversationId> activeConversationIdProvider;
// Stored conversations with an answer in flight.
extern const ProviderKey<ConversationIdSet> streamingConvIdsProvider;

}  // namespace vexmora::ai_chat
