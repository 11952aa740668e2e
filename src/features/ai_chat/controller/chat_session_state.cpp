/*
 * Equality and a readable text form for ChatSessionState, used to tell states apart and to show
 * them.
 */
#include "features/ai_chat/controller/chat_session_state.h"

#include <QStringList>

#include "features/ai_chat/util/ai_chat_routing.h"

namespace vexmora::ai_chat {

bool ChatSessionState::operator==(const ChatSessionState& other) const {
  if (activeConversationId != other.activeConversationId || hydrating != other.hydrating) return false;
  if (turnsByConv.size() != other.turnsByConv.size()) return false;
  // Both maps are ordered by key, so stepping through them together compares matching entries; the
  // sizes were checked first, so `b` cannot run past its end.
  for (auto a = turnsByConv.begin(), b = other.turnsByConv.begin(); a != turnsByConv.end(); ++a, ++b)
    if (a->first != b->first || !chatTurnListEquals(a->second, b->second)) return false;
  return true;
}

QString ChatSessionState::toString() const {
  QStringList convs;
  // Only the number of turns per conversation is printed, not the turns themselves.
  for (const auto& [id, turns] : turnsByConv) convs << id + QStringLiteral(": ") + QString::number(turns.size()) +
                                                           QStringLiteral(" turns");
  return QStringLiteral("ChatSessionState(turnsByConv: {") + convs.join(QStringLiteral(", ")) +
         QStringLiteral("}, activeConversationId: ") + activeConversationId.value_or(QStringLiteral("null")) +
         QStringLiteral(", hydrating: ") + (hydrating ? QStringLiteral("true") : QStringLiteral("false")) +
         QLatin1Char(')');
}

}  // namespace vexmora::ai_chat
