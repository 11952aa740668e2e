#pragma once
// Pure routines over chat turn lists (oldest first): the history sent to the relay, stored
// messages as turns, merging an in-memory snapshot with the stored one, and the list edits
// that put a finished answer or an error in place. None changes its arguments.
#include <QString>
#include <boost/json/fwd.hpp>

#include <vector>

#include "features/ai_chat/data/conversation_records.h"
#include "features/ai_chat/model/chat_turn.h"

namespace vexmora::ai_chat {

// Message objects for the relay request; failed, streaming and preparing turns are left out.
boost::json::array buildHistoryFromTurns(const ChatTurnList& turns);
// The text as is without files; otherwise the trimmed text, then each file under its
// "--- name ---" header, blank-line separated, trailing whitespace removed.
QString composeUserContentForApi(const QString& text, const std::vector<AttachedTextFile>& textFiles);
ChatTurnList chatTurnsFromAiChatMessages(const std::vector<AiChatMessage>& messages);
ChatTurnList mergeConversationTurnSnapshots(const ChatTurnList& memory, const ChatTurnList& stored);
// `a` is the in-memory version, `b` the stored one.
ChatTurn pickRicherChatTurn(const ChatTurn& a, const ChatTurn& b);
// By sentAt (user) or completedAt (assistant); turns without one last; stable.
ChatTurnList sortChatTurnsChronologically(const ChatTurnList& turns);
// Ignores the draft phase, reasoning activity and times, and localPersistError.
bool chatTurnListEquals(const ChatTurnList& a, const ChatTurnList& b);
ChatTurnList replaceOrAppendFinalizedAssistantTurn(const ChatTurnList& turns, const ChatTurn& finished);
ChatTurnList replaceOrAppendAssistantErrorTurn(const ChatTurnList& turns, const ChatTurn& errorTurn);
ChatTurnList turnsWithUserSendFailedForErrorTail(const ChatTurnList& turns);
ChatTurnList turnsWithUserSendFailureClearedAfterSuccessfulAssistant(const ChatTurnList& turns);

}  // namespace vexmora::ai_chat
