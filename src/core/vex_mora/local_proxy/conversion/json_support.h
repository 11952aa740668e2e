#pragma once
// Typed access to decoded bodies for the converters. A JSON null counts as a missing member;
// a member of another type than the one read raises ConversionError.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora::local_proxy::detail {

namespace bj = boost::json;

inline std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// The member, or nullptr when it is absent or null.
inline const bj::value* present(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

[[noreturn]] void typeError(std::string_view field, std::string_view expected);

// nullptr when absent or null; throws when present with another type.
const bj::array* optionalArray(const bj::object& o, std::string_view key);
const bj::object* optionalObject(const bj::object& o, std::string_view key);
std::optional<std::string_view> optionalText(const bj::object& o, std::string_view key);
// A present number (truncated), nothing when absent or null, throws otherwise.
std::optional<std::int64_t> optionalCount(const bj::object& o, std::string_view key);

// True when the member is a text equal to `expected`.
inline bool textIs(const bj::object& o, std::string_view key, std::string_view expected) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() && sv(v->get_string()) == expected;
}
// The member when it is a non-empty text, else nothing (no type check).
std::optional<std::string_view> nonEmptyText(const bj::object& o, std::string_view key);

std::int64_t truncateToInt(const bj::value& number);
// A text as itself, every other value as its compact JSON.
std::string textForm(const bj::value& v);
// Kind label of a value for the request summaries.
std::string_view kindLabel(const bj::value* v);

std::string_view trimAscii(std::string_view s);
std::string_view trimRightAscii(std::string_view s);
std::string toLowerAscii(std::string_view s);

bool isValidUtf8(std::string_view bytes);
// Malformed sequences become U+FFFD (one per maximal invalid subpart).
std::string sanitizeUtf8(std::string_view bytes);
std::size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units that does not split a character.
std::string_view utf16Prefix(std::string_view utf8, std::size_t units);

std::int64_t nowMillis();

}  // namespace vexmora::local_proxy::detail
