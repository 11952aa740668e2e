/*
 * Typed readers over decoded JSON bodies for the converters, plus number, text and UTF-8 helpers.
 * Each optional reader goes through present, so a null member reads the same as an absent one. A
 * present member of the wrong kind ends in typeError, which throws ConversionError naming the
 * field. Counts are narrowed to int64 by truncateToInt, which clamps instead of overflowing.
 * isValidUtf8 and sanitizeUtf8 both step through the bytes with sequenceAt, so they agree on what
 * is malformed.
 */
#include "core/vex_mora/local_proxy/conversion/json_support.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/json/json_writer.h"
#include "core/vex_mora/local_proxy/conversion/conversion_error.h"

namespace vexmora::local_proxy::detail {

// The message quotes the field name, for example: "max_tokens" is not a number.
void typeError(std::string_view field, std::string_view expected) {
  throw ConversionError("\"" + std::string(field) + "\" is not " + std::string(expected));
}

const bj::array* optionalArray(const bj::object& o, std::string_view key) {
  const bj::value* v = present(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) typeError(key, "a list");
  return &v->get_array();
}

const bj::object* optionalObject(const bj::object& o, std::string_view key) {
  const bj::value* v = present(o, key);
  if (!v) return nullptr;
  if (!v->is_object()) typeError(key, "an object");
  return &v->get_object();
}

std::optional<std::string_view> optionalText(const bj::object& o, std::string_view key) {
  const bj::value* v = present(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeError(key, "a text");
  return sv(v->get_string());
}

// A fractional count is cut toward zero, so 12.7 reads as 12 and -3.9 as -3.
std::optional<std::int64_t> optionalCount(const bj::object& o, std::string_view key) {
  const bj::value* v = present(o, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) typeError(key, "a number");
  return truncateToInt(*v);
}

// Unlike the optional readers, a member of another type gives nothing here instead of throwing.
std::optional<std::string_view> nonEmptyText(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return sv(v->get_string());
}

// Expects a JSON number. A uint64 above the int64 maximum is clamped to that maximum.
std::int64_t truncateToInt(const bj::value& number) {
  if (number.is_int64()) return number.get_int64();
  if (number.is_uint64()) {
    auto u = number.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // NaN gives 0. Any double at or beyond ±9.2e18, infinities included, clamps to the int64 limit
  // of its sign.
  double d = std::trunc(number.get_double());
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string textForm(const bj::value& v) {
  if (v.is_string()) return std::string(sv(v.get_string()));
  return json::write(v);
}

// Every boost::json kind has its own case, and absent and null values share the label "Null".
std::string_view kindLabel(const bj::value* v) {
  if (!v || v->is_null()) return "Null";
  switch (v->kind()) {
    case bj::kind::string: return "String";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64: return "int";
    case bj::kind::double_: return "double";
    case bj::kind::array: return "List";
    case bj::kind::object: return "Map";
    default: return "Null";
  }
}

namespace {
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// Strips only the six ASCII whitespace bytes, so non-ASCII spaces in UTF-8 stay in place.
std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return trimRightAscii(s);
}

std::string_view trimRightAscii(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only A–Z change; all other bytes, including UTF-8 multi-byte sequences, are copied as they are.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of its maximal
// invalid subpart (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& bad) {
  // ASCII is a complete one-byte sequence. Lead bytes 0x80–0xC1 and above 0xF4 are rejected with
  // bad = 1.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed range for the second byte excludes overlong forms after E0 and UTF-16
    // surrogates after ED, as UTF-8 requires.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // After F0 the range excludes overlong forms, and after F4 it keeps code points at or below
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input counts its valid bytes as one invalid subpart. For
    // example, E2 82 at the end gives bad = 2, so it is replaced by a single U+FFFD.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequenceAt(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A first pass finds the longest valid prefix. When that prefix is the whole input, the bytes are
// returned unchanged.
std::string sanitizeUtf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  // The common case is valid text: copy it without rebuilding.
  while (i < bytes.size()) {
    std::size_t n = sequenceAt(bytes, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  // Scanning resumes at the first bad byte. For example, "a", C0, "b" becomes "a", U+FFFD, "b".
  while (i < bytes.size()) {
    std::size_t n = sequenceAt(bytes, i, bad);
    if (n == 0) {
      // This is the UTF-8 encoding of U+FFFD. The bad bytes are skipped so that each maximal
      // invalid subpart yields one replacement.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes add nothing. Each lead byte counts one unit, and a four-byte lead counts
    // two for the surrogate pair, so "é😀" measures 3.
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view utf8, std::size_t units) {
  std::size_t i = 0, used = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The byte length comes from the lead byte alone, and a four-byte character costs two units.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::size_t w = c >= 0xF0 ? 2 : 1;
    // Stops before the first character that would exceed the budget. With "a😀" and 2 units, the
    // emoji would bring the total to 3, so the result is "a".
    if (used + w > units) break;
    used += w;
    // Clamped so that a final sequence cut short by the end of input cannot move past the end.
    i = std::min(utf8.size(), i + len);
  }
  return utf8.substr(0, i);
}

// Milliseconds since the system clock's epoch. Converters use it for generated ids and creation
// times.
std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vexmora::local_proxy::detail
