/*
 * Converts OpenAI chat requests into Anthropic messages requests, and Anthropic answers back into
 * OpenAI chat completions, both whole and streamed. The request path gathers system messages into
 * the top-level "system" field. It turns user, assistant and tool messages into content blocks,
 * folding tool results into a neighbouring user message and making sure the list opens with a user
 * turn. The whole-answer path joins text and thinking blocks and turns tool_use blocks into
 * tool_calls. The stream converter keeps state between lines (model, current block, tool-call
 * numbering, finish and end flags), so it must be fed the upstream lines in order. Fields are read
 * through json_support, so a mistyped field raises ConversionError. The streaming path catches
 * that error per line; the other paths let it propagate.
 */
#include "core/vex_mora/local_proxy/conversion/openai_to_anthropic.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/json_support.h"
#include "core/vex_mora/local_proxy/conversion/stream_conversion.h"

namespace vexmora::local_proxy {

using namespace detail;

namespace {

// Read in place of an absent "function" or "delta" object, so later lookups simply find nothing
// instead of dereferencing null.
const bj::object kEmptyObject;

// Uses if_contains rather than present, so an explicit null is copied as null.
void copyIfPresent(const bj::object& from, std::string_view key, bj::object& to) {
  if (const bj::value* v = from.if_contains(key)) to[key] = *v;
}

// ---------------------------------------------------------------------------------------------
// Request

void applyOpenAiReasoningFieldsToAnthropic(const bj::object& request, bj::object& out) {
  // Effort "low", "medium" and "high" give budgets of 1280, 2048 and 4096. Any other effort value
  // sets no thinking.
  if (auto effort = nonEmptyText(request, "reasoning_effort")) {
    std::int64_t budget = 0;
    if (*effort == "low") budget = 1280;
    else if (*effort == "medium") budget = 2048;
    else if (*effort == "high") budget = 4096;
    if (budget > 0) out["thinking"] = bj::object{{"type", "enabled"}, {"budget_tokens", budget}};
  }
  // A "reasoning" object whose "enabled" is true and whose "max_tokens" is positive replaces any
  // effort budget. For example, effort "low" with max_tokens 8000 ends as budget_tokens 8000. A
  // max_tokens of 0.5 truncates to 0 and leaves the effort budget in place.
  const bj::value* reasoning = request.if_contains("reasoning");
  if (!reasoning || !reasoning->is_object()) return;
  const auto& r = reasoning->get_object();
  const bj::value* enabled = r.if_contains("enabled");
  const bj::value* maxTokens = r.if_contains("max_tokens");
  if (!enabled || !enabled->is_bool() || !enabled->get_bool() || !maxTokens || !maxTokens->is_number()) return;
  std::int64_t budget = truncateToInt(*maxTokens);
  if (budget > 0) out["thinking"] = bj::object{{"type", "enabled"}, {"budget_tokens", budget}};
}

bj::object textBlock(bj::value text) { return bj::object{{"type", "text"}, {"text", std::move(text)}}; }

// Only an object-valued cache_control is carried over; other types are dropped silently.
void addCacheControl(const bj::object& from, bj::object& block) {
  if (const bj::value* cc = from.if_contains("cache_control"); cc && cc->is_object()) block["cache_control"] = *cc;
}

// "^data:([^;]+);base64,(.+)$" without line breaks in the data.
bool splitDataUrl(std::string_view url, std::string_view& mediaType, std::string_view& data) {
  // For example, "data:image/png;base64,AAAA" yields media type "image/png" and data "AAAA".
  if (url.substr(0, 5) != "data:") return false;
  std::size_t semicolon = url.find(';', 5);
  // The first semicolon ends the media type, which must not be empty, so "data:;base64,AAAA"
  // fails.
  if (semicolon == std::string_view::npos || semicolon == 5) return false;
  // The first semicolon must open ";base64,", so a parameter such as ";charset=x;base64," is
  // rejected.
  if (url.substr(semicolon, 8) != ";base64,") return false;
  std::string_view rest = url.substr(semicolon + 8);
  if (rest.empty()) return false;
  // A line break anywhere in the data rejects the whole URL rather than cutting it short.
  if (rest.find_first_of("\n\r") != std::string_view::npos) return false;
  if (rest.find("\xE2\x80\xA8") != std::string_view::npos || rest.find("\xE2\x80\xA9") != std::string_view::npos)
    return false;
  mediaType = url.substr(5, semicolon - 5);
  data = rest;
  return true;
}

// Text content passes through unchanged, and missing or non-list content becomes an empty string.
// In a list, text parts become text blocks and image parts become base64 image blocks. Only data
// URLs are kept; other URLs and other part types are dropped. A list that keeps nothing still
// gives an empty block list.
bj::object convertOpenAIUserMessage(const bj::object& msg) {
  const bj::value* content = msg.if_contains("content");
  if (content && content->is_string()) return bj::object{{"role", "user"}, {"content", content->get_string()}};
  if (!content || !content->is_array()) return bj::object{{"role", "user"}, {"content", ""}};
  bj::array blocks;
  for (const auto& p : content->get_array()) {
    if (!p.is_object()) continue;
    const auto& part = p.get_object();
    auto type = optionalText(part, "type");
    if (type == std::string_view("text")) {
      const bj::value* text = present(part, "text");
      blocks.push_back(textBlock(text ? *text : bj::value("")));
    } else if (type == std::string_view("image_url")) {
      const bj::object* image = optionalObject(part, "image_url");
      if (!image) continue;
      auto url = optionalText(*image, "url");
      std::string_view mediaType, data;
      if (!url || !splitDataUrl(*url, mediaType, data)) continue;
      blocks.push_back(bj::object{
          {"type", "image"},
          {"source", bj::object{{"type", "base64"}, {"media_type", mediaType}, {"data", data}}}});
    }
  }
  return bj::object{{"role", "user"}, {"content", std::move(blocks)}};
}

// "content" must be text or absent; a list here throws ConversionError. Without tool calls the
// message stays plain text. With tool calls, any non-empty text comes first as a block.
bj::object convertOpenAIAssistantMessage(const bj::object& msg) {
  std::string_view text = optionalText(msg, "content").value_or("");
  const bj::array* calls = optionalArray(msg, "tool_calls");
  if (!calls || calls->empty()) return bj::object{{"role", "assistant"}, {"content", text}};
  bj::array blocks;
  if (!text.empty()) blocks.push_back(textBlock(bj::value(text)));
  for (const auto& c : *calls) {
    if (!c.is_object()) continue;
    const auto& call = c.get_object();
    const bj::object* fn = optionalObject(call, "function");
    if (!fn) fn = &kEmptyObject;
    // Missing arguments read as "{}", which becomes an empty input object.
    std::string_view arguments = optionalText(*fn, "arguments").value_or("{}");
    bool ok = false;
    // Whatever parses is used as the input, object or not. Text that fails to parse is kept under
    // "_raw_arguments" so it is not lost.
    bj::value input = json::parse(arguments, &ok);
    if (!ok) input = bj::object{{"_raw_arguments", arguments}};
    const bj::value* id = present(call, "id");
    const bj::value* name = present(*fn, "name");
    blocks.push_back(bj::object{{"type", "tool_use"},
                                {"id", id ? *id : bj::value("")},
                                {"name", name ? *name : bj::value("")},
                                {"input", std::move(input)}});
  }
  return bj::object{{"role", "assistant"}, {"content", std::move(blocks)}};
}

// Anthropic carries tool results inside user messages. A result joins the previous message when
// that message is a user message, so consecutive tool messages after one assistant turn collect
// into a single user message.
void convertToolMessage(const bj::object& msg, bj::array& messages) {
  const bj::value* id = present(msg, "tool_call_id");
  const bj::value* content = present(msg, "content");
  bj::object block{{"type", "tool_result"},
                   {"tool_use_id", id ? *id : bj::value("")},
                   {"content", content ? *content : bj::value("")}};
  if (!messages.empty()) {
    auto& last = messages.back().get_object();
    if (textIs(last, "role", "user")) {
      bj::value& old = last["content"];
      // Text content of the earlier user message is turned into a leading text block, so the
      // result can follow it in one list.
      if (old.is_array()) {
        old.get_array().push_back(std::move(block));
      } else {
        bj::array merged{textBlock(bj::value(textForm(old))), std::move(block)};
        old = std::move(merged);
      }
      return;
    }
  }
  messages.push_back(bj::object{{"role", "user"}, {"content", bj::array{std::move(block)}}});
}

}  // namespace

// Mistyped "messages", "tools", role, content or function fields throw ConversionError to the
// caller.
boost::json::object convertOpenAIRequestToAnthropic(const boost::json::object& request) {
  bj::object out;
  copyIfPresent(request, "model", out);
  copyIfPresent(request, "temperature", out);
  copyIfPresent(request, "top_p", out);
  // max_tokens takes precedence over max_completion_tokens, and either one is copied even when
  // null. Anthropic requires this field, so 4096 is used when both are missing.
  if (const bj::value* v = request.if_contains("max_tokens"))
    out["max_tokens"] = *v;
  else if (const bj::value* v = request.if_contains("max_completion_tokens"))
    out["max_tokens"] = *v;
  else
    out["max_tokens"] = 4096;
  copyIfPresent(request, "stream", out);
  copyIfPresent(request, "top_k", out);
  applyOpenAiReasoningFieldsToAnthropic(request, out);
  // A single stop text becomes a one-item list, and a list is copied as it is. Any other type is
  // dropped.
  if (const bj::value* stop = request.if_contains("stop")) {
    if (stop->is_string()) out["stop_sequences"] = bj::array{*stop};
    else if (stop->is_array()) out["stop_sequences"] = *stop;
  }

  bj::array system, messages;
  if (const bj::array* input = optionalArray(request, "messages")) {
    for (const auto& m : *input) {
      if (!m.is_object()) continue;
      const auto& msg = m.get_object();
      auto role = optionalText(msg, "role");
      // System text is collected apart from the conversation, whatever its position. Empty text is
      // skipped, and in a list only text parts count, each keeping its own cache_control.
      if (role == std::string_view("system")) {
        const bj::value* content = msg.if_contains("content");
        if (content && content->is_string() && !content->get_string().empty()) {
          bj::object block = textBlock(*content);
          addCacheControl(msg, block);
          system.push_back(std::move(block));
        } else if (content && content->is_array()) {
          for (const auto& p : content->get_array()) {
            if (!p.is_object() || !textIs(p.get_object(), "type", "text")) continue;
            const bj::value* text = present(p.get_object(), "text");
            bj::object block = textBlock(text ? *text : bj::value(""));
            addCacheControl(p.get_object(), block);
            system.push_back(std::move(block));
          }
        }
      } else if (role == std::string_view("user")) {
        messages.push_back(convertOpenAIUserMessage(msg));
      } else if (role == std::string_view("assistant")) {
        messages.push_back(convertOpenAIAssistantMessage(msg));
      } else if (role == std::string_view("tool")) {
        convertToolMessage(msg, messages);
      }
    }
  }
  // A lone system block without cache_control collapses to plain text. For example, one system
  // message "Be brief" gives "system": "Be brief" rather than a one-block list.
  if (!system.empty()) {
    const auto& only = system.front().get_object();
    if (system.size() == 1 && !only.contains("cache_control"))
      out["system"] = only.at("text");
    else
      out["system"] = std::move(system);
  }
  // Anthropic expects the conversation to open with a user turn. For example, [assistant "hi"]
  // becomes [user "Hello", assistant "hi"], and an empty list becomes [user "Hello"].
  if (messages.empty() || !textIs(messages.front().get_object(), "role", "user"))
    messages.insert(messages.begin(), bj::object{{"role", "user"}, {"content", "Hello"}});
  out["messages"] = std::move(messages);

  // "tools": null passes contains() but reads as no list, so no "tools" field is written. Entries
  // that are not objects are skipped.
  if (request.contains("tools")) {
    bj::array tools;
    if (const bj::array* list = optionalArray(request, "tools")) {
      for (const auto& t : *list) {
        if (!t.is_object()) continue;
        const bj::object* fn = optionalObject(t.get_object(), "function");
        if (!fn) fn = &kEmptyObject;
        const bj::value* name = present(*fn, "name");
        bj::object tool{{"name", name ? *name : bj::value("")}};
        copyIfPresent(*fn, "description", tool);
        // OpenAI "parameters" is copied unchanged as Anthropic "input_schema".
        if (const bj::value* params = fn->if_contains("parameters")) tool["input_schema"] = *params;
        tools.push_back(std::move(tool));
      }
    }
    if (!tools.empty()) out["tools"] = std::move(tools);
  }

  // "auto" maps to auto, "required" to any and "none" to none; other strings write nothing. An
  // object naming a function forces that tool.
  if (const bj::value* choice = request.if_contains("tool_choice")) {
    if (choice->is_string()) {
      std::string_view c = sv(choice->get_string());
      if (c == "auto") out["tool_choice"] = bj::object{{"type", "auto"}};
      else if (c == "required") out["tool_choice"] = bj::object{{"type", "any"}};
      else if (c == "none") out["tool_choice"] = bj::object{{"type", "none"}};
    } else if (choice->is_object() && choice->get_object().contains("function")) {
      const bj::object* fn = optionalObject(choice->get_object(), "function");
      const bj::value* name = fn ? present(*fn, "name") : nullptr;
      out["tool_choice"] = bj::object{{"type", "tool"}, {"name", name ? *name : bj::value("")}};
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Whole answer

std::string_view mapStopReasonToFinishReason(std::optional<std::string_view> stopReason) {
  if (stopReason == std::string_view("max_tokens")) return "length";
  if (stopReason == std::string_view("tool_use")) return "tool_calls";
  return "stop";
}

// The generated id and "created" come from the same clock value. For example, nowMillis 12345
// gives id "chatcmpl-12345" and created 12. A missing model becomes "unknown".
boost::json::object convertAnthropicResponseToOpenAI(const boost::json::object& upstream,
                                                     std::int64_t nowMillis) {
  bj::object out;
  const bj::value* id = present(upstream, "id");
  out["id"] = id ? *id : bj::value("chatcmpl-" + std::to_string(nowMillis));
  out["object"] = "chat.completion";
  out["created"] = nowMillis / 1000;
  const bj::value* model = present(upstream, "model");
  out["model"] = model ? *model : bj::value("unknown");

  // Text blocks are joined with no separator. Non-empty thinking blocks are joined into
  // reasoning_content, which is added only when at least one exists.
  std::string text, reasoning;
  bool anyReasoning = false;
  bj::array calls;
  if (const bj::array* content = optionalArray(upstream, "content")) {
    for (const auto& b : *content) {
      if (!b.is_object()) continue;
      const auto& block = b.get_object();
      auto type = optionalText(block, "type");
      if (type == std::string_view("text")) {
        text += optionalText(block, "text").value_or("");
      } else if (type == std::string_view("thinking")) {
        auto thinking = optionalText(block, "thinking");
        if (thinking && !thinking->empty()) {
          reasoning += *thinking;
          anyReasoning = true;
        }
      } else if (type == std::string_view("tool_use")) {
        const bj::value* callId = present(block, "id");
        const bj::value* name = present(block, "name");
        const bj::value* input = present(block, "input");
        calls.push_back(bj::object{
            {"id", callId ? *callId : bj::value("")},
            {"type", "function"},
            {"function", bj::object{{"name", name ? *name : bj::value("")},
                                    {"arguments", input ? json::write(*input) : std::string("{}")}}}});
      }
    }
  }
  // Content is always text, even an empty string when the answer holds only tool calls.
  bj::object message{{"role", "assistant"}, {"content", text}};
  if (anyReasoning) message["reasoning_content"] = reasoning;
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  std::string_view finish = mapStopReasonToFinishReason(optionalText(upstream, "stop_reason"));
  out["choices"] =
      bj::array{bj::object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}};
  // Missing counts read as 0, so input 10 and output 5 give total_tokens 15. Without an upstream
  // "usage", none is written.
  if (const bj::object* usage = optionalObject(upstream, "usage")) {
    std::int64_t input = optionalCount(*usage, "input_tokens").value_or(0);
    std::int64_t output = optionalCount(*usage, "output_tokens").value_or(0);
    out["usage"] = bj::object{{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}};
  }
  return out;
}

boost::json::object convertAnthropicResponseToOpenAI(const boost::json::object& upstream) {
  return convertAnthropicResponseToOpenAI(upstream, nowMillis());
}

// ---------------------------------------------------------------------------------------------
// Stream

AnthropicToOpenAIStreamConverter::AnthropicToOpenAIStreamConverter(std::string chunkId)
    : AnthropicToOpenAIStreamConverter(std::move(chunkId), nowMillis() / 1000) {}

// The id and creation second are fixed here and repeated in every chunk. The model is filled in
// later from message_start.
AnthropicToOpenAIStreamConverter::AnthropicToOpenAIStreamConverter(std::string chunkId,
                                                                   std::int64_t createdSeconds)
    : chunkId_(std::move(chunkId)), created_(createdSeconds) {}

// deltaJson must already be serialised JSON. "finish_reason" is written only when one is given;
// otherwise the key is left out.
std::string AnthropicToOpenAIStreamConverter::chunk(const std::string& deltaJson,
                                                    std::optional<std::string_view> finishReason) const {
  // Written by hand around the delta so that one chunk costs one small serialisation.
  std::string out = "data: {\"id\":" + json::quote(chunkId_) +
                    ",\"object\":\"chat.completion.chunk\",\"created\":" + std::to_string(created_) +
                    ",\"model\":" + json::quote(model_) + ",\"choices\":[{\"index\":0,\"delta\":" + deltaJson;
  if (finishReason) out += ",\"finish_reason\":" + json::quote(*finishReason);
  out += "}]}";
  return out;
}

// Takes one upstream SSE line and returns the OpenAI lines to send, each event followed by an
// empty line. Lines without the "data: " prefix, such as "event:" lines, and JSON that fails to
// parse give nothing. After message_stop every line gives nothing.
std::vector<std::string> AnthropicToOpenAIStreamConverter::convertChunk(std::string_view line) {
  std::vector<std::string> out;
  if (finished_) return out;
  line = trimAscii(line);
  if (line.substr(0, 6) != "data: ") return out;
  bool ok = false;
  bj::value v = json::parse(trimAscii(line.substr(6)), &ok);
  if (!ok || !v.is_object()) return out;
  const auto& event = v.get_object();
  // The empty string after each chunk is the blank line that ends an SSE event.
  auto emit = [&](const bj::object& delta, std::optional<std::string_view> finish = std::nullopt) {
    out.push_back(chunk(json::write(delta), finish));
    out.emplace_back();
  };
  // A ConversionError drops only this line's output. State changed before the throw, such as
  // blockIndex_, is kept.
  try {
    std::string type(optionalText(event, "type").value_or(""));
    // A non-empty model from the start event names every later chunk. The opening delta announces
    // the assistant role.
    if (type == "message_start") {
      if (const bj::value* message = event.if_contains("message"); message && message->is_object())
        if (auto model = nonEmptyText(message->get_object(), "model")) model_ = std::string(*model);
      emit(bj::object{{"role", "assistant"}, {"content", ""}});
    } else if (type == "content_block_start") {
      std::int64_t index = 0;
      if (const bj::value* k = present(event, "index")) {
        // The index must be a JSON integer, so 1.0 throws. A missing or null index counts as 0.
        if (!k->is_int64() && !k->is_uint64()) typeError("index", "an integer");
        index = truncateToInt(*k);
      }
      const bj::object* block = optionalObject(event, "content_block");
      // Updated for every block start, text blocks included, so later deltas know which block they
      // belong to.
      blockIndex_ = index;
      if (block && textIs(*block, "type", "tool_use")) {
        const bj::value* id = present(*block, "id");
        const bj::value* name = present(*block, "name");
        // The map size is read before insertion, so each new tool block gets the next call number.
        // Tool blocks at content indexes 1 and 3 become calls 0 and 1, and a repeated start keeps
        // its original number.
        const auto toolCall = toolCallByBlock_.try_emplace(index, static_cast<std::int64_t>(toolCallByBlock_.size()));
        bj::object call{{"index", toolCall.first->second},
                        {"id", id ? *id : bj::value("")},
                        {"type", "function"},
                        {"function", bj::object{{"name", name ? *name : bj::value("")}, {"arguments", ""}}}};
        emit(bj::object{{"tool_calls", bj::array{std::move(call)}}});
      }
    } else if (type == "content_block_delta") {
      const bj::object* delta = optionalObject(event, "delta");
      if (!delta) delta = &kEmptyObject;
      auto deltaType = optionalText(*delta, "type");
      if (deltaType == std::string_view("text_delta")) {
        auto text = optionalText(*delta, "text");
        if (text && !text->empty()) emit(bj::object{{"content", *text}});
      } else if (deltaType == std::string_view("thinking_delta")) {
        auto thinking = optionalText(*delta, "thinking");
        if (thinking && !thinking->empty()) emit(bj::object{{"reasoning_content", *thinking}});
      } else if (deltaType == std::string_view("signature_delta")) {
        // The signature itself is not forwarded; each signature delta adds a line break to the
        // reasoning text instead.
        emit(bj::object{{"reasoning_content", "\n"}});
      } else if (deltaType == std::string_view("input_json_delta")) {
        auto partial = optionalText(*delta, "partial_json");
        // A fragment outside a tool block has no call to belong to.
        auto toolCall = toolCallByBlock_.find(blockIndex_);
        if (partial && !partial->empty() && toolCall != toolCallByBlock_.end())
          emit(bj::object{{"tool_calls", bj::array{bj::object{{"index", toolCall->second},
                                                              {"function", bj::object{{"arguments", *partial}}}}}}});
      }
    } else if (type == "message_delta") {
      const bj::object* delta = optionalObject(event, "delta");
      if (!delta) delta = &kEmptyObject;
      const bj::value* reason = delta->if_contains("stop_reason");
      // Only the first text stop_reason produces a finish chunk, which carries an empty delta;
      // later ones are ignored.
      if (!finishSent_ && reason && reason->is_string()) {
        finishSent_ = true;
        emit(bj::object(), mapStopReasonToFinishReason(sv(reason->get_string())));
      }
    } else if (type == "message_stop") {
      // A stream that ends without a message_delta still gets a "stop" finish before the "[DONE]"
      // terminator.
      finished_ = true;
      if (!finishSent_) emit(bj::object(), std::string_view("stop"));
      out.emplace_back("data: [DONE]");
      out.emplace_back();
    }
  } catch (const ConversionError&) {
    out.clear();
  }
  return out;
}

}  // namespace vexmora::local_proxy
