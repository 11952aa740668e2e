#pragma once
// One turn of a chat as it is shown, sent and stored. Build it with designated initialisers:
//   ChatTurn{.isUser = true, .text = "hi", .sentAt = now}
// Lists of turns are compared with chatTurnListEquals (util/ai_chat_routing.h), not with ==.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "features/ai_chat/model/chat_attachment.h"

namespace vexmora::ai_chat {

enum class AssistantDraftPhase {
  preparing,  // the request is on its way, nothing has arrived
  streaming,
};

struct ChatTurn {
  bool isUser = false;  // false for assistant turns, error turns included
  QString text = {};
  QString reasoning = {};
  bool isError = false;
  bool isStreaming = false;
  std::optional<AssistantDraftPhase> assistantDraftPhase = {};
  bool reasoningActive = false;
  std::optional<QDateTime> reasoningStartedAt = {};
  std::optional<QDateTime> reasoningEndedAt = {};
  bool isModelApiPausedError = false;
  bool isCloudForwardingDisabledByUserError = false;
  bool isInsufficientQuotaError = false;
  bool userSendFailed = false;  // user turn whose answer ended in an error
  std::optional<QString> localPersistError = {};
  std::vector<AttachedImage> images = {};
  std::vector<AttachedTextFile> textFiles = {};
  QStringList outputImages = {};
  std::optional<QDateTime> sentAt = {};
  std::optional<QString> modelId = {};
  std::optional<qint64> responseDurationMs = {};
  std::optional<QDateTime> completedAt = {};

  // A value left out keeps the current one, so localPersistError can be set but not cleared.
  ChatTurn copyWith(std::optional<QString> localPersistError = std::nullopt,
                    std::optional<bool> userSendFailed = std::nullopt) const {
    ChatTurn copy = *this;
    if (localPersistError) copy.localPersistError = std::move(localPersistError);
    if (userSendFailed) copy.userSendFailed = *userSendFailed;
    return copy;
  }
};

using ChatTurnList = std::vector<ChatTurn>;

}  // namespace vexmora::ai_chat
