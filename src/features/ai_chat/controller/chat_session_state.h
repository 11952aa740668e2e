#pragma once
// The session controller's state; replaced, never changed in place.
#include <QString>

#include <map>
#include <optional>

#include "features/ai_chat/model/chat_turn.h"

namespace vexmora::ai_chat {

inline constexpr char kLocalConversationId[] = "__local__";

struct ChatSessionState {
  // Last known turns per conversation, "__local__" (the unsaved chat) included.
  std::map<QString, ChatTurnList> turnsByConv;
  std::optional<QString> activeConversationId;
  // From a hydration until the chat page has shown the hydrated list.
  bool hydrating = false;

  // Turn lists compare by chatTurnListEquals.
  bool operator==(const ChatSessionState& other) const;
  QString toString() const;
};

}  // namespace vexmora::ai_chat
