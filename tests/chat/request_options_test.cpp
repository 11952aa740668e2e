// BYOK request fields, model kinds and the part-list user content.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json/json_writer.h"
#include "features/ai_chat/model/new_api_byok_options.h"

namespace vexmora::ai_chat {
namespace {

// Every expected body starts with {"model":"m"}, which shows that the BYOK fields are appended
// after the existing keys.
std::string written(const NewApiByokOptions& options) {
  boost::json::object body{{"model", "m"}};
  appendPlaygroundByokToPayload(body, options);
  return json::write(body);
}

TEST(ByokOptions, FieldsInOrderOnlyWhenSet) {
  struct Case {
    const char* name;
    NewApiByokOptions options;
    std::string body;
  };
  // The cases show that an enabled option always writes byok_key_strategy "stored_encrypted", and
  // drops an empty provider, an empty base URL or a missing credential id.
  const Case cases[] = {
      {"disabled", NewApiByokOptions::disabled(), R"({"model":"m"})"},
      {"full", NewApiByokOptions("cloud_proxy", "openai", 12, "https://api.openai.com/v1"),
       R"({"model":"m","byok_mode":"cloud_proxy","byok_provider":"openai","byok_key_strategy":"stored_encrypted",)"
       R"("byok_credential_id":12,"byok_base_url":"https://api.openai.com/v1"})"},
      {"no provider or base URL", NewApiByokOptions("local_hosting", "", 3, ""),
       R"({"model":"m","byok_mode":"local_hosting","byok_key_strategy":"stored_encrypted","byok_credential_id":3})"},
      {"no credential id", NewApiByokOptions("local_forwarding", "deepseek", std::nullopt, ""),
       R"({"model":"m","byok_mode":"local_forwarding","byok_provider":"deepseek","byok_key_strategy":"stored_encrypted"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.options), c.body);
  }
  EXPECT_FALSE(NewApiByokOptions::disabled().enabled);
  // Enabled even with an empty base URL; only disabled() turns it off.
  EXPECT_TRUE(NewApiByokOptions("cloud_proxy", "x", 1, "").enabled);
}

TEST(ByokOptions, FromTheRoutingChoice) {
  const ByokCredentialChoice credential{5, "anthropic", "https://api.anthropic.com"};
  struct Case {
    ModelRoutingMode mode;
    std::optional<ByokCredentialChoice> credential;
    NewApiByokOptions expected;
  };
  // Platform routing ignores the credential, and a routing mode without a credential also gives
  // disabled; otherwise the mode becomes its snake_case name and the credential's id, provider and
  // URL are copied.
  const Case cases[] = {
      {ModelRoutingMode::platform, credential, NewApiByokOptions::disabled()},
      {ModelRoutingMode::localForwarding, credential,
       NewApiByokOptions("local_forwarding", "anthropic", 5, "https://api.anthropic.com")},
      {ModelRoutingMode::localHosting, credential,
       NewApiByokOptions("local_hosting", "anthropic", 5, "https://api.anthropic.com")},
      {ModelRoutingMode::cloudProxy, credential,
       NewApiByokOptions("cloud_proxy", "anthropic", 5, "https://api.anthropic.com")},
      {ModelRoutingMode::cloudProxy, std::nullopt, NewApiByokOptions::disabled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enumName(c.mode).toStdString());
    EXPECT_EQ(byokOptionsForRouting(c.mode, c.credential), c.expected);
  }
}

TEST(ModelKind, Classification) {
  using K = NewApiModelKind;
  // The ids are trimmed and matched without regard to case. An id naming both image and video is
  // an image, "veo" counts only when a digit follows ("veo3" but not "veoxyz"), and "vid" alone
  // stays chat.
  const std::pair<const char*, K> cases[] = {
      {"", K::chat},
      {"   ", K::chat},
      {"gpt-4o", K::chat},
      {"claude-3-5-sonnet", K::chat},
      {"gpt-image-1", K::image},
      {"DALL-E-3-IMAGE", K::image},
      {"image2video", K::image},  // image is tested first
      {"qwen-image-video", K::image},
      {"sora-2", K::video},
      {" Sora-2-Pro ", K::video},
      {"kling-v2-master", K::video},
      {"veo3", K::video},  // veo and a digit
      {"VEO3-fast", K::video},
      {"my-video-model", K::video},
      {"wan2.1-t2v", K::video},
      {"t2v-02", K::video},
      {"runway-gen-3-alpha", K::video},
      {"veoxyz", K::chat},
      {"vid", K::chat},
  };
  for (const auto& [id, kind] : cases) {
    SCOPED_TRACE(id);
    // On failure, the message shows the kind that was actually returned.
    EXPECT_EQ(classifyNewApiModelKind(id), kind) << newApiModelKindText(classifyNewApiModelKind(id)).toStdString();
  }
  EXPECT_EQ(newApiModelKindText(K::video), "NewApiModelKind.video");
  EXPECT_FALSE(isNewApiVideoGenerationModel("  "));
}

TEST(UserContentShape, PartListModelsWrapPlainUserStrings) {
  const auto messages = boost::json::parse(R"([
    {"role": " User ", "content": "draw a cat"},
    {"role": "user", "content": ""},
    {"role": "user", "content": [{"type": "text", "text": "already parts"}]},
    {"role": "assistant", "content": "sure"},
    {"content": "no role"}
  ])").as_array();
  // Ids containing "image" qualify here, except the plain "gpt-image"; the empty id does not.
  EXPECT_TRUE(openAiModelExpectsUserContentAsPartList("Qwen-Image-Plus"));
  EXPECT_TRUE(openAiModelExpectsUserContentAsPartList("vendor-image-v1"));
  EXPECT_FALSE(openAiModelExpectsUserContentAsPartList("gpt-image"));
  EXPECT_FALSE(openAiModelExpectsUserContentAsPartList(""));

  // A model that does not expect parts gets the array back unchanged.
  EXPECT_EQ(normalizeOpenAiMessagesUserContentForModel(messages, "gpt-4o"), messages);
  // Only user entries (role trimmed, any case) with string content are wrapped into one text part,
  // the empty string included. The role text itself is left as written, and part lists, assistant
  // entries and role-less entries pass through.
  EXPECT_EQ(json::write(normalizeOpenAiMessagesUserContentForModel(messages, "qwen-image")),
            R"([{"role":" User ","content":[{"type":"text","text":"draw a cat"}]},)"
            R"({"role":"user","content":[{"type":"text","text":""}]},)"
            R"({"role":"user","content":[{"type":"text","text":"already parts"}]},)"
            R"({"role":"assistant","content":"sure"},{"content":"no role"}])");
}

}  // namespace
}  // namespace vexmora::ai_chat
