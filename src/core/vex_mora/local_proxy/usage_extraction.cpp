/*
 * Scans an answer's tail for token usage. Each "data:" line of an event stream is parsed as JSON,
 * then the whole text is tried as one JSON document. Every parsed value is walked recursively, and
 * each nested "usage" object is offered to one Best accumulator. Best keeps the pair with the
 * largest prompt plus completion total. Text that does not parse is skipped without error, so an
 * answer with no usage gives (0, 0).
 */
#include "core/vex_mora/local_proxy/usage_extraction.h"

#include <boost/json.hpp>

#include <cmath>

#include "core/json/json_writer.h"

namespace vexmora::local_proxy {
namespace {

// A missing, non-numeric, NaN or infinite value counts as 0. A double is truncated toward zero, so
// 12.9 gives 12 and -3.7 gives -3.
std::int64_t truncated(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double() && std::isfinite(v->as_double())) return static_cast<std::int64_t>(std::trunc(v->as_double()));
  return 0;
}

bool isNumber(const boost::json::value* v) { return v && v->is_number(); }

struct Best {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;

  void offer(const boost::json::object& usage) {
    std::int64_t p = 0, c = 0;
    // Chat-completions names win whenever either of them is a number. Otherwise the prompt is
    // input plus both cache counts: input 100, cache read 900 and cache creation 0 give a prompt
    // of 1000.
    if (isNumber(usage.if_contains("prompt_tokens")) || isNumber(usage.if_contains("completion_tokens"))) {
      p = truncated(usage.if_contains("prompt_tokens"));
      c = truncated(usage.if_contains("completion_tokens"));
    } else {
      p = truncated(usage.if_contains("input_tokens")) + truncated(usage.if_contains("cache_read_input_tokens")) +
          truncated(usage.if_contains("cache_creation_input_tokens"));
      c = truncated(usage.if_contains("output_tokens"));
    }
    // Only a strictly smaller total is rejected. An equal total replaces the held pair, so the
    // last of equal readings wins.
    if (p + c < prompt + completion) return;
    prompt = p;
    completion = c;
  }

  void walk(const boost::json::value& v) {
    if (v.is_object()) {
      const auto& o = v.as_object();
      if (const auto* u = o.if_contains("usage"); u && u->is_object()) offer(u->as_object());
      // Every member is walked, the usage object included, so a usage nested at any depth is also
      // offered.
      for (const auto& member : o) walk(member.value());
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    }
  }
};

std::string_view trimView(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

LocalProxyUsage parseLocalProxyUsageFromTail(std::string_view text) {
  Best best;
  size_t start = 0;
  // The test uses <= so the segment after the last newline, which may be empty, is still visited.
  // Then end + 1 passes the size and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.substr(0, 5) == "data:") {
      const auto rest = trimView(line.substr(5));
      if (!rest.empty() && rest != "[DONE]") {
        bool ok = false;
        auto v = json::parse(rest, &ok);
        if (ok) best.walk(v);
      }
    }
    start = end + 1;
  }
  bool ok = false;
  // The whole-text parse covers an answer that is not streamed. Because it runs after the lines,
  // its usage also wins a tie with a streamed reading.
  auto whole = json::parse(text, &ok);
  if (ok) best.walk(whole);
  return {best.prompt, best.completion};
}

}  // namespace vexmora::local_proxy
