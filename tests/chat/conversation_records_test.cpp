/*
 * Table-driven tests for the conversation record helpers. An error kind is kept inside the
 * reasoning column as a leading marker line; it is merged on write and split back into kind and
 * reasoning on read. Attachment lists are written as compact JSON, with NULL for an empty list,
 * and read leniently. Each case carries a name that is streamed into the failure message, so a
 * failing row can be identified.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "features/ai_chat/data/conversation_records.h"

namespace vexmora::ai_chat {
namespace {

using Text = std::optional<QString>;
// none stands for a NULL column. t builds present text from a UTF-8 literal, so cases can tell
// NULL apart from empty text.
const Text none = std::nullopt;
Text t(const char* s) { return QString::fromUtf8(s); }

// Reasoning is trimmed and the kind line goes first. For example, reasoning " why \n" with kind
// cloud_forwarding_disabled gives "__error_kind__:cloud_forwarding_disabled\nwhy". Any kind line
// already in the reasoning is removed before merging. When nothing remains, the result is NULL
// rather than empty text, and an empty kind is treated as no kind.
TEST(ErrorKindColumn, MergeWritesTheKindLineOverTheTrimmedReasoning) {
  struct Case {
    const char* name;
    Text reasoning;
    Text kind;
    Text column;
  };
  const Case cases[] = {
      {"neither", none, none, none},
      {"blank reasoning, no kind", t("  \n "), none, none},
      {"reasoning only, trimmed", t("  think  "), none, t("think")},
      {"kind, no reasoning", none, t("model_api_paused"), t("__error_kind__:model_api_paused")},
      {"kind, blank reasoning", t("   "), t("insufficient_user_quota"), t("__error_kind__:insufficient_user_quota")},
      {"kind and reasoning", t(" why \n"), t("cloud_forwarding_disabled"),
       t("__error_kind__:cloud_forwarding_disabled\nwhy")},
      {"old kind line replaced", t("__error_kind__:model_api_paused\nkept"), t("insufficient_user_quota"),
       t("__error_kind__:insufficient_user_quota\nkept")},
      {"old kind line dropped without a new kind", t("__error_kind__:model_api_paused\nkept"), none, t("kept")},
      {"only an old kind line, no new kind", t("__error_kind__:model_api_paused"), none, none},
      {"empty kind counts as none", t("r"), t(""), t("r")},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeErrorKind(c.reasoning, c.kind), c.column) << c.name;
}

// A kind is recognised only when the marker starts the column, and the kind text is trimmed. The
// reasoning is whatever follows the first line feed. With no line feed the reasoning is empty
// text, not NULL, while a NULL column stays NULL on both sides.
TEST(ErrorKindColumn, ReadingSplitsKindAndReasoning) {
  struct Case {
    const char* name;
    Text column;
    Text kind;
    Text reasoning;
  };
  const Case cases[] = {
      {"NULL", none, none, none},
      {"empty", t(""), none, t("")},
      {"plain reasoning", t("just thinking"), none, t("just thinking")},
      {"kind without line feed", t("__error_kind__:model_api_paused"), t("model_api_paused"), t("")},
      {"kind with reasoning", t("__error_kind__: insufficient_user_quota \nline1\nline2"),
       t("insufficient_user_quota"), t("line1\nline2")},
      {"marker not at the start", t("x __error_kind__:model_api_paused"), none, t("x __error_kind__:model_api_paused")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractErrorKind(c.column), c.kind) << c.name;
    EXPECT_EQ(stripErrorKind(c.column), c.reasoning) << c.name;
  }
}

TEST(AttachmentJson, ListsAreWrittenCompactAndEmptyListsAsNull) {
  EXPECT_EQ(encodeStringList({}), none);
  EXPECT_EQ(encodeTextFiles({}), none);
  EXPECT_EQ(encodeStringList({"data:image/png;base64,AA==", "b\"\u00e9"}),
            QString::fromUtf8(R"(["data:image/png;base64,AA==","b\"é"])"));
  EXPECT_EQ(encodeTextFiles({{"a.txt", "x\n"}, {"b", ""}}),
            QString::fromUtf8(R"([{"name":"a.txt","content":"x\n"},{"name":"b","content":""}])"));
}

// Any unreadable input, whether NULL, empty text, non-JSON or a non-array, decodes to an empty
// list. Inside an array, elements that are not strings are skipped and the strings keep their
// order.
TEST(AttachmentJson, StringListsReadLeniently) {
  struct Case {
    const char* name;
    Text json;
    QStringList expected;
  };
  const Case cases[] = {
      {"NULL", none, {}},
      {"empty text", t(""), {}},
      {"not JSON", t("data:image/png"), {}},
      {"not an array", t(R"({"a":"b"})"), {}},
      {"strings", t(R"(["a","b"])"), {"a", "b"}},
      {"wrong kinds skipped", t(R"(["a",1,null,{"x":1},"b"])"), {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeStringList(c.json), c.expected) << c.name;
}

// Unlike the string lists, entries that are not objects are skipped, but a single object lacking
// content or with a non-text name makes the whole result empty. Key order inside an object does
// not matter.
TEST(AttachmentJson, TextFilesReadLenientlyButOneBadObjectEmptiesTheList) {
  using Files = std::vector<AiChatMessageTextFile>;
  struct Case {
    const char* name;
    Text json;
    Files expected;
  };
  const Case cases[] = {
      {"NULL", none, {}},
      {"not JSON", t("[{"), {}},
      {"files", t(R"([{"name":"a","content":"1"},{"content":"2","name":"b"}])"), {{"a", "1"}, {"b", "2"}}},
      {"non-objects skipped", t(R"(["x",{"name":"a","content":"1"},3])"), {{"a", "1"}}},
      {"missing content", t(R"([{"name":"a","content":"1"},{"name":"b"}])"), {}},
      {"name not a text", t(R"([{"name":1,"content":"1"}])"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextFiles(c.json), c.expected) << c.name;
}

// A record survives toJson followed by fromJson unchanged, and a JSON string instead of an object
// yields no record.
TEST(AttachmentJson, TextFileRecordRoundTrips) {
  const AiChatMessageTextFile file{"notes.md", "# hi\n"};
  EXPECT_EQ(AiChatMessageTextFile::fromJson(file.toJson()), file);
  EXPECT_EQ(AiChatMessageTextFile::fromJson(boost::json::value("text")), std::nullopt);
}

}  // namespace
}  // namespace vexmora::ai_chat
