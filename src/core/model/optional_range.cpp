/*
 * Converts a range with optional integer bounds between text such as "10-30" or "10" and a JSON
 * object with min and max members. parse splits the text at each dash and reads each part with
 * parseInt. format joins the bounds that are present. toJson writes null for an absent bound, and
 * fromJson leaves a bound unset unless its member is a 64-bit integer.
 */
#include "core/model/optional_range.h"

#include <boost/json.hpp>

#include <charconv>
#include <vector>

namespace vexmora {
namespace {

// A decimal integer, blanks around it allowed, an optional sign.
int parseInt(const std::string& part) {
  // Trimming keeps " 10 " valid, since from_chars alone rejects leading blanks and a plus sign.
  const auto first = part.find_first_not_of(" \t\r\n");
  const auto last = part.find_last_not_of(" \t\r\n");
  std::string text = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The ptr != end test rejects trailing text, so "12ab" throws; a part that is all blanks trims
  // to empty and throws too.
  if (text.empty() || ec != std::errc() || ptr != end) throw FormatException("Invalid radix-10 number: " + part);
  return value;
}

}  // namespace

std::string OptionalRange::format() const {
  std::string out;
  if (min) out += std::to_string(*min);
  if (max) out += (out.empty() ? "" : "-") + std::to_string(*max);
  return out;
}

OptionalRange OptionalRange::parse(const std::string& text, bool allowEmpty) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    // Each dash closes a part: "10-30" gives ["10", "30"], "10" gives ["10"] and "1-2-3" gives
    // three parts, which throw below.
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    // An empty text yields one empty part, which with allowEmpty becomes a range with neither
    // bound.
    if (parts[0].empty() && allowEmpty) return OptionalRange{};
    return OptionalRange{parseInt(parts[0]), std::nullopt};
  }
  if (parts.size() == 2) return OptionalRange{parseInt(parts[0]), parseInt(parts[1])};
  throw FormatException("Invalid range: " + text);
}

boost::json::value OptionalRange::toJson() const {
  boost::json::object o;
  o["min"] = min ? boost::json::value(*min) : boost::json::value(nullptr);
  o["max"] = max ? boost::json::value(*max) : boost::json::value(nullptr);
  return o;
}

OptionalRange OptionalRange::fromJson(const boost::json::value& json) {
  OptionalRange r;
  if (const auto* o = json.if_object()) {
    if (const auto* v = o->if_contains("min"); v && v->is_int64()) r.min = static_cast<int>(v->get_int64());
    if (const auto* v = o->if_contains("max"); v && v->is_int64()) r.max = static_cast<int>(v->get_int64());
  }
  return r;
}

}  // namespace vexmora
