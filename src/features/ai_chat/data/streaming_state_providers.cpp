/*
 * Defines the two chat state keys, each created empty on first use, each with a function that
 * turns its value into text.
 */
#include "features/ai_chat/data/streaming_state_providers.h"

#include <QStringList>

namespace vexmora::ai_chat {

// Printed as the id, or "null" when none is active.
const ProviderKey<OptionalConversationId> activeConversationIdProvider{
    "activeConversationIdProvider", [](StateContainer&) { return std::make_shared<OptionalConversationId>(); },
    false, [](const OptionalConversationId& id) { return id ? id->toStdString() : std::string("null"); }};

const ProviderKey<ConversationIdSet> streamingConvIdsProvider{
    "streamingConvIdsProvider", [](StateContainer&) { return std::make_shared<ConversationIdSet>(); }, false,
    [](const ConversationIdSet& ids) {
      // std::set is ordered, so the ids print sorted, e.g. {"b", "a"} gives "{a, b}".
      QStringList list(ids.begin(), ids.end());
      return "{" + list.join(QStringLiteral(", ")).toStdString() + "}";
    }};

}  // namespace vexmora::ai_chat
