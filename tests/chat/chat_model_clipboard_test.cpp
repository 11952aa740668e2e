// The two copyable forms of a chosen model.
#include <gtest/gtest.h>

#include "features/ai_chat/util/chat_model_clipboard.h"

namespace vexmora::ai_chat {
namespace {

// Sets only id, name and provider; the other credential fields keep their defaults.
ByokCredentialInfo credential(std::int64_t id, std::string name, std::string provider) {
  ByokCredentialInfo c;
  c.id = id;
  c.name = std::move(name);
  c.provider = std::move(provider);
  return c;
}

TEST(ChatModelClipboard, ForEntry) {
  struct Case {
    std::optional<ByokCredentialInfo> credential;
    std::string modelId;
    std::string platformLabel;
    std::optional<std::string> vendorLabel;
    std::string wireId;
    std::string humanReadable;
  };
  // The wire id is the trimmed model id behind the platform route, or route-N for credential N,
  // and a blank id gives an empty wire id. Ids already in a routed form, as in three of the cases,
  // are kept trimmed. The label appends ' · ' and, with a credential, its trimmed name, else its
  // provider, else 'Credential N'; without one, the trimmed vendor label, else the platform label.
  // The separator is dropped only when nothing applies.
  const std::vector<Case> cases = {
      {std::nullopt, "gpt-x", "Platform", std::nullopt, "vexmora/platform:gpt-x", "gpt-x · Platform"},
      {credential(7, "Work", "openai"), "gpt-x", "Platform", std::nullopt, "vexmora/route-7:gpt-x", "gpt-x · Work"},
      {std::nullopt, " gpt-x ", "Platform", std::string(" OpenAI "), "vexmora/platform:gpt-x", "gpt-x · OpenAI"},
      {std::nullopt, "gpt-x", "Platform", std::string("  "), "vexmora/platform:gpt-x", "gpt-x · Platform"},
      {std::nullopt, "gpt-x", "", std::nullopt, "vexmora/platform:gpt-x", "gpt-x"},
      {credential(3, " ", " xai "), "grok", "Platform", std::string("ignored"), "vexmora/route-3:grok", "grok · xai"},
      {credential(4, "", ""), "m", "Platform", std::nullopt, "vexmora/route-4:m", "m · Credential 4"},
      {std::nullopt, " vex_mora/route-2:o3 ", "Platform", std::nullopt, "vex_mora/route-2:o3", "vex_mora/route-2:o3 · Platform"},
      {credential(7, "Work", ""), "vexmora/platform:gpt-x", "Platform", std::nullopt, "vexmora/platform:gpt-x",
       "vexmora/platform:gpt-x · Work"},
      {std::nullopt, "VexMora/x", "Platform", std::nullopt, "vexmora/platform:VexMora/x", "VexMora/x · Platform"},
      {std::nullopt, "   ", "Platform", std::nullopt, "", " · Platform"},
      {credential(7, "Work", ""), "", "Platform", std::nullopt, "", " · Work"},
      {std::nullopt, "", "", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const ChatModelClipboard clipboard =
        ChatModelClipboard::forEntry(c.credential, c.modelId, c.platformLabel, c.vendorLabel);
    EXPECT_EQ(clipboard.wireId, c.wireId) << "'" << c.modelId << "'";
    EXPECT_EQ(clipboard.humanReadable, c.humanReadable) << "'" << c.modelId << "'";
  }
}

}  // namespace
}  // namespace vexmora::ai_chat
