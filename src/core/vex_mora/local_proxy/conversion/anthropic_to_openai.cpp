/*
 * Converts between the Anthropic messages format and the OpenAI chat-completion format for the
 * local gateway: requests go Anthropic to OpenAI, while whole answers and streamed chunks come
 * back OpenAI to Anthropic. A summary function sizes both forms of one request for diagnostics.
 * The stream converter is a state machine. convertChunk parses one server-sent "data:" line,
 * Chunk::decode reads and type-checks it without touching state, apply turns it into Anthropic
 * event lines while tracking the open block, its index and the tool-call blocks, and finalize
 * closes what remains. After finalize, further lines produce nothing.
 */
#include "core/vex_mora/local_proxy/conversion/anthropic_to_openai.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <unordered_map>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/json_support.h"
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"

namespace vexmora::local_proxy {

using namespace detail;

namespace {

// A key that is absent leaves `to` untouched, but a null value is copied as null; `as` renames the
// key, e.g. "stop_sequences" to "stop".
void copyIfPresent(const bj::object& from, std::string_view key, bj::object& to,
                   std::string_view as = {}) {
  if (const bj::value* v = from.if_contains(key)) to[as.empty() ? key : as] = *v;
}

// ---------------------------------------------------------------------------------------------
// Request

void applyOutputConfigEffortToOpenAi(const bj::object& request, bj::object& out) {
  // Only a non-empty text "effort" inside an object "output_config" is carried, and it becomes
  // OpenAI's "verbosity".
  const bj::value* config = request.if_contains("output_config");
  if (!config || !config->is_object()) return;
  if (auto effort = nonEmptyText(config->get_object(), "effort")) out["verbosity"] = *effort;
}

// Thinking of type "enabled" turns reasoning on, with "max_tokens" taken from a numeric
// "budget_tokens" through truncateToInt. "adaptive" turns it on without a cap, and any other type
// adds nothing.
void applyAnthropicThinkingToOpenAiRequest(const bj::object& request, bj::object& out) {
  const bj::value* thinking = request.if_contains("thinking");
  if (!thinking || !thinking->is_object()) return;
  const auto& t = thinking->get_object();
  if (textIs(t, "type", "enabled")) {
    bj::object reasoning{{"enabled", true}};
    const bj::value* budget = t.if_contains("budget_tokens");
    if (budget && budget->is_number()) reasoning["max_tokens"] = truncateToInt(*budget);
    out["reasoning"] = std::move(reasoning);
  } else if (textIs(t, "type", "adaptive")) {
    out["reasoning"] = bj::object{{"enabled", true}};
  }
}

// A text system prompt is used as it is. For a list, the "text" of each block of type "text" is
// joined with newlines, and other blocks are skipped without a separator. A text block lacking a
// text still adds its separator, so [a, missing, b] gives "a\n\nb". Any other kind gives "", which
// makes the caller add no system message.
std::string systemText(const bj::value& system) {
  if (system.is_string()) return std::string(sv(system.get_string()));
  if (!system.is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& item : system.get_array()) {
    if (!item.is_object() || !textIs(item.get_object(), "type", "text")) continue;
    auto text = optionalText(item.get_object(), "text");
    if (!first) joined += '\n';
    first = false;
    if (text) joined += *text;
  }
  return joined;
}

using ToolNames = std::unordered_map<std::string, std::string>;

// Maps each tool_use id found in assistant messages to its tool name, so tool_result blocks
// without a name can be labelled. The first occurrence of an id wins, and empty ids are ignored.
ToolNames anthropicToolCallIdToName(const bj::array& messages) {
  ToolNames names;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const auto& msg = m.get_object();
    if (optionalText(msg, "role") != std::string_view("assistant")) continue;
    const bj::value* content = msg.if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& b : content->get_array()) {
      if (!b.is_object()) continue;
      const auto& block = b.get_object();
      if (optionalText(block, "type") != std::string_view("tool_use")) continue;
      auto id = optionalText(block, "id");
      if (!id || id->empty() || names.count(std::string(*id))) continue;
      names.emplace(std::string(*id), std::string(optionalText(block, "name").value_or("")));
    }
  }
  return names;
}

// A text part; `strictText` raises on a "text" that is not a text instead of copying it.
bj::object textPart(const bj::object& block, bool strictText) {
  bj::object part{{"type", "text"}};
  // Without a "text" value the part still gets one, as an empty text.
  if (const bj::value* text = present(block, "text")) {
    if (strictText && !text->is_string()) typeError("text", "a text");
    part["text"] = *text;
  } else {
    part["text"] = "";
  }
  // Only an object cache_control is kept; other kinds are dropped.
  if (const bj::value* cc = block.if_contains("cache_control"); cc && cc->is_object())
    part["cache_control"] = *cc;
  return part;
}

// Absent or null content gives "", text is used as it is, and other non-list values use their text
// form. List items are joined with newlines: text blocks contribute their text, and anything else
// its JSON, e.g. [{"type":"text","text":"a"},{"type":"image"}] gives "a\n{\"type\":\"image\"}".
std::string anthropicToolResultContentToString(const bj::value* content) {
  if (!content || content->is_null()) return {};
  if (content->is_string()) return std::string(sv(content->get_string()));
  if (!content->is_array()) return textForm(*content);
  std::string joined;
  bool first = true;
  for (const auto& item : content->get_array()) {
    if (!first) joined += '\n';
    first = false;
    if (item.is_object() && textIs(item.get_object(), "type", "text")) {
      if (const bj::value* text = present(item.get_object(), "text")) joined += textForm(*text);
    } else {
      joined += json::write(item);
    }
  }
  return joined;
}

// Each tool_result block becomes its own "tool" message as it is met. All text and image parts are
// gathered into one user message, pushed after those tool messages even where the text came first
// in the block list.
void convertAnthropicUserMessageToOpenAiMessages(const bj::value* content, const ToolNames& names,
                                                 bj::array& out) {
  if (content && content->is_string()) {
    out.push_back(bj::object{{"role", "user"}, {"content", content->get_string()}});
    return;
  }
  bool produced = false;
  if (content && content->is_array()) {
    bj::array parts;
    for (const auto& b : content->get_array()) {
      if (!b.is_object()) continue;
      const auto& block = b.get_object();
      auto type = optionalText(block, "type");
      if (type == std::string_view("text") || type == std::string_view("input_text")) {
        parts.push_back(textPart(block, false));
      } else if (type == std::string_view("image")) {
        const bj::object* source = optionalObject(block, "source");
        // Images whose source is not base64, such as URL sources, are dropped.
        if (!source || !textIs(*source, "type", "base64")) continue;
        std::string url = "data:";
        const bj::value* media = present(*source, "media_type");
        // The data URL defaults to "image/png" when the source names no media type, e.g.
        // "data:image/png;base64,<data>".
        url += media ? textForm(*media) : std::string("image/png");
        url += ";base64,";
        if (const bj::value* data = present(*source, "data")) url += textForm(*data);
        parts.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}});
      } else if (type == std::string_view("tool_result")) {
        auto id = optionalText(block, "tool_use_id");
        auto ownName = optionalText(block, "name");
        bj::object tool{{"role", "tool"},
                        {"tool_call_id", id.value_or("")},
                        {"content", anthropicToolResultContentToString(block.if_contains("content"))}};
        // The block's own trimmed name is preferred, then the name recorded for its tool_use id;
        // when both are empty, no "name" key is written.
        std::string name(ownName ? trimAscii(*ownName) : std::string_view());
        if (name.empty() && id) {
          auto it = names.find(std::string(*id));
          if (it != names.end()) name = it->second;
        }
        if (!name.empty()) tool["name"] = name;
        out.push_back(std::move(tool));
        produced = true;
      }
    }
    if (!parts.empty()) {
      out.push_back(bj::object{{"role", "user"}, {"content", std::move(parts)}});
      produced = true;
    }
  }
  // An empty list, a list of only unsupported blocks, or a non-text non-list content still yields
  // one empty user message, so the turn is not lost.
  if (!produced) out.push_back(bj::object{{"role", "user"}, {"content", ""}});
}

bj::object convertAnthropicAssistantMessage(const bj::value* content) {
  if (content && content->is_string())
    return bj::object{{"role", "assistant"}, {"content", content->get_string()}};
  // Absent or non-list content becomes an empty assistant message.
  if (!content || !content->is_array()) return bj::object{{"role", "assistant"}, {"content", ""}};
  bj::array parts, calls;
  for (const auto& b : content->get_array()) {
    if (!b.is_object()) continue;
    const auto& block = b.get_object();
    auto type = optionalText(block, "type");
    if (type == std::string_view("text") || type == std::string_view("input_text")) {
      // Unlike user text, a non-text "text" here raises through typeError rather than being
      // copied.
      parts.push_back(textPart(block, true));
    } else if (type == std::string_view("tool_use")) {
      const bj::value* id = present(block, "id");
      const bj::value* name = present(block, "name");
      const bj::value* input = present(block, "input");
      bj::object fn{{"name", name ? *name : bj::value("")},
                    {"arguments", input ? json::write(*input) : std::string("{}")}};
      calls.push_back(bj::object{
          {"id", id ? *id : bj::value("")}, {"type", "function"}, {"function", std::move(fn)}});
    }
  }
  bj::object msg{{"role", "assistant"}};
  // A single text part without cache_control collapses to plain text content. Several parts, or
  // one with cache_control, stay a list so the cache marker survives. Only tool calls leave
  // "content" unset.
  if (!parts.empty()) {
    const auto& first = parts.front().get_object();
    if (parts.size() == 1 && !first.contains("cache_control"))
      msg["content"] = first.at("text");
    else
      msg["content"] = std::move(parts);
  }
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  return msg;
}

}  // namespace

boost::json::object convertAnthropicRequestToOpenAI(const boost::json::object& request,
                                                    std::string_view provider) {
  bj::object out;
  // Only these five sampling fields are copied; any other top-level field of the request is not
  // carried over.
  for (std::string_view key : {"model", "temperature", "top_p", "top_k", "max_tokens"})
    copyIfPresent(request, key, out);
  // The reasoning and verbosity mapping applies only when the provider is "openrouter", compared
  // case-insensitively.
  if (toLowerAscii(provider) == "openrouter") {
    applyOutputConfigEffortToOpenAi(request, out);
    applyAnthropicThinkingToOpenAiRequest(request, out);
  }
  // A request without "stream" asks for a whole answer in this protocol.
  if (const bj::value* stream = request.if_contains("stream")) {
    out["stream"] = *stream;
    // Usage reporting in the stream is requested only when "stream" is literally true, so the
    // converter can read token counts from the final chunk.
    if (stream->is_bool() && stream->get_bool())
      out["stream_options"] = bj::object{{"include_usage", true}};
  } else {
    out["stream"] = false;
  }
  copyIfPresent(request, "stop_sequences", out, "stop");

  bj::array messages;
  if (const bj::value* system = request.if_contains("system")) {
    std::string text = systemText(*system);
    // A system prompt with no text adds no system message.
    if (!text.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", text}});
  }
  static const bj::array kNone;
  const bj::array* input = optionalArray(request, "messages");
  // A missing or non-list "messages" is treated as an empty list, giving only the system message,
  // if any.
  if (!input) input = &kNone;
  // Names are gathered from all messages before any conversion, so a tool_result can find a
  // tool_use name from an earlier turn.
  const ToolNames names = anthropicToolCallIdToName(*input);
  for (const auto& m : *input) {
    if (!m.is_object()) continue;
    const auto& msg = m.get_object();
    auto role = optionalText(msg, "role");
    // Messages with any role other than user or assistant are dropped.
    if (role == std::string_view("user"))
      convertAnthropicUserMessageToOpenAiMessages(msg.if_contains("content"), names, messages);
    else if (role == std::string_view("assistant"))
      messages.push_back(convertAnthropicAssistantMessage(msg.if_contains("content")));
  }
  out["messages"] = std::move(messages);

  // A "tools" key that is not a list, or a list with no object entries, leads to no "tools" field
  // at all.
  if (request.contains("tools")) {
    bj::array tools;
    if (const bj::array* list = optionalArray(request, "tools")) {
      for (const auto& t : *list) {
        if (!t.is_object()) continue;
        const auto& tool = t.get_object();
        const bj::value* name = tool.if_contains("name");
        // A tool without "name" is sent with a null name rather than skipped.
        bj::object fn{{"name", name ? *name : bj::value(nullptr)}};
        copyIfPresent(tool, "description", fn);
        copyIfPresent(tool, "input_schema", fn, "parameters");
        tools.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
      }
    }
    if (!tools.empty()) out["tools"] = std::move(tools);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Whole answer

std::string_view mapFinishReasonToStopReason(std::optional<std::string_view> finishReason) {
  // "length" and "max_tokens" give "max_tokens", "tool_calls" gives "tool_use", and anything else,
  // including "stop", "content_filter" or none, gives "end_turn".
  if (finishReason == std::string_view("length") || finishReason == std::string_view("max_tokens"))
    return "max_tokens";
  if (finishReason == std::string_view("tool_calls")) return "tool_use";
  return "end_turn";
}

// Each count is read from its OpenAI name first, then its Anthropic name, defaulting to 0. For
// example,
// {"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":40}} gives
// input 100, output 20, creation 0, read 40, and no "cache_creation".
std::optional<boost::json::object> anthropicUsageFromOpenAiUsageMap(const boost::json::object* usage) {
  if (!usage) return std::nullopt;
  const auto& u = *usage;
  auto first = [&](std::string_view a, std::string_view b) {
    if (auto v = optionalCount(u, a)) return *v;
    return optionalCount(u, b).value_or(0);
  };
  std::int64_t input = first("prompt_tokens", "input_tokens");
  std::int64_t output = first("completion_tokens", "output_tokens");
  std::int64_t creation = 0, read = 0;
  if (const bj::value* details = u.if_contains("prompt_tokens_details"); details && details->is_object()) {
    creation = optionalCount(details->get_object(), "cached_creation_tokens").value_or(0);
    read = optionalCount(details->get_object(), "cached_tokens").value_or(0);
  }
  std::int64_t fiveMinutes = optionalCount(u, "claude_cache_creation_5_m_tokens").value_or(0);
  std::int64_t oneHour = optionalCount(u, "claude_cache_creation_1_h_tokens").value_or(0);
  bj::object out{{"input_tokens", input},
                 {"output_tokens", output},
                 {"cache_creation_input_tokens", creation},
                 {"cache_read_input_tokens", read}};
  // The per-lifetime breakdown is written both in Anthropic's nested form and under the upstream
  // field names, but only when either count is positive.
  if (fiveMinutes > 0 || oneHour > 0) {
    out["cache_creation"] =
        bj::object{{"ephemeral_5m_input_tokens", fiveMinutes}, {"ephemeral_1h_input_tokens", oneHour}};
    out["claude_cache_creation_5_m_tokens"] = fiveMinutes;
    out["claude_cache_creation_1_h_tokens"] = oneHour;
  }
  return out;
}

boost::json::object convertOpenAIResponseToAnthropic(const boost::json::object& upstream,
                                                     std::int64_t nowMillis) {
  bj::object out;
  const bj::value* id = present(upstream, "id");
  // Without an upstream id, one is made from the clock, e.g. "msg_1700000000000".
  out["id"] = id ? *id : bj::value("msg_" + std::to_string(nowMillis));
  out["type"] = "message";
  out["role"] = "assistant";
  const bj::value* model = present(upstream, "model");
  out["model"] = model ? *model : bj::value("unknown");

  const bj::array* choices = optionalArray(upstream, "choices");
  // With no choices, the answer is empty with "end_turn", and usage is not copied even when
  // upstream sent it.
  if (!choices || choices->empty()) {
    out["content"] = bj::array();
    out["stop_reason"] = "end_turn";
    return out;
  }
  // Only the first choice is used; a first choice that is not an object raises.
  if (!choices->front().is_object()) typeError("choices", "a list of objects");
  const auto& choice = choices->front().get_object();
  static const bj::object kEmpty;
  const bj::object* message = optionalObject(choice, "message");
  if (!message) message = &kEmpty;

  bj::array blocks;
  // Blocks come in the order thinking, text, then tool calls, whatever order the upstream fields
  // had.
  if (auto reasoning = nonEmptyText(*message, "reasoning_content"))
    blocks.push_back(bj::object{{"type", "thinking"}, {"thinking", *reasoning}});
  if (auto content = nonEmptyText(*message, "content"))
    blocks.push_back(bj::object{{"type", "text"}, {"text", *content}});
  if (const bj::array* calls = optionalArray(*message, "tool_calls")) {
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      const auto& call = c.get_object();
      const bj::object* fn = optionalObject(call, "function");
      if (!fn) fn = &kEmpty;
      std::string_view arguments = optionalText(*fn, "arguments").value_or("{}");
      bool ok = false;
      bj::value input = json::parse(arguments, &ok);
      // Arguments that do not parse, or parse to something other than an object (e.g. "[1]"),
      // become an empty input object.
      if (!ok || !input.is_object()) input = bj::object();
      const bj::value* callId = present(call, "id");
      const bj::value* name = present(*fn, "name");
      blocks.push_back(bj::object{{"type", "tool_use"},
                                  {"id", callId ? *callId : bj::value("")},
                                  {"name", name ? *name : bj::value("")},
                                  {"input", std::move(input)}});
    }
  }
  out["content"] = std::move(blocks);
  out["stop_reason"] = mapFinishReasonToStopReason(optionalText(choice, "finish_reason"));
  if (auto usage = anthropicUsageFromOpenAiUsageMap(optionalObject(upstream, "usage")))
    out["usage"] = std::move(*usage);
  return out;
}

boost::json::object convertOpenAIResponseToAnthropic(const boost::json::object& upstream) {
  // Uses the current clock for the fallback message id.
  return convertOpenAIResponseToAnthropic(upstream, nowMillis());
}

// ---------------------------------------------------------------------------------------------
// Stream

namespace {

// Each event is three lines: the event name, its JSON data, and an empty line as separator.
void pushEvent(std::vector<std::string>& out, std::string_view type, const bj::object& data) {
  out.push_back("event: " + std::string(type));
  out.push_back("data: " + json::write(data));
  out.emplace_back();
}

void pushBlockStart(std::vector<std::string>& out, std::int64_t index, bj::object block) {
  pushEvent(out, "content_block_start",
            bj::object{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}

void pushDelta(std::vector<std::string>& out, std::int64_t index, bj::object delta) {
  pushEvent(out, "content_block_delta",
            bj::object{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}

void pushBlockStop(std::vector<std::string>& out, std::int64_t index) {
  pushEvent(out, "content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}});
}

}  // namespace

// Everything a chunk contributes, read and type-checked before any state changes.
struct OpenAIToAnthropicStreamConverter::Chunk {
  struct ToolCall {
    std::int64_t index = 0;
    std::optional<std::string> id;
    bool hasFunction = false;
    std::string name;
    std::string arguments;
  };
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  bool hasChoice = false;
  std::string reasoning;
  std::string content;
  std::vector<ToolCall> toolCalls;
  std::optional<std::string> finishReason;

  // Reads everything it needs before returning, so a type error thrown part-way through leaves the
  // converter's state unchanged.
  static Chunk decode(const bj::object& o) {
    Chunk c;
    if (auto id = nonEmptyText(o, "id")) c.id = std::string(*id);
    if (auto model = nonEmptyText(o, "model")) c.model = std::string(*model);
    if (const bj::value* usage = o.if_contains("usage"); usage && usage->is_object()) {
      const auto& u = usage->get_object();
      // Token counts are taken only when numeric; other kinds are ignored, not rejected.
      if (const bj::value* p = u.if_contains("prompt_tokens"); p && p->is_number())
        c.promptTokens = truncateToInt(*p);
      if (const bj::value* p = u.if_contains("completion_tokens"); p && p->is_number())
        c.completionTokens = truncateToInt(*p);
    }
    const bj::array* choices = optionalArray(o, "choices");
    // A chunk without choices, such as the usage-only chunk sent at the end of a stream, carries
    // only its id, model and counts.
    if (!choices || choices->empty()) return c;
    if (!choices->front().is_object()) typeError("choices", "a list of objects");
    c.hasChoice = true;
    const auto& choice = choices->front().get_object();
    static const bj::object kEmpty;
    const bj::object* delta = optionalObject(choice, "delta");
    if (!delta) delta = &kEmpty;
    if (auto reason = optionalText(choice, "finish_reason")) c.finishReason = std::string(*reason);

    // "reasoning_content" is preferred over "reasoning"; if neither yields text, the reasoning
    // stays empty and opens no block.
    if (delta->contains("reasoning_content") || delta->contains("reasoning")) {
      auto primary = optionalText(*delta, "reasoning_content");
      auto secondary = optionalText(*delta, "reasoning");
      c.reasoning = std::string(primary ? *primary : secondary.value_or(""));
    }
    if (delta->contains("content")) c.content = std::string(optionalText(*delta, "content").value_or(""));
    if (const bj::array* calls = optionalArray(*delta, "tool_calls")) {
      for (const auto& item : *calls) {
        if (!item.is_object()) continue;
        const auto& call = item.get_object();
        ToolCall tc;
        // A missing index counts as 0, while a present non-integer index (e.g. 1.5 or "1") raises
        // and discards the whole chunk.
        if (const bj::value* k = present(call, "index")) {
          if (k->is_int64()) tc.index = k->get_int64();
          else if (k->is_uint64()) tc.index = truncateToInt(*k);
          else typeError("index", "an integer");
        }
        if (auto id = optionalText(call, "id")) tc.id = std::string(*id);
        if (const bj::object* fn = optionalObject(call, "function")) {
          tc.hasFunction = true;
          tc.name = std::string(optionalText(*fn, "name").value_or(""));
          // Arguments are recorded only when the key exists, so an empty arguments fragment adds
          // no delta.
          if (fn->contains("arguments")) tc.arguments = std::string(optionalText(*fn, "arguments").value_or(""));
        }
        c.toolCalls.push_back(std::move(tc));
      }
    }
    return c;
  }
};

OpenAIToAnthropicStreamConverter::OpenAIToAnthropicStreamConverter(std::string messageId)
    : messageId_(std::move(messageId)) {}

std::vector<std::string> OpenAIToAnthropicStreamConverter::convertChunk(std::string_view line) {
  std::vector<std::string> out;
  // After finalize, any further line, including a second "[DONE]", produces no events.
  if (finished_) return out;
  line = trimAscii(line);
  // Only lines starting with "data: " (with the space) are read; "event:" lines, comments and
  // blank lines yield nothing.
  if (line.substr(0, 6) != "data: ") return out;
  std::string_view payload = trimAscii(line.substr(6));
  if (payload == "[DONE]") {
    finalize(out);
    return out;
  }
  bool ok = false;
  bj::value v = json::parse(payload, &ok);
  // Unparseable or non-object payloads are ignored without changing any state.
  if (!ok || !v.is_object()) return out;
  Chunk chunk;
  try {
    chunk = Chunk::decode(v.get_object());
  } catch (const ConversionError&) {
    // A chunk that fails its type checks is dropped as a whole; nothing of it is applied.
    return out;
  }
  apply(chunk, out);
  return out;
}

void OpenAIToAnthropicStreamConverter::startMessage(std::vector<std::string>& out) {
  // Because apply records id, model and counts before calling this, the first chunk's values
  // appear in message_start.
  bj::object message{{"id", messageId_},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model_},
                     {"content", bj::array()},
                     {"stop_reason", nullptr},
                     {"usage", bj::object{{"input_tokens", inputTokens_}, {"output_tokens", outputTokens_}}}};
  pushEvent(out, "message_start", bj::object{{"type", "message_start"}, {"message", std::move(message)}});
  messageStarted_ = true;
}

// Closing advances the index, so the next block opened takes the next number. A closed tool block
// leaves the set that finalize must still close, and a closed thinking block is marked so later
// text does not close it again.
void OpenAIToAnthropicStreamConverter::closeBlock(std::vector<std::string>& out) {
  if (blockType_ == "tool_use") std::erase(openToolBlocks_, blockIndex_);
  if (blockType_ == "thinking") thinkingClosed_ = true;
  pushBlockStop(out, blockIndex_);
  ++blockIndex_;
  blockOpen_ = false;
}

// Metadata is recorded first, then message_start is sent once, then reasoning, text and tool calls
// in that order. For example, chunks with reasoning "a", then text "b", then a tool call with id
// "c1" give: message_start; thinking block 0 start and delta; stop 0; text block 1 start and
// delta; stop 1; tool_use block 2 start.
void OpenAIToAnthropicStreamConverter::apply(const Chunk& chunk, std::vector<std::string>& out) {
  if (chunk.id) messageId_ = *chunk.id;
  if (chunk.model) model_ = *chunk.model;
  if (chunk.promptTokens) inputTokens_ = *chunk.promptTokens;
  if (chunk.completionTokens) outputTokens_ = *chunk.completionTokens;
  if (!messageStarted_) startMessage(out);
  // A chunk without a choice only updates metadata and counts, besides the first message_start.
  if (!chunk.hasChoice) return;

  if (!chunk.reasoning.empty()) {
    if (blockOpen_ && blockType_ != "thinking") closeBlock(out);
    // Reasoning after text or a tool call opens a thinking block of its own.
    if (!blockOpen_) {
      pushBlockStart(out, blockIndex_, bj::object{{"type", "thinking"}, {"thinking", ""}});
      thinkingStarted_ = true;
      thinkingClosed_ = false;
      blockOpen_ = true;
      blockType_ = "thinking";
    }
    pushDelta(out, blockIndex_, bj::object{{"type", "thinking_delta"}, {"thinking", chunk.reasoning}});
  }

  if (!chunk.content.empty()) {
    if (thinkingStarted_ && !thinkingClosed_ && blockType_ == "thinking") closeBlock(out);
    // Consecutive text chunks append to the one open text block; a block of any other type is
    // closed first.
    if (!(blockOpen_ && blockType_ == "text")) {
      if (blockOpen_) closeBlock(out);
      pushBlockStart(out, blockIndex_, bj::object{{"type", "text"}, {"text", ""}});
      blockOpen_ = true;
      blockType_ = "text";
    }
    pushDelta(out, blockIndex_, bj::object{{"type", "text_delta"}, {"text", chunk.content}});
  }

  for (const auto& call : chunk.toolCalls) {
    // A call carrying an id starts a new tool_use block and records which block its call index
    // maps to, so later argument fragments for that index reach it.
    if (call.id) {
      if (blockOpen_) closeBlock(out);
      toolBlockByCall_[call.index] = blockIndex_;
      openToolBlocks_.push_back(blockIndex_);
      pushBlockStart(out, blockIndex_,
                     bj::object{{"type", "tool_use"}, {"id", *call.id}, {"name", call.name}, {"input", bj::object()}});
      blockOpen_ = true;
      blockType_ = "tool_use";
    }
    if (!call.hasFunction || call.arguments.empty()) continue;
    auto it = toolBlockByCall_.find(call.index);
    std::int64_t target;
    if (it != toolBlockByCall_.end()) {
      target = it->second;
    } else if (blockOpen_ && blockType_ == "tool_use") {
      target = blockIndex_;
    } else {
      continue;  // arguments of a call that never started have no block to go to
    }
    pushDelta(out, target, bj::object{{"type", "input_json_delta"}, {"partial_json", call.arguments}});
  }

  // The last finish reason received is kept until finalize uses it.
  if (chunk.finishReason) finishReason_ = *chunk.finishReason;
}

void OpenAIToAnthropicStreamConverter::finalize(std::vector<std::string>& out) {
  if (finished_) return;
  finished_ = true;
  // Even a stream that sent nothing but "[DONE]" gets a message_start before the closing events.
  if (!messageStarted_) startMessage(out);
  // An open tool block is not stopped here, because it is still listed in openToolBlocks_ and the
  // loop below stops it.
  if (blockOpen_ && blockType_ != "tool_use") {
    pushBlockStop(out, blockIndex_);
    ++blockIndex_;
  }
  for (std::int64_t index : openToolBlocks_) pushBlockStop(out, index);
  openToolBlocks_.clear();
  std::optional<std::string_view> reason;
  if (finishReason_) reason = *finishReason_;
  // The final event carries the mapped stop reason and the last completion count seen, or 0 if
  // none arrived.
  pushEvent(out, "message_delta",
            bj::object{{"type", "message_delta"},
                       {"delta", bj::object{{"stop_reason", mapFinishReasonToStopReason(reason)}}},
                       {"usage", bj::object{{"output_tokens", outputTokens_}}}});
  pushEvent(out, "message_stop", bj::object{{"type", "message_stop"}});
}

// ---------------------------------------------------------------------------------------------
// Summary

namespace {

// Lengths are counted in UTF-16 units of the value's text form; an absent value counts as 0.
std::size_t textLength(const bj::value* v) { return v ? utf16Length(textForm(*v)) : 0; }

bj::value copied(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

// A part without a type is summarised under "unknown".
std::string typeText(const bj::object& part) {
  const bj::value* type = present(part, "type");
  return type ? textForm(*type) : std::string("unknown");
}

const bj::array& messageList(const bj::object& body) {
  static const bj::array kNone;
  const bj::array* list = optionalArray(body, "messages");
  return list ? *list : kNone;
}

// For a text prompt, reports its UTF-16 length. For a list, reports the number of object blocks
// and the total length of their text values. Any other kind reports only its kind label.
bj::object summarizeAnthropicSystem(const bj::value* system) {
  if (system && system->is_string())
    return bj::object{{"type", "string"}, {"chars", utf16Length(sv(system->get_string()))}};
  if (system && system->is_array()) {
    std::size_t blocks = 0, chars = 0;
    for (const auto& item : system->get_array()) {
      if (!item.is_object()) continue;
      ++blocks;
      const bj::value* text = item.get_object().if_contains("text");
      if (text && text->is_string()) chars += utf16Length(sv(text->get_string()));
    }
    return bj::object{{"type", "blocks"}, {"blocks", blocks}, {"text_chars", chars}};
  }
  return bj::object{{"type", kindLabel(system)}};
}

bj::array summarizeAnthropicMessages(const bj::array& messages) {
  bj::array out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Non-object messages still get an entry, flagged invalid, so the indexes match the request.
    if (!messages[i].is_object()) {
      out.push_back(bj::object{{"index", i}, {"invalid", true}});
      continue;
    }
    const auto& msg = messages[i].get_object();
    const bj::value* content = msg.if_contains("content");
    bj::object s{{"index", i}, {"role", copied(msg, "role")}};
    if (content && content->is_string()) {
      s["content_type"] = "string";
      s["chars"] = utf16Length(sv(content->get_string()));
    } else if (content && content->is_array()) {
      const auto& list = content->get_array();
      std::size_t textChars = 0, images = 0, base64Chars = 0, toolUses = 0, toolResults = 0;
      bj::array parts;
      for (std::size_t p = 0; p < list.size(); ++p) {
        if (!list[p].is_object()) continue;
        const auto& part = list[p].get_object();
        std::string type = typeText(part);
        bj::object ps{{"index", p}, {"type", type}};
        if (type == "text" || type == "input_text") {
          std::size_t chars = textLength(present(part, "text"));
          ps["chars"] = chars;
          textChars += chars;
        } else if (type == "image") {
          ++images;
          if (const bj::value* source = part.if_contains("source"); source && source->is_object()) {
            const auto& src = source->get_object();
            const bj::value* media = present(src, "media_type");
            ps["media_type"] = media ? bj::value(textForm(*media)) : bj::value(nullptr);
            const bj::value* dataValue = present(src, "data");
            std::string data = dataValue ? textForm(*dataValue) : std::string();
            std::size_t chars = utf16Length(data);
            ps["base64_chars"] = chars;
            // Only the first 24 UTF-16 units of the base64 data are kept, so the summary shows the
            // start of an image without its full data.
            ps["base64_preview"] = utf16Prefix(data, 24);
            base64Chars += chars;
          }
        } else if (type == "tool_use") {
          ps["name"] = copied(part, "name");
          ++toolUses;
        } else if (type == "tool_result") {
          ps["tool_use_id"] = copied(part, "tool_use_id");
          const bj::value* c = part.if_contains("content");
          // Tool results report "blocks" for list content, otherwise the kind label of their
          // content.
          ps["content_kind"] = c && c->is_array() ? std::string_view("blocks") : kindLabel(c);
          ++toolResults;
        }
        parts.push_back(std::move(ps));
      }
      s["content_type"] = "blocks";
      s["part_count"] = list.size();
      s["text_chars"] = textChars;
      s["image_count"] = images;
      s["image_base64_chars"] = base64Chars;
      s["tool_use_count"] = toolUses;
      s["tool_result_count"] = toolResults;
      s["parts"] = std::move(parts);
    } else {
      s["content_type"] = kindLabel(content);
    }
    out.push_back(std::move(s));
  }
  return out;
}

bj::array summarizeOpenAiMessages(const bj::array& messages) {
  bj::array out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].is_object()) {
      out.push_back(bj::object{{"index", i}, {"invalid", true}});
      continue;
    }
    const auto& msg = messages[i].get_object();
    const bj::value* content = msg.if_contains("content");
    const bj::value* calls = msg.if_contains("tool_calls");
    // The tool-call count is added in every content branch, but only when "tool_calls" is a list.
    auto addCallCount = [&](bj::object& s) {
      if (calls && calls->is_array()) s["tool_call_count"] = calls->get_array().size();
    };
    bj::object s{{"index", i}, {"role", copied(msg, "role")}};
    if (content && content->is_string()) {
      s["content_type"] = "string";
      s["chars"] = utf16Length(sv(content->get_string()));
      addCallCount(s);
    } else if (content && content->is_array()) {
      const auto& list = content->get_array();
      std::size_t textChars = 0, images = 0, urlChars = 0;
      bj::array parts;
      for (std::size_t p = 0; p < list.size(); ++p) {
        if (!list[p].is_object()) continue;
        const auto& part = list[p].get_object();
        std::string type = typeText(part);
        bj::object ps{{"index", p}, {"type", type}};
        if (type == "text") {
          std::size_t chars = textLength(present(part, "text"));
          ps["chars"] = chars;
          textChars += chars;
        } else if (type == "image_url") {
          std::string url;
          if (const bj::value* image = part.if_contains("image_url"); image && image->is_object())
            if (const bj::value* u = present(image->get_object(), "url")) url = textForm(*u);
          std::size_t chars = utf16Length(url);
          ps["url_chars"] = chars;
          // Only the first 32 UTF-16 units of each image URL are kept, enough to show a data URL's
          // media type.
          ps["url_prefix"] = utf16Prefix(url, 32);
          ++images;
          urlChars += chars;
        }
        parts.push_back(std::move(ps));
      }
      s["content_type"] = "blocks";
      s["part_count"] = list.size();
      s["text_chars"] = textChars;
      s["image_count"] = images;
      s["image_url_chars"] = urlChars;
      addCallCount(s);
      s["parts"] = std::move(parts);
    } else {
      s["content_type"] = kindLabel(content);
      addCallCount(s);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

boost::json::object summarizeAnthropicToOpenAiConversion(const boost::json::object& anthropic,
                                                         const boost::json::object& openai) {
  const bj::array& anthropicMessages = messageList(anthropic);
  const bj::array& openaiMessages = messageList(openai);
  const auto anthropicBytes = static_cast<std::int64_t>(json::write(anthropic).size());
  // Sizes are bytes of the compact JSON text. The delta is OpenAI minus Anthropic, e.g. 1200 and
  // 1000 give 200, and it is negative when conversion made the request smaller.
  const auto openaiBytes = static_cast<std::int64_t>(json::write(openai).size());
  return bj::object{
      {"anthropic", bj::object{{"message_count", anthropicMessages.size()},
                               {"system", summarizeAnthropicSystem(anthropic.if_contains("system"))},
                               {"messages", summarizeAnthropicMessages(anthropicMessages)}}},
      {"openai", bj::object{{"message_count", openaiMessages.size()},
                            {"messages", summarizeOpenAiMessages(openaiMessages)}}},
      {"size_bytes", bj::object{{"anthropic", anthropicBytes},
                                {"openai", openaiBytes},
                                {"delta", openaiBytes - anthropicBytes}}}};
}

}  // namespace vexmora::local_proxy
