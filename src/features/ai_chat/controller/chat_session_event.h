#pragma once
#include <QString>

namespace vexmora::ai_chat {

enum class ChatSessionEvent {
  hideListForHydration,  // a conversation is shown from the database for the first time
};

// "ChatSessionEvent.hideListForHydration"
inline QString chatSessionEventText(ChatSessionEvent event) {
  switch (event) {
    case ChatSessionEvent::hideListForHydration:
      return QStringLiteral("ChatSessionEvent.hideListForHydration");
  }
  return QStringLiteral("ChatSessionEvent.unknown");
}

}  // namespace vexmora::ai_chat
